// perfwatch with its real libraries against the real daemon: registration,
// monitoring over a data socket, the counter tree asked for and expanded,
// the machine's real values every tick, a changed period, FINISH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "data_stream.h"
#include "ko_e2e.h"
#include "perfwatch_support.h"

using namespace std::chrono_literals;
using pwtest::DataStream;
using pwtest::Element;

namespace {

constexpr uint32_t kContext = 41;
const std::string kAgent = "perfwatch";

long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::map<std::string, uint64_t> memoryInfo() {
    std::ifstream in("/proc/meminfo");
    std::map<std::string, uint64_t> values;
    std::string key;
    uint64_t value;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> key >> value;
        key.pop_back();  // ':'
        values[key] = value;
    }
    return values;
}

int processorCount() {
    std::ifstream in("/proc/stat");
    std::string line;
    int count = 0;
    while (std::getline(in, line))
        if (line.rfind("cpu", 0) == 0 && line.size() > 3 && line[3] != ' ') ++count;
    return count;
}

// Observations grouped by their time attribute (one group per tick).
std::map<long long, std::map<std::string, std::string>> ticksOf(const std::vector<Element> &elements) {
    std::map<long long, std::map<std::string, std::string>> ticks;
    for (const Element &e : elements) {
        if (e.name != "ContiguousObservation") continue;
        ticks[std::stoll(e.attributes.at("time"))][e.attributes.at("memberDescriptor")] = e.attributes.at("value");
    }
    return ticks;
}

// Descriptors by id, with how often each id came.
struct Descriptors {
    std::map<std::string, int> count;
    std::map<std::string, Element> byId;
};

Descriptors descriptorsOf(const std::vector<Element> &elements) {
    Descriptors d;
    for (const Element &e : elements) {
        if (e.name != "Descriptor" && e.name != "CounterDescriptor") continue;
        const std::string id = e.attributes.at("id");
        ++d.count[id];
        d.byId[id] = e;
    }
    return d;
}

using Millis = std::chrono::milliseconds;

class PerfwatchE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        perfwatch_.start({pwtest::Paths::perfsrc(), pwtest::Paths::qmx()},
                         {"KO_PIPE_DIR=" + daemon_.pipeDirectory()});
        ASSERT_TRUE(client_.connected());
        // Attach as soon as the agent has registered.
        const auto deadline = std::chrono::steady_clock::now() + koe2e::kWait;
        bool active = false;
        for (uint32_t attempt = 0; !active && std::chrono::steady_clock::now() < deadline; ++attempt) {
            client_.send(koe2e::agentCommand(CMD_ATTACH_TO_AGENT, kContext, pid(), kAgent));
            active = static_cast<bool>(client_.waitFor(CMD_AGENT_ACTIVE, 200ms));
        }
        ASSERT_TRUE(active) << perfwatch_.standardOutput() << daemon_.serviceLog();
        listener_ = koclient::Listener::open("127.0.0.1", 0);
        ASSERT_TRUE(listener_);
        client_.send(koclient::makeMessage(
            koclient::startMonitorRemote(kContext, pid(), kAgent, htonl(INADDR_LOOPBACK), listener_->port())));
        const int socket = listener_->accept(koe2e::kWait);
        ASSERT_GE(socket, 0);
        stream_ = std::make_unique<DataStream>(socket);
    }

    uint32_t pid() const { return static_cast<uint32_t>(perfwatch_.pid()); }
    void custom(const std::string &text) {
        client_.send(koe2e::customCommand(CMD_CUSTOM, kContext, pid(), kAgent, text));
    }
    // Reads until done holds (or the wait ends); fails the test on a
    // stream that does not parse.
    void readUntil(const std::function<bool(const std::vector<Element> &)> &done, Millis timeout = koe2e::kWait) {
        std::string error;
        ASSERT_TRUE(stream_->read(timeout, &error, done)) << error;
    }
    koe2e::Daemon daemon_;
    koe2e::Client client_{daemon_};
    pwtest::PerfwatchRun perfwatch_;
    std::unique_ptr<koclient::Listener> listener_;
    std::unique_ptr<DataStream> stream_;
};

TEST_F(PerfwatchE2ETest, treeAndRealValuesReachTheClientAndFinishEndsPerfwatch) {
    custom("WAIT 200");
    custom("TREE");
    // The roots first: only "machine".
    auto has = [](const std::string &id) {
        return [id](const std::vector<Element> &elements) { return descriptorsOf(elements).count.count(id) > 0; };
    };
    readUntil(has("machine"));
    Descriptors roots = descriptorsOf(stream_->elements());
    ASSERT_EQ(roots.count.size(), 1u) << stream_->text().substr(0, 2000);
    EXPECT_EQ(roots.byId["machine"].name, "Descriptor");
    EXPECT_EQ(roots.byId["machine"].attributes.count("parent"), 0u);

    // Then the children of expanded nodes, each id once.
    custom("EXPAND machine");
    readUntil(has("machine/process"));
    custom("EXPAND machine/cpu");
    custom("EXPAND machine/memory");
    custom("EXPAND machine/cpu/cpu0");
    readUntil(has("machine/cpu/cpu0/iowait"));
    readUntil(has("machine/memory/MemTotal"));
    custom("TREE");
    readUntil({}, 600ms);  // a few more ticks: nothing is sent twice
    Descriptors tree = descriptorsOf(stream_->elements());
    for (const auto &[id, count] : tree.count) EXPECT_EQ(count, 1) << id;
    for (const char *id : {"machine/cpu", "machine/memory", "machine/load", "machine/network", "machine/disk",
                           "machine/process"}) {
        ASSERT_EQ(tree.count.count(id), 1u) << id;
        EXPECT_EQ(tree.byId[id].attributes["parent"], "machine");
    }
    const int cpus = processorCount();
    for (int i = 0; i < cpus; ++i) EXPECT_EQ(tree.count.count("machine/cpu/cpu" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(tree.count.count("machine/cpu/all"), 1u);
    for (const char *counter : {"user", "system", "idle", "iowait"}) {
        const std::string id = std::string("machine/cpu/cpu0/") + counter;
        ASSERT_EQ(tree.count.count(id), 1u) << id;
        EXPECT_EQ(tree.byId[id].name, "CounterDescriptor");
        EXPECT_FALSE(tree.byId[id].text.empty()) << "with a description";
    }
    EXPECT_EQ(tree.count.count("machine/network/lo"), 0u) << "not expanded";

    // Every tick carries the machine's real values.
    const auto ticks = ticksOf(stream_->elements());
    ASSERT_GE(ticks.size(), 4u);
    const auto meminfo = memoryInfo();
    const std::string self = "machine/process/" + std::to_string(pid());
    int checked = 0;
    for (const auto &[time, values] : ticks) {
        if (time == ticks.begin()->first) continue;  // the first may cover the start-up
        for (int i = -1; i < cpus; ++i) {
            const std::string cpu = i < 0 ? "machine/cpu/all" : "machine/cpu/cpu" + std::to_string(i);
            double sum = 0;
            for (const char *part : {"user", "system", "idle", "iowait"}) {
                ASSERT_EQ(values.count(cpu + "/" + part), 1u) << cpu << part;
                sum += std::stod(values.at(cpu + "/" + part));
            }
            EXPECT_NEAR(sum, 100.0, 0.5) << cpu << " at " << time;
        }
        EXPECT_EQ(std::stoull(values.at("machine/memory/MemTotal")), meminfo.at("MemTotal"));
        EXPECT_EQ(std::stoull(values.at("machine/memory/SwapTotal")), meminfo.at("SwapTotal"));
        ASSERT_EQ(values.count(self + "/rss"), 1u) << "perfwatch watches itself";
        EXPECT_GT(std::stoull(values.at(self + "/rss")), 0u);
        EXPECT_EQ(values.count("machine/network/lo/rxBytes"), 1u);
        EXPECT_EQ(values.count("machine/load/load1"), 1u);
        ++checked;
    }
    EXPECT_GE(checked, 3);

    // A command it does not know is refused with an error report.
    custom("FLY AWAY");
    auto refused = client_.waitFor(CMD_ERROR_STRING, koe2e::kWait, [](const Command &c) {
        return koe2e::textOf(c.info.error_string.message).find("FLY AWAY") != std::string::npos;
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(koe2e::textOf(refused->info.error_string.messageId), "PERFWATCH");

    custom("FINISH");
    EXPECT_EQ(perfwatch_.waitExit(koe2e::kWait), 0) << perfwatch_.standardOutput() << perfwatch_.standardError();
}

TEST_F(PerfwatchE2ETest, aChangedTickPeriodTakesEffectWhenTheWaitUnderWayEnds) {
    custom("WAIT 200");
    readUntil([](const std::vector<Element> &elements) { return ticksOf(elements).size() >= 3; });
    int previous = 200;
    for (const int period : {1000, 300}) {
        const long long changed = epochMs();
        custom("WAIT " + std::to_string(period));
        readUntil([&](const std::vector<Element> &elements) {
            auto ticks = ticksOf(elements);
            return std::count_if(ticks.begin(), ticks.end(), [&](const auto &t) { return t.first > changed; }) >= 4;
        });
        std::vector<long long> times;
        for (const auto &[time, values] : ticksOf(stream_->elements()))
            if (time > changed) times.push_back(time);
        ASSERT_GE(times.size(), 4u);
        // The ticks keep the old period until the change is seen, then the
        // new one. A wait of 2000 ms or less is slept in one go (only longer
        // waits nap in 500 ms steps), so the first tick spaced by the new
        // period starts when the wait under way ends: within the old period,
        // plus scheduling slack, of the change.
        size_t first = 0;
        while (first + 1 < times.size() && std::llabs(times[first + 1] - times[first] - period) > period / 4) ++first;
        ASSERT_LT(first + 1, times.size()) << "the new period never came";
        EXPECT_LE(times[first] - changed, previous + 250) << "period " << period;
        for (size_t i = first; i + 1 < times.size(); ++i)
            EXPECT_NEAR(static_cast<double>(times[i + 1] - times[i]), period, period / 4.0) << i;
        previous = period;
    }
    custom("FINISH");
    EXPECT_EQ(perfwatch_.waitExit(koe2e::kWait), 0) << perfwatch_.standardError();
}

// Process names are chosen by whoever starts the process: one full of
// markup, quotes and a byte with the top bit set still gives a stream that
// parses, with the name as the controller expects it.
TEST_F(PerfwatchE2ETest, aWatchedProcessWithAHostileNameKeepsTheStreamWellFormed) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "a) <&\"'\xe9&lt;", 0, 0, 0);
        for (;;) ::pause();
    }
    const std::string id = "machine/process/" + std::to_string(child);
    std::this_thread::sleep_for(50ms);  // the child has renamed itself
    custom("WAIT 100");
    custom("WATCH " + std::to_string(child));
    custom("EXPAND machine/process");
    custom("TREE");
    readUntil([&](const std::vector<Element> &elements) {
        return descriptorsOf(elements).count.count(id) > 0 && !ticksOf(elements).empty() &&
               ticksOf(elements).rbegin()->second.count(id + "/rss") > 0;
    });
    Descriptors tree = descriptorsOf(stream_->elements());
    ASSERT_EQ(tree.count.count(id), 1u) << stream_->text().substr(0, 3000);
    EXPECT_EQ(tree.byId[id].attributes["name"], "a) <&__ &lt;");
    EXPECT_EQ(tree.byId[id].attributes["parent"], "machine/process");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    custom("FINISH");
    EXPECT_EQ(perfwatch_.waitExit(koe2e::kWait), 0) << perfwatch_.standardError();
}

}  // namespace

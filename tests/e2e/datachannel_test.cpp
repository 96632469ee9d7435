// Data channels end to end: the real daemon, a real agent process writing
// through kotransport into real shared memory, and the flusher delivering
// to a client's data socket or to the agent's log file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../datachannel/agent_process.h"
#include "../datachannel/data_ports.h"
#include "../datachannel/record_checker.h"
#include "../datachannel/records.h"
#include "ko_e2e.h"
#include "../../shm/include/koshm_layout.h"

using namespace koe2e;
using dctest::AgentProcess;
using dctest::DataListener;
using dctest::RecordChecker;
using dctest::RefusingPort;
using dctest::SilentPort;
using dctest::checkLogFile;

namespace {

/* ------------------------------------------------------ shared memory */

bool channelExists(const std::string &channel) {
    struct stat info {};
    return ::stat(("/dev/shm/OSSMEM" + channel).c_str(), &info) == 0;
}

// "MONITOR <channel> <bytes>" -> <channel>.
std::string channelOf(const std::optional<std::string> &monitor) {
    if (!monitor) return {};
    std::size_t start = monitor->find(' ') + 1, end = monitor->find(' ', start);
    return monitor->substr(start, end - start);
}

// The channels the daemon says it created ("Created data channel with name X ...").
std::vector<std::string> createdChannels(const Daemon &daemon) {
    const std::string marker = "Created data channel with name ";
    const std::string log = daemon.serviceLog();
    std::vector<std::string> names;
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        std::size_t start = at + marker.size();
        names.push_back(log.substr(start, log.find(' ', start) - start));
    }
    return names;
}

// True while the daemon process maps the channel's shared memory.
bool daemonMaps(const Daemon &daemon, const std::string &channel) {
    const std::string maps = readFile("/proc/" + std::to_string(daemon.pid()) + "/maps");
    const std::string path = "/dev/shm/OSSMEM" + channel;
    for (std::size_t at = maps.find(path); at != std::string::npos; at = maps.find(path, at + 1)) {
        char after = at + path.size() < maps.size() ? maps[at + path.size()] : '\n';
        if (after == '\n' || after == ' ') return true;
    }
    return false;
}

ino_t inodeOf(const std::string &channel) {
    struct stat info {};
    return ::stat(("/dev/shm/OSSMEM" + channel).c_str(), &info) == 0 ? info.st_ino : 0;
}

// Waits until none of the names is in use.
bool waitNamesFree(const std::vector<std::string> &names, Millis timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool used = false;
        for (const std::string &name : names) used = used || channelExists(name);
        if (!used) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

/* ------------------------------------------------------------ messages */

DaemonOptions withAgents(const std::string &agents) {
    DaemonOptions options;
    options.body += agents;
    return options;
}

/* -------------------------------------------------------------- fixture */

// Suites are named in lower case so that `ctest -R datachannel` selects them.
class datachannel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(dctest::findAgentProgram()))
            << "test agent missing: " << dctest::findAgentProgram();
    }

    // The agent's next "MONITOR ..." line (or one starting with prefix); the
    // channel it names is remembered by its inode, to tell it later from a
    // channel of the same name made by another daemon on the host.
    std::optional<std::string> waitMonitor(AgentProcess &agent, const std::string &prefix = "MONITOR ") {
        auto line = agent.waitFor(prefix);
        std::string channel = channelOf(line);
        if (channel != "" && channel != "-") inodes_[channel] = inodeOf(channel);
        return line;
    }

    // Waits until every channel the daemon created is gone: the object the
    // agent saw no longer exists (a channel of that name may belong to
    // another daemon by now), and the daemon maps none of them.
    bool waitChannelsReleased(const Daemon &daemon, Millis timeout = kWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            bool left = false;
            for (const std::string &name : createdChannels(daemon)) {
                auto seen = inodes_.find(name);
                if (seen != inodes_.end() && seen->second != 0 && inodeOf(name) == seen->second) left = true;
                if (daemonMaps(daemon, name)) left = true;
            }
            if (!left) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // What the agent printed and what the daemon logged, for failures.
    static std::string diagnostics(const Daemon &daemon, AgentProcess &agent) {
        std::string text = "agent:";
        for (const std::string &line : agent.lines()) text += "\n  " + line;
        std::string log = daemon.serviceLog();
        if (log.size() > 6000) log = log.substr(log.size() - 6000);
        return text + "\ndaemon log (end):\n" + log;
    }

    // A registered agent attached to the client with the context.
    std::unique_ptr<AgentProcess> attachedAgent(Daemon &daemon, Client &client, const std::string &name,
                                                uint32_t context) {
        auto agent = std::make_unique<AgentProcess>(daemon, name);
        EXPECT_TRUE(agent->waitFor("REGISTERED"));
        client.send(agentCommand(CMD_ATTACH_TO_AGENT, context, agent->pid(), name));
        EXPECT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, context));
        return agent;
    }

    std::map<std::string, ino_t> inodes_;  // channel -> inode when the agent saw it
};

/* ---------------------------------------------------------------- tests */

TEST_F(datachannel, channelsAreNumberedFromZeroAndSizedByTheConfiguration) {
    waitNamesFree({"kobuffer0", "kobuffer1", "kobuffer2"});
    Daemon daemon(withAgents("<Agent name=\"plain\"/><Agent name=\"small\" dataChannelSize=\"65536\"/>"
                             "<Agent name=\"large\" dataChannelSize=\"2M\"/>"));
    Client client(daemon);
    DataListener data;
    struct Case {
        const char *agent;
        uint32_t size;
    } cases[] = {
        {"plain", 1048576},
        {"small", 131072},  // below the least size: raised to it
        {"large", 2097152},
    };
    uint32_t context = 100;
    int channels = 0;
    int number = 0;  // kobuffer0, kobuffer1, ...
    for (const Case &c : cases) {
        SCOPED_TRACE(c.agent);
        auto agent = attachedAgent(daemon, client, c.agent, ++context);
        client.send(startRemote(context, agent->pid(), c.agent, data.port()));
        auto monitor = waitMonitor(*agent, "MONITOR ");
        ASSERT_TRUE(monitor) << diagnostics(daemon, *agent);
        // On a host where other daemons run, their channels' names are
        // skipped, and the log says so; on a quiet host there are none.
        while (daemon.countLog("Shared memory with name kobuffer" + std::to_string(number) + " exists already") != 0)
            ++number;
        const std::string channel = "kobuffer" + std::to_string(number++);
        EXPECT_EQ(*monitor, "MONITOR " + channel + " " + std::to_string(c.size));
        EXPECT_TRUE(channelExists(channel));
        // The channel is gone before the next one is made: numbers are not reused.
        agent->send("release");
        ASSERT_TRUE(data.waitEnded(++channels));
        EXPECT_TRUE(waitChannelsReleased(daemon));
    }
    EXPECT_EQ(daemon.countLog("Returning from flushing thread after cleaning up storage"), 3);
}

TEST_F(datachannel, aChannelNameInUseByAnotherProcessIsSkipped) {
    if (!waitNamesFree({"kobuffer0", "kobuffer1"})) GTEST_SKIP() << "another daemon uses the names";
    Daemon daemon(withAgents("<Agent name=\"late\"/>"));
    // Shared-memory names are host-wide: another daemon's channel, say.
    auto holder = std::make_unique<AgentProcess>(daemon.pipeDirectory(),
                                                 std::vector<std::string>{"--hold-channel", "kobuffer0"});
    auto held = holder->waitFor("HELD ");
    ASSERT_TRUE(held);
    if (*held != "HELD 0") GTEST_SKIP() << "another daemon took the name meanwhile";
    const ino_t heldInode = inodeOf("kobuffer0");

    Client client(daemon);
    DataListener data;
    auto agent = attachedAgent(daemon, client, "late", 4);
    client.send(startRemote(4, agent->pid(), "late", data.port()));
    auto monitor = waitMonitor(*agent, "MONITOR ");
    ASSERT_TRUE(monitor);
    if (inodeOf("kobuffer0") != heldInode && channelOf(monitor) == "kobuffer0")
        GTEST_SKIP() << "the held name was removed by another process on the host";
    EXPECT_EQ(daemon.countLog("Shared memory with name kobuffer0 exists already; trying the next name"), 1);
    int number = 1;  // further names other daemons use are skipped as well
    while (daemon.countLog("Shared memory with name kobuffer" + std::to_string(number) + " exists already") != 0)
        ++number;
    EXPECT_EQ(*monitor, "MONITOR kobuffer" + std::to_string(number) + " 1048576");
    agent->send("release");
    ASSERT_TRUE(data.waitEnded(1));
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

// A killed daemon's channels are removed by the harness, but only those
// still its own: a name it released may be another process's channel by
// then (tests of other worktrees run daemons at the same time).
TEST_F(datachannel, harnessRemovesOnlyTheChannelsItsDaemonLeftBehind) {
    auto daemon = std::make_unique<Daemon>(withAgents("<Agent name=\"left\"/><Agent name=\"done\"/>"));
    Client client(*daemon);
    DataListener data;
    auto left = attachedAgent(*daemon, client, "left", 1);
    auto done = attachedAgent(*daemon, client, "done", 2);
    client.send(startRemote(1, left->pid(), "left", data.port()));
    const std::string leftChannel = channelOf(waitMonitor(*left, "MONITOR kobuffer"));
    ASSERT_NE(leftChannel, "");
    client.send(startRemote(2, done->pid(), "done", data.port()));
    const std::string doneChannel = channelOf(waitMonitor(*done, "MONITOR kobuffer"));
    ASSERT_NE(doneChannel, "");
    done->send("release");
    ASSERT_TRUE(data.waitEnded(1));
    ASSERT_TRUE(daemon->waitForLog("Returning from flushing thread after cleaning up storage"));
    ASSERT_TRUE(waitNamesFree({doneChannel}));

    // Another process takes the released name.
    AgentProcess holder(daemon->pipeDirectory(), {"--hold-channel", doneChannel});
    auto held = holder.waitFor("HELD ");
    ASSERT_TRUE(held);
    if (*held != "HELD 0") GTEST_SKIP() << "another daemon took the name meanwhile";
    const ino_t heldInode = inodeOf(doneChannel);
    ASSERT_NE(inodeOf(leftChannel), 0u);

    daemon->stop();
    EXPECT_EQ(inodeOf(doneChannel), heldInode) << "the harness removed another process's channel";
    EXPECT_NE(inodeOf(leftChannel), inodes_[leftChannel]) << "the daemon's own channel was left behind";
}

TEST_F(datachannel, secondStartReusesTheChannelAndItsFlusher) {
    Daemon daemon(withAgents("<Agent name=\"again\"/>"));
    Client client(daemon);
    RecordChecker checker(1);
    DataListener data(&checker);
    auto agent = attachedAgent(daemon, client, "again", 5);

    client.send(startRemote(5, agent->pid(), "again", data.port()));
    ASSERT_TRUE(waitMonitor(*agent, "MONITOR kobuffer"));
    client.send(startRemote(6, agent->pid(), "again", data.port()));
    auto second = waitMonitor(*agent, "MONITOR ");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "MONITOR - 0");  // no name: keep the channel you have
    EXPECT_TRUE(daemon.waitForLog("Restarting monitoring using the same data channel."));

    agent->send("write 1 5000 3000");
    auto written = agent->written(1);
    ASSERT_TRUE(written);
    agent->send("release");
    ASSERT_TRUE(data.waitEnded(1));
    EXPECT_TRUE(checker.matches(*written));  // one flusher: nothing twice
    EXPECT_EQ(data.accepted(), 1);
    EXPECT_EQ(daemon.countLog("About to start flushing data from agent again"), 1);
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

// Waits until the listener has received at least count units.
bool waitUnits(DataListener &data, uint64_t count, Millis timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (data.units() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Agents of the logging binding let go of their channel on every stop. A
// start sent right behind the stop (the agent may not even have handled the
// stop yet) must give such an agent a channel it can write to; an agent
// that keeps its channel across a stop goes on using it.
TEST_F(datachannel, aStartRightAfterAStopDeliversTheAgentsData) {
    Daemon daemon(withAgents("<Agent name=\"toggler\"/>"));
    Client client(daemon);
    DataListener data;
    auto agent = attachedAgent(daemon, client, "toggler", 1);
    const uint32_t pid = agent->pid();
    client.send(startRemote(1, pid, "toggler", data.port()));
    ASSERT_TRUE(waitMonitor(*agent, "MONITOR kobuffer"));

    // Keeps its channel: the restart reuses it.
    client.send(agentCommand(CMD_STOP_MONITOR, 2, pid, "toggler"));
    client.send(startRemote(2, pid, "toggler", data.port()));
    auto kept = waitMonitor(*agent, "MONITOR ");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "MONITOR - 0");
    agent->send("write 1 5000 100");
    ASSERT_TRUE(agent->written(1));
    ASSERT_TRUE(waitUnits(data, 100)) << diagnostics(daemon, *agent);

    agent->send("releaseonstop");
    ASSERT_TRUE(agent->waitFor("RELEASEONSTOP"));
    uint64_t expected = 100;
    for (uint32_t round = 3; round < 9; ++round) {
        SCOPED_TRACE(round);
        client.send(agentCommand(CMD_STOP_MONITOR, round, pid, "toggler"));
        client.send(startRemote(round, pid, "toggler", data.port()));
        ASSERT_TRUE(agent->waitFor("RELEASED"));
        auto monitor = waitMonitor(*agent, "MONITOR ");
        ASSERT_TRUE(monitor);
        EXPECT_EQ(monitor->rfind("MONITOR kobuffer", 0), 0u) << *monitor << "\n" << diagnostics(daemon, *agent);
        agent->send("write 1 5000 100");
        auto written = agent->written(1);
        ASSERT_TRUE(written);
        EXPECT_EQ((*written)[0], 100u);
        expected += 100;
        ASSERT_TRUE(waitUnits(data, expected)) << diagnostics(daemon, *agent);
    }
    EXPECT_EQ(daemon.countLog("Flushing data channel ended with rc="), 0);
    agent->send("release");
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

// The data socket is connected back to the client without the registry
// lock: while it waits for a port that never answers, other clients are
// served.
TEST_F(datachannel, aDataPortThatDoesNotAnswerStallsNoOtherClient) {
    Daemon daemon(withAgents("<Agent name=\"patient\"/>"));
    Client owner(daemon), observer(daemon);
    ASSERT_TRUE(observer.sync());
    SilentPort silent;
    auto agent = attachedAgent(daemon, owner, "patient", 1);
    {
        const uint32_t round = 2;
        const auto started = std::chrono::steady_clock::now();
        owner.send(startRemote(round, agent->pid(), "patient", silent.port()));
        ASSERT_TRUE(daemon.waitForLog("Connecting to the client data channel socket on port " +
                                      std::to_string(silent.port())));
        std::this_thread::sleep_for(100ms);  // the connect is under way now
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(observer.sync());
        const auto answered = std::chrono::steady_clock::now();
        std::printf("another client answered in %lld ms while the data socket connected\n",
                    static_cast<long long>(std::chrono::duration_cast<Millis>(answered - asked).count()));
        // The connect's own bound is 3 s.
        EXPECT_LT(answered - started, 2s) << "the query waited for the connect";
        EXPECT_FALSE(owner.waitFor(CMD_ERROR_STRING, round, Millis(0))) << "the query waited for the connect";
        auto error = owner.waitFor(CMD_ERROR_STRING, round);
        ASSERT_TRUE(error);
        EXPECT_EQ(textOf(error->info.error_string.messageId), "QMX009");
    }
    // The agent heard of none of the failed starts, and a good one works.
    DataListener data;
    owner.send(startRemote(9, agent->pid(), "patient", data.port()));
    auto monitor = waitMonitor(*agent, "MONITOR ");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->rfind("MONITOR kobuffer", 0), 0u) << *monitor;
    for (const std::string &line : agent->lines()) {
        if (line.rfind("MONITOR", 0) == 0) {
            EXPECT_EQ(line, *monitor);
        }
    }
    agent->send("release");
    EXPECT_TRUE(data.waitEnded(1));
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

TEST_F(datachannel, afterADetachANewChannelIsMadeAndTheOldFlusherLeavesItAlone) {
    Daemon daemon(withAgents("<Agent name=\"fickle\"/>"));
    Client client(daemon);
    RecordChecker checker(1);
    DataListener data(&checker);
    auto agent = attachedAgent(daemon, client, "fickle", 1);
    client.send(startRemote(1, agent->pid(), "fickle", data.port()));
    const std::string first = channelOf(waitMonitor(*agent, "MONITOR kobuffer"));
    ASSERT_NE(first, "");

    client.send(agentCommand(CMD_DETACH_FROM_AGENT, 1, agent->pid(), "fickle"));
    ASSERT_TRUE(agent->waitFor("DETACH"));
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 2, agent->pid(), "fickle"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 2));
    client.send(startRemote(2, agent->pid(), "fickle", data.port()));
    // The agent moves to the new channel and lets go of the old one, whose
    // flusher then ends.
    const std::string second = channelOf(waitMonitor(*agent, "MONITOR kobuffer"));
    ASSERT_NE(second, "");
    EXPECT_NE(second, first);
    ASSERT_TRUE(data.waitEnded(1));
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    EXPECT_NE(inodeOf(first), inodes_[first]);  // gone (or another daemon's by now)
    EXPECT_TRUE(channelExists(second));

    // The ended flusher did not take the agent's current channel with it.
    client.send(startRemote(3, agent->pid(), "fickle", data.port()));
    auto again = waitMonitor(*agent, "MONITOR ");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "MONITOR - 0");
    agent->send("write 1 5000 500");
    auto written = agent->written(1);
    ASSERT_TRUE(written);
    agent->send("release");
    ASSERT_TRUE(data.waitEnded(2));
    EXPECT_TRUE(checker.matches(*written));
    EXPECT_EQ(data.accepted(), 2);
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

TEST_F(datachannel, failedStartsAreReportedAndTheAgentHearsNothing) {
    TempDir files;
    writeFile(files.path() + "/plainfile", "x");
    Daemon daemon(withAgents("<Agent name=\"nolog\"/><Agent name=\"badlog\" logFile=\"" + files.path() +
                             "/plainfile/sub/data.log\"/>"));
    Client owner(daemon), other(daemon);
    RefusingPort refusing;  // bound, not listening: connections are refused
    SilentPort silent;      // takes no connections, refuses none
    DataListener data;
    auto nolog = attachedAgent(daemon, owner, "nolog", 1);
    auto badlog = attachedAgent(daemon, owner, "badlog", 2);

    struct Case {
        const char *what;
        Client *client;
        AgentProcess *agent;
        const char *agentName;
        bool local;
        uint16_t port;
        const char *messageId;
        const char *message;
    } cases[] = {
        {"data port refuses", &owner, nolog.get(), "nolog", false, refusing.port(), "QMX009",
         "Start Monitoring failed due to data channel socket connection failure."},
        {"data port does not answer", &owner, nolog.get(), "nolog", false, silent.port(), "QMX009",
         "Start Monitoring failed due to data channel socket connection failure."},
        {"local start without a log file", &owner, nolog.get(), "nolog", true, 0, "QMX009",
         "Start Monitoring failed due to data channel socket connection failure."},
        {"log file cannot be opened", &owner, badlog.get(), "badlog", false, data.port(), "QMX010",
         "Start Monitoring failed due to file open failure."},
        {"agent of another client", &other, nolog.get(), "nolog", false, data.port(), "QMX008",
         "Agent already attached to another client"},
    };
    uint32_t context = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++context;
        c.client->send(c.local ? startLocal(context, c.agent->pid(), c.agentName)
                               : startRemote(context, c.agent->pid(), c.agentName, c.port));
        auto error = c.client->waitFor(CMD_ERROR_STRING, context);
        ASSERT_TRUE(error);
        EXPECT_EQ(textOf(error->info.error_string.messageId), c.messageId);
        EXPECT_EQ(textOf(error->info.error_string.message), c.message);
        // What the daemon sends an agent arrives in order: once the ping is
        // there, a start it was sent would have been seen.
        std::string ping = "PING" + std::to_string(context);
        owner.send(customCommand(CMD_CUSTOM, context, c.agent->pid(), c.agentName, ping));
        ASSERT_TRUE(c.agent->waitFor("CUSTOM " + ping));
        EXPECT_TRUE(waitChannelsReleased(daemon, 2s));
    }
    for (AgentProcess *agent : {nolog.get(), badlog.get()})
        for (const std::string &line : agent->lines()) EXPECT_EQ(line.rfind("MONITOR", 0), std::string::npos) << line;
    EXPECT_EQ(data.accepted(), 0);

    // Not marked monitored, no channel: a good start afterwards works.
    owner.send(startRemote(60, nolog->pid(), "nolog", data.port()));
    ASSERT_TRUE(waitMonitor(*nolog, "MONITOR kobuffer"));
    nolog->send("release");
    EXPECT_TRUE(data.waitEnded(1));
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

TEST_F(datachannel, headlessAgentIsResumedAndLogsToItsFile) {
    TempDir files;
    const std::string logFile = files.path() + "/not/there/yet/headless.log";
    Daemon daemon(withAgents("<Agent name=\"unattended\" client=\"HEADLESS\" logFile=\"" + logFile + "\"/>"));
    AgentProcess agent(daemon, "unattended");
    ASSERT_TRUE(waitMonitor(agent));
    ASSERT_TRUE(agent.waitFor("CUSTOM HEADLESS"));
    // Configuration, a channel drained to the log file, then the two customs.
    std::vector<std::string> seen;
    for (const std::string &line : agent.lines()) {
        if (line.rfind("MONITOR kobuffer", 0) == 0 && line.substr(line.rfind(' ')) == " 1048576")
            seen.push_back("MONITOR");
        else if (line == "REGISTERED" || line.rfind("CUSTOM ", 0) == 0 || line.rfind("MONITOR", 0) == 0)
            seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"REGISTERED", "MONITOR", "CUSTOM RESUME", "CUSTOM HEADLESS"}))
        << daemon.serviceLog();

    agent.send("write 2 5000 2000");
    auto written = agent.written(2);
    ASSERT_TRUE(written);
    agent.send("release");
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    RecordChecker checker(2);
    checkLogFile(logFile, checker);
    EXPECT_TRUE(checker.matches(*written));
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

// Four producer threads write numbered records of 1 to 1000 bytes for a few
// seconds; every record arrives once, whole, in each producer's order.
class datachannel_delivery : public datachannel, public testing::WithParamInterface<bool> {};

TEST_P(datachannel_delivery, everyRecordOfFourProducersArrivesOnceInOrder) {
    const bool toFile = GetParam();
    constexpr uint32_t kProducers = 4;
    TempDir files;
    const std::string logFile = files.path() + "/records.log";
    // A small ring, so producers lap it many times and wait for the flusher.
    Daemon daemon(withAgents("<Agent name=\"producer\" dataChannelSize=\"262144\"" +
                             (toFile ? " logFile=\"" + logFile + "\"" : std::string()) + "/>"));
    Client client(daemon);
    RecordChecker checker(kProducers);
    DataListener data(&checker);
    auto agent = attachedAgent(daemon, client, "producer", 9);
    client.send(startRemote(9, agent->pid(), "producer", data.port()));
    auto monitor = waitMonitor(*agent, "MONITOR kobuffer");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->substr(monitor->rfind(' ') + 1), "262144");

    // Time-bound: bursts of 20 records with 1 ms pauses, for 2.5 s.
    agent->send("write 4 2500 1000000 20");
    auto written = agent->written(kProducers);
    ASSERT_TRUE(written);
    agent->send("release");
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage", 30s));
    if (toFile) {
        EXPECT_EQ(data.accepted(), 0);
        checkLogFile(logFile, checker);
    } else {
        ASSERT_TRUE(data.waitEnded(1));
        EXPECT_EQ(data.error(), "");
    }
    EXPECT_TRUE(checker.matches(*written));
    uint64_t total = 0;
    for (uint32_t count : *written) total += count;
    EXPECT_GT(total, 10000u);  // enough to lap the ring many times
    EXPECT_EQ(daemon.countLog("Flushing data channel ended with rc="), 0);
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

INSTANTIATE_TEST_SUITE_P(destination, datachannel_delivery, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "logFile" : "socket"; });

TEST_F(datachannel, flusherDrainsWhatIsLeftAndEndsWhenTheAgentProcessEnds) {
    Daemon daemon(withAgents("<Agent name=\"mortal\"/>"));
    Client client(daemon);
    RecordChecker checker(4);
    DataListener data(&checker);
    auto agent = attachedAgent(daemon, client, "mortal", 3);
    client.send(startRemote(3, agent->pid(), "mortal", data.port()));
    ASSERT_TRUE(waitMonitor(*agent, "MONITOR kobuffer"));

    agent->send("write 4 5000 2500");
    auto written = agent->written(4);
    ASSERT_TRUE(written);
    agent->send("crash");  // still attached, never deregistered
    ASSERT_TRUE(agent->waitExit(kWait));
    client.send(contextCommand(CMD_QUERY_PROCESS_LIST, 4));  // its lookup notices the end
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_EXITED, 3));
    ASSERT_TRUE(data.waitEnded(1, 20s));
    EXPECT_EQ(data.error(), "");
    EXPECT_TRUE(checker.matches(*written));
    EXPECT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    EXPECT_TRUE(waitChannelsReleased(daemon));
    EXPECT_TRUE(daemonAnswers(daemon));
}

// An agent that never attached to its channel leaves the drain nobody to
// watch; the end of its process must still end the flusher.
TEST_F(datachannel, flusherEndsWithTheProcessOfAnAgentThatNeverAttached) {
    Daemon daemon(withAgents("<Agent name=\"ghost\"/>"));
    Client client(daemon);
    DataListener data;
    ChildProcess process;
    FakeAgent agent(daemon, "ghost", process.pid());
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 8, process.pid(), "ghost"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 8));
    client.send(startRemote(8, process.pid(), "ghost", data.port()));
    auto start = agent.waitFor(CMD_START_MONITOR_LOCAL);
    ASSERT_TRUE(start);
    const std::string channel = textOf(start->info.start_monitor_local.bufferName);
    EXPECT_EQ(channel.rfind("kobuffer", 0), 0u);
    inodes_[channel] = inodeOf(channel);

    process.end();
    client.send(contextCommand(CMD_QUERY_PROCESS_LIST, 9));  // its lookup notices the end
    ASSERT_TRUE(client.waitFor(CMD_PROCESS_EXITED, 8));
    EXPECT_TRUE(data.waitEnded(1));
    EXPECT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    EXPECT_TRUE(waitChannelsReleased(daemon));
}

// A data channel's segment is writable by every local process. One that
// takes the channel's spin locks and keeps them must not stall the daemon:
// when the agent's process ends, other clients are answered at once, the
// flusher still delivers everything, gives up on the locks with a SEVERE
// record and ends; the holder is then killed.
TEST_F(datachannel, aProcessHoldingTheChannelsLocksStallsNeitherTheDaemonNorTheFlusher) {
    Daemon daemon(withAgents("<Agent name=\"held\"/>"));
    Client client(daemon);
    RecordChecker checker(2);
    DataListener data(&checker);
    auto agent = attachedAgent(daemon, client, "held", 5);
    client.send(startRemote(5, agent->pid(), "held", data.port()));
    const std::string channel = channelOf(waitMonitor(*agent, "MONITOR kobuffer"));
    ASSERT_NE(channel, "");
    agent->send("write 2 5000 2000");
    auto written = agent->written(2);
    ASSERT_TRUE(written);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Takes the attach and table locks as a locker that names itself.
        int fd = ::shm_open(("/OSSMEM" + channel).c_str(), O_RDWR, 0);
        void *p = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) ::_exit(1);
        auto *header = static_cast<ossSegmentHeader *>(p);
        const uint32_t self = static_cast<uint32_t>(::getpid());
        __atomic_store_n(&header->attachLock.state, self, __ATOMIC_RELEASE);
        __atomic_store_n(&header->tableLock.state, self, __ATOMIC_RELEASE);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    agent->send("crash");  // still attached, never deregistered
    ASSERT_TRUE(agent->waitExit(kWait));
    client.send(contextCommand(CMD_QUERY_PROCESS_LIST, 6));  // its lookup notices the end
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_EXITED, 5));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(daemonAnswers(daemon));
    std::printf("another client answered %lld ms after the agent's end was handled\n",
                static_cast<long long>(std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - asked).count()));

    ASSERT_TRUE(data.waitEnded(1, 20s));
    EXPECT_EQ(data.error(), "");
    EXPECT_TRUE(checker.matches(*written));
    EXPECT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    EXPECT_GE(daemon.countLog("another process holds"), 1);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(daemonAnswers(daemon));
    // The dead holder kept its mapping's attachment uncounted: remove the
    // object the agent saw if it is still there.
    if (inodeOf(channel) == inodes_[channel]) ::shm_unlink(("/OSSMEM" + channel).c_str());
}

}  // namespace

// 'koctl top' against the real daemon and perfwatch with its real
// libraries: the table with the machine's values, and the raw stream.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "ko_e2e.h"
#include "perfwatch_support.h"

// Runs the koctl program as a child process against a live daemon and perfwatch, and checks what
// it prints. The fixture starts perfwatch and waits until the daemon lists an agent for its
// process, since koctl needs that agent to be there. Each test then builds its arguments with
// koctl(), runs them through runKoctl and examines the captured output, either as table text or as
// parsed XML elements.
extern char **environ;

using namespace std::chrono_literals;

namespace {

// The exit code stays -1 unless the child was started and exited by itself, so a failed start or a
// kill never looks like success.
struct Result {
    int exitCode = -1;
    std::string out, err;
};

// Runs koctl with the arguments; kills it after timeout.
Result runKoctl(const std::vector<std::string> &arguments, const std::string &dir,
                std::chrono::milliseconds timeout = 20s) {
    std::vector<std::string> argv{PWTEST_KOCTL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> argp;
    // These pointers refer to the strings in argv, so argv must not change or go away before the
    // spawn.
    for (std::string &a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while this
    // process only waits for its end. Each run truncates the files of the one before.
    const std::string out = dir + "/koctl.out", err = dir + "/koctl.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Result result;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), environ) != 0) return result;
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, which lets the loop watch the
    // deadline between naps of 10 ms.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // After the kill, a blocking waitpid collects the child, so no zombie is left, and the
        // status then tells of a signal, not an exit.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    auto slurp = [](const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

// Relies on MemTotal being the first line of /proc/meminfo: the first word read is the label, the
// second the number in kB, kept as text to compare with the table.
std::string memTotal() {
    std::ifstream in("/proc/meminfo");
    std::string key, value;
    in >> key >> value;
    return value;
}

class KoctlTopTest : public ::testing::Test {
protected:
    void SetUp() override {
        perfwatch_.start({pwtest::Paths::perfsrc(), pwtest::Paths::qmx()}, {"KO_PIPE_DIR=" + daemon_.pipeDirectory()});
        // Registered once the daemon lists the agent in perfwatch's process.
        const auto deadline = std::chrono::steady_clock::now() + koe2e::kWait;
        bool listed = false;
        // Each query carries a new context number and only a reply with the same number is
        // accepted, so a late answer to an earlier query is not taken for the current one.
        for (uint32_t context = 1; !listed && std::chrono::steady_clock::now() < deadline; ++context) {
            client_.send(koe2e::processCommand(CMD_QUERY_AGENT_LIST, context, pid()));
            auto list = client_.waitFor(CMD_AGENT_LIST, 1s, [context](const Command &c) {
                return c.info.agent_list.context == context;
            });
            if (list && list->info.agent_list.agentNames.count > 0) listed = true;
            else std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(listed) << perfwatch_.standardOutput();
    }
    uint32_t pid() const { return static_cast<uint32_t>(perfwatch_.pid()); }
    std::vector<std::string> koctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-p", std::to_string(daemon_.port()), "-H", "127.0.0.1"});
        return arguments;
    }

    // The order of these members matters: the client is built from the daemon, and destruction
    // runs backwards, so perfwatch and the client go before the daemon.
    koe2e::Daemon daemon_;
    koe2e::Client client_{daemon_};
    pwtest::PerfwatchRun perfwatch_;
};

TEST_F(KoctlTopTest, showsATableOfTheMachinesCountersEachTick) {
    const Result r = runKoctl(koctl({"top", "-i", "200", "-n", "3", std::to_string(pid())}), perfwatch_.dir());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Three tables, each with the processors, memory equal to /proc/meminfo,
    // the network and perfwatch's own process by name.
    const std::regex header("\\(perfwatch in process " + std::to_string(pid()) + "\\)  \\d{4}-\\d\\d-\\d\\d .* every 200 ms\n");
    // The header is counted over the whole output, so exactly three ticks must have been printed
    // for -n 3, no more and no fewer.
    EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), header), std::sregex_iterator()), 3)
        << r.out;
    // Cuts the output at the last header, so that the row checks below cannot be met by an earlier
    // table.
    const std::string last = r.out.substr(r.out.rfind("(perfwatch in process"));
    // Four figures with one decimal each must fill the whole cpu0 row, as the pattern runs from
    // line break to line break.
    EXPECT_TRUE(std::regex_search(last, std::regex("\ncpu0 +\\d+\\.\\d +\\d+\\.\\d +\\d+\\.\\d +\\d+\\.\\d\n"))) << last;
    EXPECT_NE(last.find("Memory (kB)  total " + memTotal() + "  available "), std::string::npos) << last;
    EXPECT_TRUE(std::regex_search(last, std::regex("\nlo +\\d+ +\\d+ +\\d+ +\\d+\n"))) << last;
    EXPECT_TRUE(std::regex_search(last, std::regex("\n" + std::to_string(pid()) + " +\\d+\\.\\d +\\d+  perfwatch\n")))
        << last;
}

// Run right after another top: the new consumer still gets the whole tree.
TEST_F(KoctlTopTest, rawWritesTheXmlStreamWithTheTreeAlsoForTheNextClient) {
    const Result first = runKoctl(koctl({"top", "-i", "100", "-n", "1", std::to_string(pid())}), perfwatch_.dir());
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const Result r = runKoctl(koctl({"top", "--raw", "-i", "100", "-n", "2", std::to_string(pid())}), perfwatch_.dir());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<pwtest::Element> elements;
    std::string error;
    // The whole raw output must parse, so any other text that koctl mixed into the stream would
    // fail here.
    ASSERT_TRUE(pwtest::parseElements(r.out, &elements, &error)) << error << "\n" << r.out.substr(0, 1000);
    int observations = 0;
    // The comparison adds 1 for each observation and 0 for other elements, such as descriptors.
    for (const pwtest::Element &e : elements) observations += e.name == "ContiguousObservation";
    EXPECT_GT(observations, 8);
    // The root is recognised by its id coming first in the tag, whereas the process descriptor
    // below has a parent attribute before its id.
    EXPECT_NE(r.out.find("<Descriptor id=\"machine\" name=\""), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("<Descriptor parent=\"machine/process\" id=\"machine/process/" + std::to_string(pid())),
              std::string::npos);
}

}  // namespace

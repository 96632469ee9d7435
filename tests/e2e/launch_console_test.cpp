// The relayed console of a launched process: output and error reach the
// client's console socket, typed input reaches the child, the socket closes
// after the output has ended, and nothing is lost however much is printed.
// Also what the child inherits with and without a console.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <memory>

#include "ko_e2e.h"
#include "launch/launch_child.h"
#include "launch/launch_support.h"

using namespace koe2e;
using namespace kolaunch;

namespace {

class LauncherConsole : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonOptions options;
        options.body += applicationXml("Child", kochild::selfPath());
        daemon_ = std::make_unique<Daemon>(options);
        client_ = std::make_unique<Client>(*daemon_);
    }

    // Launches the child in mode with the extra environment; returns its pid.
    uint32_t launch(const std::string &mode, std::vector<std::string> environment, uint16_t consolePort) {
        LaunchRequest request;
        request.context = ++context_;
        request.executable = "Child";
        request.consolePort = consolePort;
        request.environment = std::move(environment);
        request.environment.push_back("KO_LAUNCH_CHILD_MODE=" + mode);
        client_->send(launchCommand(request));
        Received launched = client_->waitFor(CMD_PROCESS_LAUNCHED, context_);
        EXPECT_TRUE(launched);
        return launched ? launched->info.process_launched.processId : 0;
    }

    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<Client> client_;
    TempDir work_;
    uint32_t context_ = 0;
};

// Names of the descriptors a process has open, with what they refer to.
std::vector<std::string> openDescriptors(uint32_t pid) {
    std::vector<std::string> descriptors;
    std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(directory.c_str());
    if (dir == nullptr) return descriptors;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[512] = {};
        ssize_t n = ::readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        descriptors.push_back(std::string(entry->d_name) + "->" + (n > 0 ? std::string(target, n) : "?"));
    }
    ::closedir(dir);
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

// Process group and session of a process (fields 5 and 6 of its stat).
std::pair<long, long> groupAndSession(uint32_t pid) {
    std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    long ppid = 0, group = 0, session = 0;
    char state = 0;
    if (close != std::string::npos)
        std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &group, &session);
    return {group, session};
}

}  // namespace

TEST_F(LauncherConsole, relaysOutputErrorAndInputAndClosesAfterTheOutput) {
    ConsoleEndpoint console;
    uint32_t pid = launch("echo", {}, console.port());
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(console.accept());

    ASSERT_TRUE(console.type("hello\n"));
    EXPECT_TRUE(console.waitFor("out:hello\n"));
    EXPECT_TRUE(console.waitFor("err:hello\n"));
    ASSERT_TRUE(console.type("second line; $(id)\n"));
    EXPECT_TRUE(console.waitFor("out:second line; $(id)\n"));
    EXPECT_TRUE(console.waitFor("err:second line; $(id)\n"));

    // The end of the input ends the child, and with its output the console.
    console.endInput();
    ASSERT_TRUE(console.waitClosed());
    EXPECT_EQ(console.received().size(), 2 * (std::string("out:hello\n").size() +
                                              std::string("out:second line; $(id)\n").size()));
    EXPECT_TRUE(waitReaped(static_cast<pid_t>(pid), daemon_->pid()));
    EXPECT_TRUE(daemon_->waitForLog("Application exited, Closing console"));
}

TEST_F(LauncherConsole, losesNoByteOfFiftyMegabytes) {
    constexpr std::size_t kBytes = 50u * 1024u * 1024u;
    ConsoleEndpoint console;
    uint32_t pid = launch("flood", {"KO_CHILD_BYTES=" + std::to_string(kBytes)}, console.port());
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(console.accept());
    ASSERT_TRUE(console.waitClosed(120s));
    std::string received = console.received();
    ASSERT_EQ(received.size(), kBytes);
    std::size_t firstWrong = kBytes;
    for (std::size_t i = 0; i < kBytes; ++i)
        if (received[i] != kochild::floodByte(i)) {
            firstWrong = i;
            break;
        }
    EXPECT_EQ(firstWrong, kBytes) << "output differs from byte " << firstWrong;
}

TEST_F(LauncherConsole, staysOpenForOutputWrittenAfterTheProcessEnded) {
    // The launched process ends at once; a process it started keeps its
    // output and writes only after the daemon has handled the end.
    const std::string release = work_.path() + "/release";
    ConsoleEndpoint console;
    uint32_t pid = launch("orphan", {"KO_CHILD_RELEASE=" + release}, console.port());
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(console.accept());
    ASSERT_TRUE(waitReaped(static_cast<pid_t>(pid), daemon_->pid()));
    ASSERT_TRUE(daemon_->waitForLog("Process " + std::to_string(pid) + " exited"));
    writeFile(release, "");
    EXPECT_TRUE(console.waitFor("late output\n"));
    EXPECT_TRUE(console.waitClosed());
    EXPECT_EQ(console.received(), "late output\n");
}

TEST_F(LauncherConsole, consoleThatCannotBeReachedDoesNotPreventTheLaunch) {
    const std::string report = work_.path() + "/report";
    uint32_t pid = launch("report", {"KO_CHILD_REPORT=" + report}, freePort());
    ASSERT_NE(pid, 0u);
    EXPECT_TRUE(daemon_->waitForLog("Console connect failed. Major error=53."));
    EXPECT_TRUE(readList(report + ".argv"));
    EXPECT_TRUE(waitReaped(static_cast<pid_t>(pid), daemon_->pid()));
}

// The console is connected under the registry lock: a console port that
// never answers is given up after a bounded time (the child still starts),
// and the daemon serves others meanwhile.
TEST_F(LauncherConsole, consoleThatNeverAnswersIsGivenUpWithoutStallingTheDaemon) {
    SilentListener silent("127.0.0.1");
    ASSERT_NE(silent.port(), 0);
    Client other(*daemon_);
    const std::string report = work_.path() + "/report";
    uint32_t pid = launch("report", {"KO_CHILD_REPORT=" + report}, silent.port());
    ASSERT_NE(pid, 0u);
    EXPECT_TRUE(daemon_->waitForLog("Console connect failed. Major error=53. Platform specific error= " +
                                    std::to_string(ETIMEDOUT)));
    EXPECT_TRUE(other.sync());
    EXPECT_TRUE(readList(report + ".argv"));
    EXPECT_TRUE(waitReaped(static_cast<pid_t>(pid), daemon_->pid()));
}

TEST_F(LauncherConsole, childGetsOnlyItsStandardHandlesAndAGroupOrSessionOfItsOwn) {
    const std::string release = work_.path() + "/release";
    // Descriptors are looked at once the child runs its own code (while it
    // starts, its loader has files of its own open).
    auto ready = [&](const std::string &name) {
        return readList(work_.path() + "/" + name).has_value();
    };
    // With a console: pipes as standard handles, its own process group.
    ConsoleEndpoint console;
    uint32_t withConsole =
        launch("hold", {"KO_CHILD_RELEASE=" + release, "KO_CHILD_READY=" + work_.path() + "/ready1"}, console.port());
    ASSERT_NE(withConsole, 0u);
    ASSERT_TRUE(console.accept());
    ASSERT_TRUE(ready("ready1"));
    std::vector<std::string> fds = openDescriptors(withConsole);
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    for (const std::string &fd : fds) EXPECT_NE(fd.find("->pipe:"), std::string::npos) << fd;
    auto [group, session] = groupAndSession(withConsole);
    EXPECT_EQ(group, static_cast<long>(withConsole));

    // Without a console: a session of its own, standard input from
    // /dev/null, nothing of the daemon's beyond its standard output and error.
    uint32_t without = launch("hold", {"KO_CHILD_RELEASE=" + release, "KO_CHILD_READY=" + work_.path() + "/ready2"}, 0);
    ASSERT_NE(without, 0u);
    ASSERT_TRUE(ready("ready2"));
    fds = openDescriptors(without);
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    EXPECT_EQ(fds[0], "0->/dev/null");
    std::tie(group, session) = groupAndSession(without);
    EXPECT_EQ(session, static_cast<long>(without));
    EXPECT_EQ(group, static_cast<long>(without));

    writeFile(release, "");
    EXPECT_TRUE(console.waitClosed());
    EXPECT_TRUE(waitReaped(static_cast<pid_t>(withConsole), daemon_->pid()));
    EXPECT_TRUE(waitReaped(static_cast<pid_t>(without), daemon_->pid()));
}

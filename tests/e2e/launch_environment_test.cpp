// What a client may not decide about a launched program: variables that
// make it load code (shown with a real library that leaves a marker file
// when loaded) and working directories that do not exist. The
// configuration itself may still set such variables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "ko_e2e.h"
#include "launch/launch_support.h"

using namespace koe2e;
using namespace kolaunch;

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Polls every 10 ms and gives up once kWait has passed. The marker comes from the launched
// process, which runs independently of the reply to the client, so a single look right after that
// reply could be too early.
bool waitForFile(const std::string &path) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Each test gets a daemon and a client of its own. All three applications run /bin/true, so they
// differ only in what the configuration adds: nothing, a preloaded library, or a working directory
// that is never created. work_ is declared first because SetUp puts its path into the
// configuration and because it is then destroyed last, after the client and the daemon.
class LaunchEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonOptions options;
        options.body += applicationXml("Plain", "/bin/true") +
                        applicationXml("Preloaded", "/bin/true",
                                       "<Variable name=\"LD_PRELOAD\" value=\"" KO_MARKER_LIBRARY
                                       "\" position=\"replace\"/>") +
                        applicationXml("Misplaced", "/bin/true", "", work_.path() + "/no-such-directory");
        daemon_ = std::make_unique<Daemon>(options);
        client_ = std::make_unique<Client>(*daemon_);
    }

    // Sends the launch and returns the error report or the launch reply.
    Received launch(LaunchRequest request, uint32_t tag) {
        // A new context for each request ties the awaited message to this launch, so a reply to an
        // earlier one cannot satisfy the wait.
        request.context = ++context_;
        client_->send(launchCommand(request));
        return client_->waitFor(tag, request.context);
    }

    TempDir work_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<Client> client_;
    uint32_t context_ = 0;
};

TEST_F(LaunchEnvironment, clientMayNotSetVariablesThatLoadCode) {
    const std::string library = KO_MARKER_LIBRARY;
    // The library really runs in a program that loads it: the configuration
    // may preload it.
    LaunchRequest configured;
    // This launch is the control for the cases below: a missing marker file means something only
    // once the same library has been seen to write one.
    configured.executable = "Preloaded";
    configured.environment = {"KO_MARKER_FILE=" + work_.path() + "/configured"};
    ASSERT_TRUE(launch(configured, CMD_PROCESS_LAUNCHED));
    EXPECT_TRUE(waitForFile(work_.path() + "/configured"));

    struct Case {
        std::string name;
        std::string value;
    };
    // LD_LIBRARY_PATH gets a directory because it says where to search, while the other values
    // name the library itself.
    const Case cases[] = {
        {"LD_PRELOAD", library},
        {"LD_AUDIT", library},
        {"LD_LIBRARY_PATH", work_.path()},
        {"JAVA_TOOL_OPTIONS", "-agentpath:" + library},
        {"_JAVA_OPTIONS", "-agentpath:" + library},
        {"JDK_JAVA_OPTIONS", "-agentpath:" + library},
    };
    int marker = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has its own marker file, client1 onwards, so a file left by one case cannot
        // be mistaken for the work of another.
        const std::string markerFile = work_.path() + "/client" + std::to_string(++marker);
        LaunchRequest request;
        request.executable = "Plain";
        // The refused variable comes last, after two that are not refused. The whole launch must
        // fail, not merely go ahead without the offending entry.
        request.environment = {"KO_MARKER_FILE=" + markerFile, "KO_HARMLESS=1", c.name + "=" + c.value};
        Received error = launch(request, CMD_ERROR_STRING);
        ASSERT_TRUE(error);
        EXPECT_EQ(textOf(error->info.error_string.messageId), "QMX002");
        EXPECT_TRUE(daemon_->waitForLog("a client may not set the environment variable " + c.name));
        EXPECT_FALSE(exists(markerFile));
    }
    // Names that merely contain the prefix are the client's to set.
    LaunchRequest allowed;
    // One name has extra characters before a refused name and the other has them after it, so
    // matching by suffix or by prefix instead of by the full name would fail here.
    allowed.executable = "Plain";
    allowed.environment = {"MY_LD_PRELOAD=x", "JAVA_TOOL_OPTIONS_X=y"};
    EXPECT_TRUE(launch(allowed, CMD_PROCESS_LAUNCHED));
    std::vector<uint32_t> tags = client_->inbox().tags();
    // The two replies are those of the configured launch and the allowed one. The six refused
    // requests must have added none, which waiting for their error messages alone would not show.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), static_cast<uint32_t>(CMD_PROCESS_LAUNCHED)), 2);
}

TEST_F(LaunchEnvironment, workingDirectoryMustExistAndTheLogSaysSo) {
    // A path that exists but is a plain file needs its own check, since looking only for existence
    // would let it through.
    writeFile(work_.path() + "/a-file", "");
    struct Case {
        const char *executable;
        std::string location;
        std::string logged;
    };
    // The first two cases name the directory in the request. The third leaves the location empty,
    // so the directory configured for Misplaced applies, and its message also names the program.
    const Case cases[] = {
        {"Plain", work_.path() + "/missing",
         "the requested working directory " + work_.path() + "/missing cannot be used (No such file or directory)"},
        {"Plain", work_.path() + "/a-file",
         "the requested working directory " + work_.path() + "/a-file cannot be used (not a directory)"},
        {"Misplaced", "",
         "Launching process failed, the working directory " + work_.path() +
             "/no-such-directory cannot be used: No such file or directory. Path=/bin/true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        LaunchRequest request;
        request.executable = c.executable;
        request.location = c.location;
        Received error = launch(request, CMD_ERROR_STRING);
        ASSERT_TRUE(error);
        EXPECT_EQ(textOf(error->info.error_string.messageId), "QMX002");
        EXPECT_TRUE(daemon_->waitForLog(c.logged));
    }
    // The program path is not blamed for the directory.
    EXPECT_EQ(daemon_->countLog("platform specific error is 2"), 0);
    // The same daemon and application accept a location that exists, so the refusals above come
    // from the directories and not from sending a location at all.
    LaunchRequest existing;
    existing.executable = "Plain";
    existing.location = work_.path();
    EXPECT_TRUE(launch(existing, CMD_PROCESS_LAUNCHED));
}

}  // namespace

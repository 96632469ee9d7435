// After 64 consecutive failures to take an agent's connection the daemon
// gives up its agent pipe: it closes and removes the pipe, closes the client
// listener, and the listener ends without a record of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "ko_e2e.h"

using namespace koe2e;

TEST(DaemonMasterPipeAbort, sixtyFourFailedAcceptsCloseAndRemoveThePipe) {
    Daemon daemon;
    ASSERT_TRUE(daemonAnswers(daemon));
    // No descriptor left for the daemon: every accept of the agent pipe
    // fails while a connection waits in its queue.
    rlimit none{3, 3};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    int waiting = connectToPipe(daemon, "komaster");
    ASSERT_GE(waiting, 0);
    EXPECT_TRUE(daemon.waitForLog("Connect to Agent Controller named pipe failed.  Server aborting."));
    const std::string pipe = daemon.pipeDirectory() + "/QDXAC/komaster";
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::filesystem::exists(pipe) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(pipe)) << "the agent pipe was left in place";
    ::close(waiting);
    // The listener is closed: clients are refused.
    deadline = std::chrono::steady_clock::now() + kWait;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        Client client(daemon);
        refused = !client.connected();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(daemon.countLog("Server failed to create a listener"), 0);
    EXPECT_TRUE(daemon.running());
}

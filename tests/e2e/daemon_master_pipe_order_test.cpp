// The master pipe keeps the order of one process's messages across its
// connections, and only that: a connection that has begun a message and
// stalls holds up the later connections of its own process until it is
// dropped, never those of another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

constexpr const char *kDropped = "Dropping a connection of the agent pipe that sent no complete message";

// The first bytes of a frame, never completed.
constexpr unsigned char kFrameStart[] = {0x81, 0x77, 0x88, 0x80, 0, 0, 0, 0, 0, 0};

// Connects to the master pipe from a process of its own, writes the start of
// a message, and waits to be killed. Its pid, or -1.
pid_t stallFromAnotherProcess(const Daemon &daemon) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = daemon.pipeDirectory() + "/QDXAC/komaster";
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls: the parent has threads.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) ::_exit(1);
        if (::write(fd, kFrameStart, sizeof(kFrameStart)) != static_cast<ssize_t>(sizeof(kFrameStart))) ::_exit(1);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    bool started = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return started ? child : -1;
}

}  // namespace

TEST(DaemonMasterPipeOrder, aStalledConnectionOfAnotherProcessDoesNotHoldUpAnAgent) {
    Daemon daemon;
    pid_t staller = stallFromAnotherProcess(daemon);
    ASSERT_GT(staller, 0);
    std::this_thread::sleep_for(100ms);  // its bytes have been read
    FakeAgent agent(daemon, "independent");
    ASSERT_TRUE(agent.registerWithDaemon());
    EXPECT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    EXPECT_EQ(0, daemon.countLog(kDropped)) << "the registration waited for the stalled connection";
    // The stalled one is still dropped after its time.
    EXPECT_TRUE(daemon.waitForLog(kDropped));
    ::kill(staller, SIGKILL);
    ::waitpid(staller, nullptr, 0);
}

TEST(DaemonMasterPipeOrder, aStalledConnectionHoldsUpItsOwnProcessUntilDropped) {
    Daemon daemon;
    int stalled = connectToPipe(daemon, "komaster");
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(::send(stalled, kFrameStart, sizeof(kFrameStart), MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(kFrameStart)));
    std::this_thread::sleep_for(100ms);
    FakeAgent agent(daemon, "ordered");
    ASSERT_TRUE(agent.registerWithDaemon());
    EXPECT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    EXPECT_EQ(1, daemon.countLog(kDropped)) << "the registration overtook the earlier connection";
    ::close(stalled);
}

// An agent's query sent right after its registration, each on a connection
// of its own, is handled after the registration and answered on the
// agent's pipe: also when the registration's bytes have just been taken
// off its connection and not yet been announced.
TEST(DaemonMasterPipeOrder, aQueryRightAfterTheRegistrationFindsTheAgent) {
    Daemon daemon;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        FakeAgent agent(daemon, "quick" + std::to_string(i));
        ASSERT_TRUE(agent.registerWithDaemon());
        ASSERT_TRUE(agent.send(propertyQuery(static_cast<uint32_t>(i + 1), "*", "*", agent.uuid())));
        auto list = agent.waitFor(CMD_PROPERTY_LIST);
        ASSERT_TRUE(list) << "the query overtook the registration";
        EXPECT_EQ(list->info.property_list.context, static_cast<uint32_t>(i + 1));
    }
}

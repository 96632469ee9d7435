// Nothing that waits holds up other clients: while PAM delays a failed
// authentication, while a registration waits for an agent pipe that never
// appears, and while a client does not read its replies, another client's
// query is answered before the attack's own wait is over.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

const std::string kPamLibraryDirectory = "/usr/lib/x86_64-linux-gnu";
const std::string kWrapper = kPamLibraryDirectory + "/libpam_wrapper.so";
const std::string kMatrix = kPamLibraryDirectory + "/pam_wrapper/pam_matrix.so";
const std::string kFailDelay = kPamLibraryDirectory + "/security/pam_faildelay.so";

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The large reply of a property query: 500 options of 4 KiB.
DaemonOptions withLargeProperties() {
    DaemonOptions options;
    std::string value(4096, 'v');
    for (int i = 0; i < 500; ++i)
        options.body += "<Option type=\"t\" name=\"n" + std::to_string(i) + "\" value=\"" + value + "\"/>";
    return options;
}

}  // namespace

// PAM waits about 3 s after a failure; the daemon answers others meanwhile.
TEST(DaemonRegistryLock, failedAuthenticationDelayDoesNotStallOtherClients) {
    for (const std::string &path : {kWrapper, kMatrix, kFailDelay})
        if (!exists(path)) GTEST_SKIP() << path << " is not installed";
    TempDir pam;
    const std::string services = pam.path() + "/services";
    makeDirectories(services);
    writeFile(pam.path() + "/passdb", "alice:Alice-pw-4711:kodelay\n");
    const std::string rules = "auth optional " + kFailDelay + " delay=3000000\n" + "auth required " + kMatrix +
                              " passdb=" + pam.path() + "/passdb\n" + "account required " + kMatrix +
                              " passdb=" + pam.path() + "/passdb\n";
    writeFile(services + "/kodelay", rules);
    writeFile(services + "/other", rules);
    DaemonOptions options;
    options.body += "<UserDefinition name=\"alice\" authenticationType=\"OS\"/>";
    options.environment = {"LD_PRELOAD=" + kWrapper, "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services,
                           "KO_PAM_SERVICE=kodelay"};
    Daemon daemon(options);

    Client observer(daemon);
    ASSERT_TRUE(observer.sync());
    Client attacker(daemon);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(attacker.send(authenticate("alice", "wrong-password")));
        std::this_thread::sleep_for(200ms);  // PAM is checking (and delaying) now
        ASSERT_TRUE(observer.sync());
        EXPECT_FALSE(attacker.waitFor(CMD_AUTHENTICATION_FAILED, Millis(0))) << "the query waited for PAM";
        EXPECT_TRUE(attacker.waitFor(CMD_AUTHENTICATION_FAILED));
    }
    // The right password still gets in.
    ASSERT_TRUE(attacker.send(authenticate("alice", "Alice-pw-4711")));
    EXPECT_TRUE(attacker.waitFor(CMD_AUTHENTICATION_SUCCESSFUL));
}

// Each registration waits 3 s for the pipe of a live process that never
// creates it; queries are answered while it waits, every time.
TEST(DaemonRegistryLock, registrationWaitingForAMissingPipeDoesNotStallOtherClients) {
    Daemon daemon;
    ChildProcess process;
    Client observer(daemon);
    ASSERT_TRUE(observer.sync());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        FakeAgent pipeless(daemon, "pipeless" + std::to_string(round), process.pid(), "t", /*createPipe=*/false);
        ASSERT_TRUE(pipeless.registerWithDaemon());
        ASSERT_TRUE(daemon.waitForLog("Incoming connection request from agent " + pipeless.name()));
        ASSERT_TRUE(observer.sync());
        EXPECT_EQ(daemon.countLog("Agent " + pipeless.uuid() + " in process " + std::to_string(process.pid()) +
                                  " did not open its pipe"),
                  0)
            << "the query waited for the registration";
        EXPECT_TRUE(daemon.waitForLog("Agent " + pipeless.uuid() + " in process", 2 * kWait));
    }
    // The agents are registered without their pipes.
    observer.send(processCommand(CMD_QUERY_AGENT_LIST, 3, process.pid()));
    auto list = observer.waitFor(CMD_AGENT_LIST, 3);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->info.agent_list.agentNames.count, 2u);
}

// A client that never reads: its replies wait in its queue while others are
// served; it is dropped once its queue has not moved for 5 s, or at once when
// its queue would pass the bound.
TEST(DaemonRegistryLock, clientThatNeverReadsWaitsInItsOwnQueue) {
    Daemon daemon(withLargeProperties());
    Client observer(daemon);
    ASSERT_TRUE(observer.sync());

    Client slow(daemon);
    int receiveBuffer = 4096;
    ::setsockopt(slow.nativeSocket(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    slow.pauseReading();
    std::vector<char> query = encode(propertyQuery(1, "*", "*", "").get());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(slow.sendBytes(query.data(), query.size()));
    ASSERT_TRUE(daemon.waitForLog("Processing command: tag=30"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(observer.sync());
    EXPECT_EQ(daemon.countLog("sending Message"), 0) << "the query waited for the slow client";
    EXPECT_TRUE(daemon.waitForLog("Error " + std::to_string(ETIMEDOUT) + " sending Message", 2 * kWait));
    EXPECT_TRUE(waitForEndOfStream(slow.nativeSocket()));

    // One that keeps asking without reading passes the queue's bound (16
    // MiB) and is dropped without the 5 s wait.
    Client greedy(daemon);
    ::setsockopt(greedy.nativeSocket(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    greedy.pauseReading();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(greedy.sendBytes(query.data(), query.size()));
    EXPECT_TRUE(daemon.waitForLog("Error " + std::to_string(ENOBUFS) + " sending Message"));
    EXPECT_TRUE(waitForEndOfStream(greedy.nativeSocket()));
    EXPECT_TRUE(observer.sync());
}

// A reply to an agent whose pipe the daemon does not keep goes over the
// pipe opened for it, and opening a busy pipe waits 3 s: that wait is not
// the other clients'.
TEST(DaemonRegistryLock, replyToAnAgentWhosePipeIsBusyDoesNotStallOtherClients) {
    Daemon daemon;
    ChildProcess process;
    FakeAgent agent(daemon, "busy", process.pid(), "t", /*createPipe=*/false);
    int pipe = listenOnPipe(daemon, agent.uuid());
    ASSERT_GE(pipe, 0);
    // Fill the pipe's queue: every further open finds the pipe busy.
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = daemon.pipeDirectory() + "/QDXAC/" + agent.uuid();
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(daemon.waitForLog("Agent " + agent.uuid() + " in process", 2 * kWait));

    Client observer(daemon);
    ASSERT_TRUE(observer.sync());
    ASSERT_TRUE(agent.send(propertyQuery(1, "*", "*", agent.uuid())));
    std::this_thread::sleep_for(300ms);  // the daemon is opening the agent's pipe now
    ASSERT_TRUE(observer.sync());
    EXPECT_EQ(daemon.countLog("Could not connect to agent " + agent.uuid()), 0) << "the query waited for the pipe";
    EXPECT_TRUE(daemon.waitForLog("Could not connect to agent " + agent.uuid(), 2 * kWait));
    for (int fd : fillers) ::close(fd);
    ::close(pipe);
}

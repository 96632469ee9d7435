// Peer monitoring between two real daemons on 127.0.0.1 and 127.0.0.2 (same
// port): a request crosses to the peer's client, and a peer that does not
// exist is reported back to the requesting agent.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

// True when the local host name resolves to a loopback address only, as
// the daemon's idea of "this machine's addresses" then excludes 127.0.0.2.
bool hostNameIsLoopback(std::string *why) {
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        *why = std::string("the local host name ") + name + " does not resolve";
        return false;
    }
    bool loopback = true;
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        auto *address = reinterpret_cast<sockaddr_in *>(a->ai_addr);
        const auto *octet = reinterpret_cast<const unsigned char *>(&address->sin_addr.s_addr);
        if (octet[0] != 127) loopback = false;
        if (octet[0] == 127 && (octet[1] != 0 || octet[2] != 0 || octet[3] != 1)) {
            *why = std::string("the local host name ") + name + " resolves to a peer address";
            loopback = false;
        }
    }
    ::freeaddrinfo(found);
    if (!loopback && why->empty()) *why = std::string("the local host name ") + name + " is not loopback";
    return loopback;
}

DaemonOptions on(const std::string &address, uint16_t port) {
    DaemonOptions options;
    options.listenAddress = address;
    options.port = port;
    return options;
}

}  // namespace

TEST(DaemonPeer, requestCrossesToThePeerDaemonsClient) {
    std::string why;
    if (!hostNameIsLoopback(&why)) GTEST_SKIP() << "peer monitoring needs distinct local addresses: " << why;
    uint16_t port = freePort({"127.0.0.1", "127.0.0.2"});
    Daemon a(on("127.0.0.1", port));
    Daemon b(on("127.0.0.2", port));

    ChildProcess requesterProcess, peerProcess;
    FakeAgent requester(a, "requester", requesterProcess.pid());
    FakeAgent peer(b, "peer", peerProcess.pid());
    ASSERT_TRUE(requester.registerWithDaemon());
    ASSERT_TRUE(peer.registerWithDaemon());
    ASSERT_TRUE(requester.waitFor(CMD_AGENT_CONFIGURATION));
    ASSERT_TRUE(peer.waitFor(CMD_AGENT_CONFIGURATION));

    Client clientOfB(b);
    clientOfB.send(agentCommand(CMD_ATTACH_TO_AGENT, 66, peerProcess.pid(), "peer"));
    ASSERT_TRUE(clientOfB.waitFor(CMD_AGENT_ACTIVE, 66));

    // By process id and name.
    ASSERT_TRUE(requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 1, requesterProcess.pid(), "requester",
                                           peerProcess.pid(), "peer", octets("127.0.0.2"))));
    auto forward = clientOfB.waitFor(CMD_PEER_MONITOR_FORWARD);
    ASSERT_TRUE(forward);
    const KOCmdPeerMonitor &f = forward->info.peer_monitor;
    EXPECT_EQ(f.context, 66u);
    EXPECT_EQ(f.processId, requesterProcess.pid());
    EXPECT_EQ(textOf(f.agentName), "requester");
    EXPECT_EQ(textOf(f.sourceAddress), octets("127.0.0.2"));
    EXPECT_EQ(f.peerProcessId, peerProcess.pid());
    EXPECT_EQ(textOf(f.peerAgent), "peer");
    EXPECT_EQ(f.peerAddress.length, 4u);  // the asking daemon's address
    EXPECT_EQ(static_cast<unsigned char>(textOf(f.peerAddress)[0]), 127);

    // By agent UUID (peer process id 0).
    ASSERT_TRUE(requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 2, requesterProcess.pid(), "requester", 0,
                                           peer.uuid(), octets("127.0.0.2"))));
    forward = clientOfB.waitFor(CMD_PEER_MONITOR_FORWARD);
    ASSERT_TRUE(forward);
    EXPECT_EQ(textOf(forward->info.peer_monitor.peerAgent), "peer");
    EXPECT_EQ(forward->info.peer_monitor.peerProcessId, peerProcess.pid());

    // A peer agent the other daemon does not have: B answers unreachable,
    // A passes it to the requester.
    ASSERT_TRUE(requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 3, requesterProcess.pid(), "requester",
                                           peerProcess.pid(), "absent", octets("127.0.0.2"))));
    auto unreachable = requester.waitFor(CMD_PEER_UNREACHABLE);
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(textOf(unreachable->info.peer_monitor.peerAgent), "absent");

    // A peer agent that exists but has no client: unreachable as well.
    FakeAgent idle(b, "idle", peerProcess.pid());
    ASSERT_TRUE(idle.registerWithDaemon());
    ASSERT_TRUE(idle.waitFor(CMD_AGENT_CONFIGURATION));
    ASSERT_TRUE(requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 4, requesterProcess.pid(), "requester",
                                           peerProcess.pid(), "idle", octets("127.0.0.2"))));
    unreachable = requester.waitFor(CMD_PEER_UNREACHABLE);
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(textOf(unreachable->info.peer_monitor.peerAgent), "idle");
    EXPECT_TRUE(b.waitForLog("Local agent idle on pid " + std::to_string(peerProcess.pid()) +
                             " is not attached and monitored"));
    EXPECT_FALSE(clientOfB.waitFor(CMD_PEER_MONITOR_FORWARD, 0ms));
    EXPECT_TRUE(daemonAnswers(a));
    EXPECT_TRUE(daemonAnswers(b));
}

TEST(DaemonPeer, peerThatDoesNotExistIsReportedToTheRequester) {
    std::string why;
    if (!hostNameIsLoopback(&why)) GTEST_SKIP() << "peer monitoring needs distinct local addresses: " << why;
    Daemon a(on("127.0.0.1", freePort({"127.0.0.1", "127.0.0.3"})));
    ChildProcess process;
    FakeAgent requester(a, "requester", process.pid());
    ASSERT_TRUE(requester.registerWithDaemon());
    ASSERT_TRUE(requester.waitFor(CMD_AGENT_CONFIGURATION));

    // Nothing listens on 127.0.0.3.
    ASSERT_TRUE(requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 4, process.pid(), "requester", 1234,
                                           "peer", octets("127.0.0.3"))));
    auto unreachable = requester.waitFor(CMD_PEER_UNREACHABLE);
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->info.peer_monitor.context, 4u);
    EXPECT_EQ(textOf(unreachable->info.peer_monitor.sourceAddress), octets("127.0.0.3"));
    EXPECT_TRUE(a.waitForLog("Cannot connect to remote QMX 127.0.0.3 informing agent requester"));

    // A local peer agent that does not exist.
    ASSERT_TRUE(requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 5, process.pid(), "requester", process.pid(),
                                           "missing", octets("127.0.0.1"))));
    unreachable = requester.waitFor(CMD_PEER_UNREACHABLE);
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->info.peer_monitor.context, 5u);
    EXPECT_TRUE(a.waitForLog("Cannot connect to local agent missing on pid " + std::to_string(process.pid())));
}

// A peer address that drops connection attempts (here a listener whose
// queue is full) is given up after a bounded time, and the daemon serves
// others meanwhile.
TEST(DaemonPeer, peerThatNeverAnswersIsGivenUpWithoutStallingTheDaemon) {
    std::string why;
    if (!hostNameIsLoopback(&why)) GTEST_SKIP() << "peer monitoring needs distinct local addresses: " << why;
    uint16_t port = freePort({"127.0.0.1", "127.0.0.4"});
    Daemon a(on("127.0.0.1", port));
    SilentListener silent("127.0.0.4", port);
    ASSERT_EQ(silent.port(), port);

    ChildProcess process;
    FakeAgent requester(a, "requester", process.pid());
    ASSERT_TRUE(requester.registerWithDaemon());
    ASSERT_TRUE(requester.waitFor(CMD_AGENT_CONFIGURATION));
    ASSERT_TRUE(requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 6, process.pid(), "requester", 1, "peer",
                                           octets("127.0.0.4"))));
    auto unreachable = requester.waitFor(CMD_PEER_UNREACHABLE, 3 * kWait);
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->info.peer_monitor.context, 6u);
    EXPECT_TRUE(daemonAnswers(a));
    EXPECT_TRUE(a.waitForLog("Cannot connect to remote QMX 127.0.0.4"));
}

// A peer monitor request is an agent's: from a client it is logged and
// dropped, and the daemon connects nowhere. From an agent the connect to a
// peer that never answers runs without the registry lock: another client is
// answered before the requester learns that the peer is unreachable.
TEST(DaemonPeer, onlyAgentsMayRequestPeersAndTheConnectDoesNotStallOthers) {
    std::string why;
    if (!hostNameIsLoopback(&why)) GTEST_SKIP() << "peer monitoring needs distinct local addresses: " << why;
    uint16_t port = freePort({"127.0.0.1", "127.0.0.5"});
    Daemon a(on("127.0.0.1", port));
    SilentListener silent("127.0.0.5", port);
    ASSERT_EQ(silent.port(), port);

    ChildProcess process;
    FakeAgent requester(a, "requester", process.pid());
    ASSERT_TRUE(requester.registerWithDaemon());
    ASSERT_TRUE(requester.waitFor(CMD_AGENT_CONFIGURATION));

    Client hostile(a);
    ASSERT_TRUE(hostile.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 7, process.pid(), "requester", 1, "peer",
                                         octets("127.0.0.5"))));
    ASSERT_TRUE(hostile.sync());
    EXPECT_TRUE(a.waitForLog("Ignoring a peer monitor request from client"));
    EXPECT_EQ(a.countLog("Cannot connect to remote QMX"), 0);
    EXPECT_FALSE(requester.waitFor(CMD_PEER_UNREACHABLE, Millis(0)));
    EXPECT_FALSE(hostile.waitFor(CMD_PEER_UNREACHABLE, Millis(0)));

    Client observer(a);
    ASSERT_TRUE(observer.sync());
    ASSERT_TRUE(requester.send(peerCommand(CMD_PEER_MONITOR_REQUEST, 8, process.pid(), "requester", 1, "peer",
                                           octets("127.0.0.5"))));
    std::this_thread::sleep_for(200ms);  // the daemon is connecting now
    ASSERT_TRUE(observer.sync());
    EXPECT_FALSE(requester.waitFor(CMD_PEER_UNREACHABLE, Millis(0))) << "the query waited for the connect";
    auto unreachable = requester.waitFor(CMD_PEER_UNREACHABLE, 3 * kWait);
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->info.peer_monitor.context, 8u);
}

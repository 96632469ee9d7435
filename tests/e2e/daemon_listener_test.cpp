// The client listener: the host access list, the secure-server redirect,
// and what happens to a client's agents when it disconnects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ko_e2e.h"

using namespace koe2e;

TEST(DaemonListener, refusedHostIsClosedWithoutAnyMessage) {
    DaemonOptions options;
    options.body = "<Hosts configuration=\"default\"><Deny host=\"127.0.0.1\"/><Allow host=\"ALL\"/></Hosts>";
    Daemon daemon(options);

    Client refused(daemon.port(), "127.0.0.1");
    // Connecting succeeds even for a refused host, because the kernel completes the handshake
    // before the daemon sees the peer's address. The refusal shows only as the close that follows.
    ASSERT_TRUE(refused.connected());
    refused.send(contextCommand(CMD_QUERY_PROCESS_LIST, 1));
    EXPECT_TRUE(refused.waitClosed());
    // Counted after the close, when nothing more can arrive, so zero means that the request got no
    // answer at all.
    EXPECT_EQ(refused.inbox().count(), 0u);
    EXPECT_TRUE(daemon.waitForLog(" Connection refused on socket"));
    EXPECT_TRUE(daemon.waitForLog("from host 127.0.0.1"));

    // Another loopback address is allowed by the second rule.
    Client allowed(daemon.port(), "127.0.0.1", "127.0.0.3");
    EXPECT_TRUE(allowed.sync());
}

TEST(DaemonListener, secureServerTurnsEveryPlainClientAwayWithItsMode) {
    struct Case {
        const char *acl;
        const char *clientAuthenticate;
        // The expected mode depends on both flags: 1 for the access list alone, 2 for both, 3 for
        // client authentication alone and 0 for neither. Even mode 0 turns the client away, since
        // the secured port is set in each case.
        uint32_t mode;
    } cases[] = {{"TRUE", "FALSE", 1}, {"TRUE", "TRUE", 2}, {"FALSE", "TRUE", 3}, {"FALSE", "FALSE", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("aclEnabled=") + c.acl + " clientAuthenticate=" + c.clientAuthenticate);
        DaemonOptions options;
        // This port only has to come back in the daemon's message; the test never connects to it.
        options.rootAttributes = " securedPort=\"23999\"";
        options.body += std::string("<Security provider=\"a.b.Prov\" keystoreManager=\"a.b.Mgr\" keystore=\"ks\" "
                                    "keystorePassword=\"secret\" aclEnabled=\"") +
                        c.acl + "\" clientAuthenticate=\"" + c.clientAuthenticate + "\"/>";
        Daemon daemon(options);
        Client client(daemon);
        auto required = client.waitFor(CMD_SECURITY_REQUIRED);
        ASSERT_TRUE(required);
        EXPECT_EQ(required->info.security_required.mode, c.mode);
        EXPECT_EQ(required->info.security_required.securePort, 23999u);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.inbox().count(), 1u);
        EXPECT_EQ(client.inbox().tags().size(), 1u);
        EXPECT_TRUE(daemon.waitForLog("Client informed of security requirements."));
        // The keystore password is never written to the log.
        EXPECT_EQ(daemon.serviceLog().find("secret"), std::string::npos);
    }
}

TEST(DaemonListener, clientDisconnectDetachesItsAgentsOnce) {
    Daemon daemon;
    FakeAgent agent(daemon, "probe");
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    {
        // The inner scope is the disconnect: the client's destructor ends the connection, and the
        // detach expected below follows from that alone.
        Client client(daemon);
        client.send(agentCommand(CMD_ATTACH_TO_AGENT, 7, agent.processId(), "probe"));
        // Without this wait the client could be gone before the attach took effect, and there
        // would be nothing to detach.
        ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 7));
    }
    auto detach = agent.waitFor(CMD_DETACH_FROM_AGENT);
    ASSERT_TRUE(detach);
    // The context is 0, not the 7 of the attach, because no client request stands behind this
    // detach.
    EXPECT_EQ(detach->info.detach.context, 0u);
    EXPECT_EQ(detach->info.detach.processId, agent.processId());
    EXPECT_EQ(textOf(detach->info.detach.agentName), "probe");

    // The agent is free again: another client attaches without "QMX008".
    Client second(daemon);
    // The state is asked for before attaching again, so a leftover attachment shows up here and
    // not only as a failed attach.
    second.send(agentCommand(CMD_QUERY_AGENT_STATE, 3, agent.processId(), "probe"));
    EXPECT_TRUE(second.waitFor(CMD_AGENT_DETACHED, 3));
    second.send(agentCommand(CMD_ATTACH_TO_AGENT, 8, agent.processId(), "probe"));
    EXPECT_TRUE(second.waitFor(CMD_AGENT_ACTIVE, 8));
    ASSERT_TRUE(second.sync());
    // The exact list rules out a second detach, and it shows that neither attach put a command of
    // its own on the agent's pipe. The sync before it makes sure the second attach has been
    // handled by then.
    EXPECT_EQ(agent.inbox().tags(),
              (std::vector<uint32_t>{CMD_AGENT_CONFIGURATION, CMD_DETACH_FROM_AGENT}));
}

TEST(DaemonListener, clientDisconnectStopsMonitoringBeforeDetaching) {
    Daemon daemon;
    FakeAgent agent(daemon, "monitored");
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));

    // The client's data socket, which the daemon's flusher connects to.
    int data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the initialisation, so bind picks a free one and getsockname reads
    // it back into the same structure.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(at);
    ASSERT_EQ(::bind(data, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
    // The socket must be listening before monitoring starts. The test never accepts: a connection
    // completes in the listen queue, which is enough for the daemon's side.
    ASSERT_EQ(::listen(data, 1), 0);
    ASSERT_EQ(::getsockname(data, reinterpret_cast<sockaddr *>(&at), &length), 0);
    {
        Client client(daemon);
        client.send(agentCommand(CMD_ATTACH_TO_AGENT, 7, agent.processId(), "monitored"));
        ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 7));
        MessagePtr start = newMessage();
        Command *command = addCommand(start.get(), CMD_START_MONITOR_REMOTE);
        command->info.start_monitor_remote.context = 8;
        command->info.start_monitor_remote.processId = agent.processId();
        setText(&command->info.start_monitor_remote.agentName, "monitored");
        // sin_port is in network byte order, while the command field takes the plain number, hence
        // the conversion.
        command->info.start_monitor_remote.port = ntohs(at.sin_port);
        client.send(start);
        // Seeing the start command reach the agent proves that monitoring is under way before the
        // client goes away; otherwise no stop would be due.
        auto local = agent.waitFor(CMD_START_MONITOR_LOCAL);
        ASSERT_TRUE(local);
        // rfind with position 0 is a prefix test: only the beginning of the buffer name is fixed,
        // and the rest is left open.
        EXPECT_EQ(textOf(local->info.start_monitor_local.bufferName).rfind("kobuffer", 0), 0u);
        ASSERT_TRUE(client.sync());
    }
    // These waits each look for one tag and do not settle which came first; the tag list compared
    // below does.
    auto stop = agent.waitFor(CMD_STOP_MONITOR);
    auto detach = agent.waitFor(CMD_DETACH_FROM_AGENT);
    ASSERT_TRUE(stop && detach);
    // As with a detach on disconnect, the context is 0 and not the 8 of the start request.
    EXPECT_EQ(stop->info.stop_monitor.context, 0u);
    EXPECT_EQ(textOf(stop->info.stop_monitor.agentName), "monitored");
    EXPECT_EQ(agent.inbox().tags(), (std::vector<uint32_t>{CMD_AGENT_CONFIGURATION, CMD_START_MONITOR_LOCAL,
                                                           CMD_STOP_MONITOR, CMD_DETACH_FROM_AGENT}));
    EXPECT_TRUE(daemon.waitForLog("Stopping logging due to client disconnect"));
    ::close(data);
}

// What an agent sends the daemon besides its registration: its own
// messages, log entries, peer monitor requests, and the deregistration.
#include <unistd.h>

#include "binding_fixture.h"

namespace kotest {
namespace {

using namespace std::chrono_literals;

// The fixture adds nothing to BindingTest; a type of its own gives these tests their own suite
// name.
class BindingMessages : public BindingTest {};

TEST_F(BindingMessages, MessagesLogEntriesAndPeerRequestsReachTheDaemonInCallOrder) {
    FakeDaemon daemon;
    Agent agent("talkAgent", "Profiler");
    // Takes the registration out of the daemon's queue, so the next message read below is the
    // first one sent here. It also has to come before the sends, which fail while no daemon has
    // accepted the agent.
    ASSERT_NE(acceptRegistration(daemon), nullptr);

    // The text is 21 characters, followed by a NUL and an x, which makes 23. The explicit length
    // carries the bytes behind the NUL, so a sender that stopped at the NUL would fail the
    // comparison below.
    MessagePtr custom = customMessage("talkAgent", std::string("KO_OPT_HEAP_DUMP_DONE\0x", 23), 9);
    ASSERT_EQ(kobind_sendMessage(agent.handle, custom.get()), 0);
    kobind_logMessage(agent.handle, 3, "0", "Profiler unable to establish connection");
    // Null id and text are allowed and must arrive as empty strings, which the second LogCase
    // checks.
    kobind_logMessage(agent.handle, 0, nullptr, nullptr);
    // The address is four raw bytes rather than dotted text and has no terminator, so the check
    // below compares it by explicit length.
    const unsigned char address[4] = {10, 1, 2, 3};
    KOBindPeerAddress peer{4, address};
    kobind_requestPeerMonitor(agent.handle, &peer, 4242, ko_createKOSTRING2("peerAgent"), 0);
    kobind_requestPeerMonitor2(agent.handle, &peer, ko_createKOSTRING2("0b1c-uuid"), 0);

    MessagePtr m = daemon.next();
    Command *c = firstCommand(m);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->tag, static_cast<uint32_t>(CMD_CUSTOM));
    EXPECT_EQ(c->info.custom.context, 9u);
    EXPECT_EQ(text(c->info.custom.data), std::string("KO_OPT_HEAP_DUMP_DONE\0x", 23));

    struct LogCase {
        uint32_t severity;
        const char *id;
        const char *message;
    };
    // The cases are listed in call order, since next() hands out messages oldest first.
    for (const LogCase &expected : {LogCase{3, "0", "Profiler unable to establish connection"}, LogCase{0, "", ""}}) {
        m = daemon.next();
        c = firstCommand(m);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->tag, static_cast<uint32_t>(CMD_ERROR_STRING));
        const KOCmdErrorString &e = c->info.error_string;
        EXPECT_EQ(e.context, 0u);
        EXPECT_EQ(e.processId, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(text(e.agentName), "talkAgent");
        EXPECT_EQ(e.severity, expected.severity);
        EXPECT_EQ(text(e.messageId), expected.id);
        EXPECT_EQ(text(e.message), expected.message);
    }

    struct PeerCase {
        uint32_t peerProcessId;
        const char *peerAgent;
    };
    // Both request forms arrive as the same command. The second names its peer by UUID alone, so
    // the UUID travels in peerAgent and the process id is 0.
    for (const PeerCase &expected : {PeerCase{4242, "peerAgent"}, PeerCase{0, "0b1c-uuid"}}) {
        m = daemon.next();
        c = firstCommand(m);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->tag, static_cast<uint32_t>(CMD_PEER_MONITOR_REQUEST));
        const KOCmdPeerMonitor &p = c->info.peer_monitor;
        EXPECT_EQ(p.processId, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(text(p.agentName), "talkAgent");
        EXPECT_EQ(p.peerProcessId, expected.peerProcessId);
        EXPECT_EQ(text(p.peerAgent), expected.peerAgent);
        EXPECT_EQ(text(p.peerAddress), std::string(reinterpret_cast<const char *>(address), 4));
    }
}

TEST_F(BindingMessages, NothingIsSentBeforeADaemonAcceptedTheAgent) {
    Agent agent("quietAgent", "Profiler");
    MessagePtr custom = customMessage("quietAgent", "lost");
    // No FakeDaemon exists in this test, so the agent cannot have been accepted. The message still
    // belongs to custom after the failed call, as it does after a successful one.
    EXPECT_EQ(kobind_sendMessage(agent.handle, custom.get()), -1);
    kobind_logMessage(agent.handle, 2, "id", "nobody listens");
    kobind_requestPeerMonitor(agent.handle, nullptr, 1, ko_createKOSTRING2("p"), 0);  // released anyway
}

TEST_F(BindingMessages, DeregistrationSendsAgentInactiveAndRemovesThePipe) {
    FakeDaemon daemon;
    // Allocated on the heap so that the destructor, and with it the deregistration, can run in the
    // middle of the test. The handle and UUID are copied out first because they are needed after
    // the delete.
    auto *agent = new Agent("leavingAgent", "Profiler");
    KOBindHandle *handle = agent->handle;
    std::string uuid = agent->uuid();
    kobind_startListener(handle, 0);
    ASSERT_NE(acceptRegistration(daemon), nullptr);  // the daemon keeps the agent's pipe open
    // The agent takes in the configuration on its own time, so the state is polled. Deregistering
    // too early could find no accepted daemon and send no CMD_AGENT_INACTIVE.
    ASSERT_TRUE(eventually([&] { return kobind_isRegistered(handle) == 1; }));

    delete agent;  // kobind_deregister
    MessagePtr m = daemon.next();
    Command *c = firstCommand(m);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->tag, static_cast<uint32_t>(CMD_AGENT_INACTIVE));
    const KOCmdAgentInfo &i = c->info.agent_inactive;
    EXPECT_EQ(i.context, 0u);
    EXPECT_EQ(i.processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(text(i.processUUID), kobind_getProcessUUID(handle));
    EXPECT_EQ(text(i.agentName), "leavingAgent");
    EXPECT_EQ(text(i.agentUUID), uuid);
    EXPECT_EQ(text(i.agentType), "Profiler");

    EXPECT_FALSE(std::filesystem::exists(pipeFile(uuid)));
    EXPECT_EQ(ko_openNamedPipe(uuid.c_str()), KO_INVALID_PIPE);
    EXPECT_EQ(kobind_isRegistered(handle), 0);
    EXPECT_EQ(kobind_getConfiguration(handle), nullptr);
    // The identity stays readable, and a second deregistration does nothing.
    EXPECT_STREQ(kobind_getAgentUUID(handle), uuid.c_str());
    kobind_deregister(handle);
    MessagePtr custom = customMessage("leavingAgent", "too late");
    EXPECT_EQ(kobind_sendMessage(handle, custom.get()), -1);
    // The queue is empty by now, so a message from the second deregistration or the late send
    // would show up here. The short timeout replaces the default of 10 seconds, because the
    // expected result is that nothing comes.
    EXPECT_EQ(daemon.next(300ms), nullptr);
}

TEST_F(BindingMessages, AnAgentCanDeregisterFromItsOwnHandler) {
    FakeDaemon daemon;
    // A bare handle instead of an Agent, because the handler itself does the deregistration.
    KOBindHandle *handle = kobind_register("selfAgent", "Profiler", &Recorder::handler, 0);
    std::atomic<bool> done{false};
    Recorder::instance().onCommand([&](const Seen &s) {
        if (s.tag == CMD_CUSTOM && s.data == "KILLED") {
            // This runs on the listener thread, so kobind_deregister would hang here if it waited
            // for that thread to end.
            kobind_deregister(handle);
            done = true;
        }
    });
    kobind_startListener(handle, 0);
    ASSERT_NE(acceptRegistration(daemon), nullptr);
    MessagePtr killed = customMessage("selfAgent", "KILLED");
    ASSERT_TRUE(daemon.sendToAgent(killed.get()));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    MessagePtr m = daemon.next();
    ASSERT_NE(firstCommand(m), nullptr);
    EXPECT_EQ(firstCommand(m)->tag, static_cast<uint32_t>(CMD_AGENT_INACTIVE));
    // The file's removal is polled, so it need not be complete when kobind_deregister returns
    // inside the handler. The UUID is still read through the handle after deregistration.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(pipeFile(text(handle->agentUUID))); }));
}

TEST_F(BindingMessages, DeregistrationWithoutADaemonSendsNothingAndCleansUp) {
    auto *agent = new Agent("loneAgent", "Profiler");
    std::string uuid = agent->uuid();
    // The pipe exists as soon as the agent registers, before any daemon answers, so deregistration
    // has to remove it even when no daemon was ever there.
    EXPECT_TRUE(std::filesystem::exists(pipeFile(uuid)));
    delete agent;
    EXPECT_FALSE(std::filesystem::exists(pipeFile(uuid)));
}

}  // namespace
}  // namespace kotest

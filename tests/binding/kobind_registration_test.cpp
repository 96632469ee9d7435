// kobind registration: what the daemon receives, the configuration it
// answers with, agents started before the daemon, and standalone agents.
#include <unistd.h>

#include <fstream>

#include "binding_fixture.h"

namespace kotest {
namespace {

using namespace std::chrono_literals;

class BindingRegistration : public BindingTest {};

TEST_F(BindingRegistration, RegistrationCarriesTheAgentIdentityAndItsPipeExists) {
    FakeDaemon daemon;
    // Asserted first so that a daemon that could not start fails here, and not later as a missing
    // message.
    ASSERT_TRUE(daemon.serving());
    Agent first("profilerAgent", "Profiler");
    Agent second("logAgent", "Logging");

    // The loop depends on messages arriving in the order the agents were created: profilerAgent
    // first, then logAgent.
    for (Agent *agent : {&first, &second}) {
        MessagePtr m = daemon.next();
        Command *c = firstCommand(m);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(m->commandCount, 1u);
        ASSERT_EQ(c->tag, static_cast<uint32_t>(CMD_REGISTER_AGENT));
        const KOCmdRegisterAgent &r = c->info.register_agent;
        EXPECT_EQ(r.context, 0u);
        EXPECT_EQ(r.processId, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(r.processId, kobind_getProcessId());
        EXPECT_EQ(text(r.processUUID), kobind_getProcessUUID(agent->handle));
        EXPECT_EQ(text(r.agentName), text(agent->handle->agentName));
        EXPECT_EQ(text(r.agentUUID), agent->uuid());
        EXPECT_EQ(text(r.agentType), text(agent->handle->agentType));
        // The pipe was made before the registration went out: the daemon can
        // open it at once.
        EXPECT_TRUE(std::filesystem::exists(pipeFile(agent->uuid())));
        // Opening shows that the pipe is usable, not merely that a file has its name; it is closed
        // again before the second agent's turn.
        EXPECT_TRUE(daemon.openAgent(agent->uuid()));
        daemon.closeAgent();
    }
    // The text form of a UUID has 32 hex digits and 4 hyphens, hence 36.
    EXPECT_EQ(first.uuid().size(), 36u);
    EXPECT_NE(first.uuid(), second.uuid());
    EXPECT_STREQ(kobind_getAgentUUID(first.handle), first.uuid().c_str());
    // One process, one process UUID.
    EXPECT_EQ(text(first.handle->processUUID), text(second.handle->processUUID));
    EXPECT_EQ(text(first.handle->agentName), "profilerAgent");
    EXPECT_EQ(text(second.handle->agentType), "Logging");
}

TEST_F(BindingRegistration, ConfigurationIsKeptQueryableAndAnnouncedAsControllerAvailable) {
    FakeDaemon daemon;
    Agent agent("cfgAgent", "Profiler");
    Recorder::instance().reset(agent.handle);
    // Until the daemon answers, the node id is an empty string and the configuration a null list.
    // EXPECT_STREQ tells null from "", so a null node id would fail here.
    EXPECT_STREQ(kobind_getNodeId(agent.handle), "");
    EXPECT_EQ(kobind_getConfiguration(agent.handle), nullptr);

    const std::vector<std::vector<std::string>> entries = {
        {"libraryName", "jtracerExtension", "/opt/ext/libext.so"},
        {"option", "FILTERS", "true"},
        {"option", "empty", ""},
    };
    MessagePtr registration = acceptRegistration(daemon, "5f0c2a8e-node", entries);
    ASSERT_NE(registration, nullptr);
    // Kept before the listener runs: an agent may read it during start-up.
    ASSERT_TRUE(eventually([&] { return kobind_getConfiguration(agent.handle) != nullptr; }));
    // With 0 the call returns, which leaves the test thread free to wait for the event.
    kobind_startListener(agent.handle, 0);
    ASSERT_TRUE(Recorder::instance().waitForTag(CMD_CONTROLLER_AVAILABLE));

    std::vector<std::vector<std::string>> got;
    for (KOBindConfigEntry *e = kobind_getConfiguration(agent.handle); e != nullptr; e = e->next) {
        got.push_back({text(e->type), text(e->name), text(e->value)});
        EXPECT_NE(e->value.data, nullptr);  // usable as text, also when empty
    }
    // Comparing the whole vectors checks the number and order of the entries as well as their
    // text.
    EXPECT_EQ(got, entries);
    EXPECT_STREQ(kobind_getNodeId(agent.handle), "5f0c2a8e-node");
    EXPECT_EQ(kobind_isRegistered(agent.handle), 1);

    std::vector<Seen> seen = Recorder::instance().seen();
    // The daemon was up before the agent, so no unavailable event comes before the available one.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].agentName, "cfgAgent");
    EXPECT_EQ(seen[0].configurationEntries, entries.size());  // visible to the handler
    // The handler runs on a thread other than the one that registered the agent, so state that
    // both use needs locking.
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
}

// The listener starts before the answer arrives, the reverse of the previous test. As the list
// stays null, only the event and the node id show that the daemon has answered.
TEST_F(BindingRegistration, AnEmptyConfigurationGivesNoEntriesButStillAnnounces) {
    FakeDaemon daemon;
    Agent agent("bareAgent", "Profiler");
    kobind_startListener(agent.handle, 0);
    ASSERT_NE(acceptRegistration(daemon, "node-2", {}), nullptr);
    ASSERT_TRUE(Recorder::instance().waitForTag(CMD_CONTROLLER_AVAILABLE));
    EXPECT_EQ(kobind_getConfiguration(agent.handle), nullptr);
    EXPECT_STREQ(kobind_getNodeId(agent.handle), "node-2");
}

TEST_F(BindingRegistration, AgentStartedBeforeTheDaemonRegistersWhenItAppears) {
    Agent agent("earlyAgent", "Profiler");
    kobind_startListener(agent.handle, 0);
    ASSERT_TRUE(Recorder::instance().waitForTag(CMD_CONTROLLER_UNAVAILABLE));
    EXPECT_EQ(kobind_isRegistered(agent.handle), 0);
    // The agent can already be reached on its pipe.
    EXPECT_TRUE(std::filesystem::exists(pipeFile(agent.uuid())));
    std::this_thread::sleep_for(1500ms);  // a few retries go unanswered

    FakeDaemon daemon;
    // The test does not register again; the message comes from the agent's own retries.
    ASSERT_NE(acceptRegistration(daemon), nullptr);
    ASSERT_TRUE(Recorder::instance().waitForTag(CMD_CONTROLLER_AVAILABLE));
    EXPECT_EQ(kobind_isRegistered(agent.handle), 1);
    // Unavailability is told once per series of failed attempts.
    EXPECT_EQ(Recorder::instance().count(CMD_CONTROLLER_UNAVAILABLE), 1u);
    std::vector<Seen> seen = Recorder::instance().seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].tag, static_cast<uint32_t>(CMD_CONTROLLER_UNAVAILABLE));
    EXPECT_EQ(seen[0].agentName, "earlyAgent");
    EXPECT_EQ(seen[1].tag, static_cast<uint32_t>(CMD_CONTROLLER_AVAILABLE));
    // Exactly one registration reached the daemon.
    EXPECT_EQ(daemon.next(300ms), nullptr);
}

// The expected counts follow the daemon's life: unavailable 1 with no daemon yet, available 1
// after the first answer, unavailable 2 when that daemon ends, available 2 after its successor
// answers.
TEST_F(BindingRegistration, ADaemonThatGoesAwayIsReportedAndTheAgentRegistersWithItsSuccessor) {
    Agent agent("steadyAgent", "Profiler");
    kobind_startListener(agent.handle, 0);
    {
        FakeDaemon daemon;
        // The agent was registered before this daemon came up; wait for the retry.
        ASSERT_NE(acceptRegistration(daemon), nullptr);
        ASSERT_TRUE(eventually([&] { return Recorder::instance().count(CMD_CONTROLLER_AVAILABLE) == 1; }));
    }  // the daemon ends: its pipe and the agent's connection close
    ASSERT_TRUE(eventually([&] { return Recorder::instance().count(CMD_CONTROLLER_UNAVAILABLE) == 2; }));
    // Read without waiting, so the registered state must be cleared by the time the handler's
    // event can be seen.
    EXPECT_EQ(kobind_isRegistered(agent.handle), 0);

    FakeDaemon successor;
    MessagePtr again = acceptRegistration(successor, "node-b");
    ASSERT_NE(again, nullptr);
    // The agent keeps its UUID across daemons, and with it the name of its pipe.
    EXPECT_EQ(text(firstCommand(again)->info.register_agent.agentUUID), agent.uuid());
    ASSERT_TRUE(eventually([&] { return Recorder::instance().count(CMD_CONTROLLER_AVAILABLE) == 2; }));
    EXPECT_STREQ(kobind_getNodeId(agent.handle), "node-b");
}

TEST_F(BindingRegistration, AnAgentWhosePipeCannotBeMadeStaysUnregisteredAndRecovers) {
    // A plain file where the pipe directory belongs: no pipe can be created.
    std::filesystem::path blocker = dir_ / "QDXAC";
    { std::ofstream(blocker) << "x"; }
    // Registration happens while a file blocks the directory. The test never registers again, so
    // the pipe found at the end can only come from a later attempt inside the binding.
    Agent agent("stuckAgent", "Profiler");
    kobind_startListener(agent.handle, 0);
    ASSERT_TRUE(Recorder::instance().waitForTag(CMD_CONTROLLER_UNAVAILABLE));
    EXPECT_EQ(kobind_isRegistered(agent.handle), 0);

    // Once pipes can be made again the agent gets its pipe and registers.
    std::filesystem::remove(blocker);
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.serving());
    ASSERT_NE(acceptRegistration(daemon), nullptr);
    ASSERT_TRUE(Recorder::instance().waitForTag(CMD_CONTROLLER_AVAILABLE));
    EXPECT_TRUE(std::filesystem::exists(pipeFile(agent.uuid())));
}

class BindingStandalone : public BindingTest {};

TEST_F(BindingStandalone, CallsDoNothingHarmfulAndSendNothing) {
    // A daemon runs on purpose: if the standalone agent sent something, there would be somebody to
    // receive it.
    FakeDaemon daemon;
    unsigned char block[32] = {};
    kobind_init(block);
    // The last argument, 1, makes the agent standalone; it still gets a UUID and its name, but no
    // pipe.
    KOBindHandle *handle = kobind_register("soloAgent", "Profiler", &Recorder::handler, 1);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(text(handle->agentUUID).size(), 36u);
    EXPECT_EQ(text(handle->agentName), "soloAgent");
    EXPECT_FALSE(std::filesystem::exists(pipeFile(text(handle->agentUUID))));

    kobind_startListener(handle, 1);  // returns: nobody would ever release it
    kobind_releaseWait();
    kobind_logMessage(handle, 3, "XPRF5000E", "a log entry");
    MessagePtr custom = customMessage("soloAgent", "hello");
    EXPECT_EQ(kobind_sendMessage(handle, custom.get()), -1);
    // The address bytes contain zeros, so their length, 4, has to be given explicitly.
    KOBindPeerAddress address{4, reinterpret_cast<const unsigned char *>("\x7f\x00\x00\x01")};
    kobind_requestPeerMonitor(handle, &address, 42, ko_createKOSTRING2("peer"), 0);
    kobind_standaloneDone();
    EXPECT_EQ(kobind_getConfiguration(handle), nullptr);
    EXPECT_STREQ(kobind_getNodeId(handle), "");
    EXPECT_EQ(kobind_isRegistered(handle), 0);
    kobind_deregister(handle);
    // The second call passes a handle that is already deregistered and must simply return.
    kobind_deregister(handle);

    // The first thing the daemon hears is the next, non-standalone agent.
    Agent other("otherAgent", "Profiler");
    // Reading one message is enough: anything sent by the calls above would arrive ahead of this
    // registration and fail the tag or name check.
    MessagePtr m = daemon.next();
    ASSERT_NE(firstCommand(m), nullptr);
    EXPECT_EQ(firstCommand(m)->tag, static_cast<uint32_t>(CMD_REGISTER_AGENT));
    EXPECT_EQ(text(firstCommand(m)->info.register_agent.agentName), "otherAgent");
    EXPECT_TRUE(Recorder::instance().seen().empty());
}

TEST_F(BindingStandalone, NullAndForeignHandlesAreIgnored) {
    KOBindHandle foreign{};
    // One handle is null, the other a zeroed struct that never came from kobind_register. Both
    // must give the same neutral results: -1, null, "" or 0.
    for (KOBindHandle *h : {static_cast<KOBindHandle *>(nullptr), &foreign}) {
        // The 1 asks for a blocking listener, so an invalid handle has to be turned away before
        // any wait begins.
        kobind_startListener(h, 1);
        kobind_deregister(h);
        kobind_logMessage(h, 1, nullptr, nullptr);
        EXPECT_EQ(kobind_sendMessage(h, nullptr), -1);
        EXPECT_EQ(kobind_getConfiguration(h), nullptr);
        EXPECT_STREQ(kobind_getNodeId(h), "");
        EXPECT_STREQ(kobind_getAgentUUID(h), "");
        EXPECT_EQ(kobind_isRegistered(h), 0);
        kobind_requestPeerMonitor2(h, nullptr, ko_createKOSTRING2("x"), 0);
    }
}

}  // namespace
}  // namespace kotest

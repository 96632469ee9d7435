// Agent registration over the master pipe: the configuration an agent gets,
// process UUIDs, deregistration, headless agents, attach before register,
// the bounded wait for an agent's own pipe, and the idle bound of the
// master pipe.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

// The two options of "configured" have distinct values in each field, so swapped fields or a
// changed order show up in a comparison. "headless" has no options and differs by its client
// attribute.
const std::string kAgents =
    "<Agent name=\"configured\" type=\"cfgType\">"
    "<Option type=\"t1\" name=\"n1\" value=\"v1\"/><Option type=\"t2\" name=\"n2\" value=\"v2\"/></Agent>"
    "<Agent name=\"headless\" client=\"HEADLESS\"/>";

// The agents are appended to the default body, which keeps whatever configuration the other tests
// run with.
DaemonOptions withAgents() {
    DaemonOptions options;
    options.body += kAgents;
    return options;
}

}  // namespace

// An agent is matched to its configuration by name. One without a configured entry still gets a
// configuration message, with zero entries.
TEST(DaemonRegistration, agentReceivesTheOptionsOfItsConfiguredAgent) {
    Daemon daemon(withAgents());
    struct Case {
        const char *name;
        std::vector<std::array<std::string, 3>> entries;  // type, name, value
    } cases[] = {
        {"configured", {{"t1", "n1", "v1"}, {"t2", "n2", "v2"}}},
        {"unconfigured", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess process;
        // The type registered here differs from the configured "cfgType", so the check of
        // agentType below shows that the agent's own type is the one returned.
        FakeAgent agent(daemon, c.name, process.pid(), "myType");
        ASSERT_TRUE(agent.registerWithDaemon());
        auto configuration = agent.waitFor(CMD_AGENT_CONFIGURATION);
        ASSERT_TRUE(configuration);
        const KOCmdAgentConfiguration &info = configuration->info.agent_configuration;
        // The message answers no client request, and its context is zero.
        EXPECT_EQ(info.context, 0u);
        EXPECT_EQ(info.processId, process.pid());
        // A UUID in text form has 32 hexadecimal digits and 4 hyphens, which makes 36 characters.
        EXPECT_EQ(info.processUUID.length, 36u);
        EXPECT_EQ(textOf(info.agentName), c.name);
        EXPECT_EQ(textOf(info.agentUUID), agent.uuid());
        EXPECT_EQ(textOf(info.agentType), "myType");
        EXPECT_EQ(textOf(info.nodeUUID), "00000000-1111-2222-3333-444444444444");
        // This has to stop the test on a mismatch: the loop below indexes the received entries by
        // the expected count and would read past the end of a shorter list.
        ASSERT_EQ(info.entries.count, c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(textOf(info.entries.data[i]->type), c.entries[i][0]);
            EXPECT_EQ(textOf(info.entries.data[i]->name), c.entries[i][1]);
            EXPECT_EQ(textOf(info.entries.data[i]->value), c.entries[i][2]);
        }
    }
}

// The UUID belongs to the process, not to the agent. Two agents share the process "given" to show
// that the first value sticks, while "generated" starts without one.
TEST(DaemonRegistration, processUuidComesFromTheFirstRegistrationOrIsGenerated) {
    Daemon daemon;
    ChildProcess given, generated;
    const std::string uuid = "12345678-aaaa-bbbb-cccc-1234567890ab";

    FakeAgent first(daemon, "a", given.pid());
    ASSERT_TRUE(first.registerWithDaemon(uuid));
    auto config = first.waitFor(CMD_AGENT_CONFIGURATION);
    ASSERT_TRUE(config);
    EXPECT_EQ(textOf(config->info.agent_configuration.processUUID), uuid);

    // A later agent of the same process keeps the process's UUID.
    FakeAgent second(daemon, "b", given.pid());
    // This UUID is well formed but different, so getting the first one back shows that it was
    // ignored rather than merged or rejected with the registration.
    ASSERT_TRUE(second.registerWithDaemon("ffffffff-0000-0000-0000-000000000000"));
    config = second.waitFor(CMD_AGENT_CONFIGURATION);
    ASSERT_TRUE(config);
    EXPECT_EQ(textOf(config->info.agent_configuration.processUUID), uuid);

    // An empty UUID keeps the one the registry generated.
    FakeAgent third(daemon, "c", generated.pid());
    ASSERT_TRUE(third.registerWithDaemon(""));
    config = third.waitFor(CMD_AGENT_CONFIGURATION);
    ASSERT_TRUE(config);
    std::string made = textOf(config->info.agent_configuration.processUUID);
    EXPECT_EQ(made.size(), 36u);
    EXPECT_NE(made, uuid);
    Client client(daemon);
    // The same value must come back to a client, which shows that the generated UUID is stored
    // with the process and not made anew for each message.
    client.send(agentCommand(CMD_QUERY_AGENT_DETAILS, 2, generated.pid(), "c"));
    auto details = client.waitFor(CMD_AGENT_DETAILS, 2);
    ASSERT_TRUE(details);
    EXPECT_EQ(textOf(details->info.agent_details.processUUID), made);
}

// The unknown UUID is tried first, while the agent is attached, so that a wrongly removed agent
// would be noticed before the real deregistration.
TEST(DaemonRegistration, deregistrationTellsTheClientAndUnknownUuidsChangeNothing) {
    Daemon daemon;
    FakeAgent agent(daemon, "leaving");
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    Client client(daemon);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 11, agent.processId(), "leaving"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 11));

    ASSERT_TRUE(agent.deregister("00000000-0000-0000-0000-00000000dead"));
    // The master pipe handles an agent's messages in order: once this relay
    // arrives, the deregistration before it has been handled.
    ASSERT_TRUE(agent.send(customCommand(CMD_CUSTOM, 0, agent.processId(), "leaving", "marker")));
    // The agent sent the message with context 0, yet it arrives under 11, the context the client
    // attached with.
    ASSERT_TRUE(client.waitFor(CMD_CUSTOM, 11));
    client.send(agentCommand(CMD_QUERY_AGENT_STATE, 12, agent.processId(), "leaving"));
    EXPECT_TRUE(client.waitFor(CMD_AGENT_ATTACHED, 12));
    // A zero timeout is enough because the relay above came after the deregistration, so a message
    // caused by it would already be here.
    EXPECT_FALSE(client.waitFor(CMD_AGENT_INACTIVE, 0ms));

    ASSERT_TRUE(agent.deregister());
    // No context is given to the wait, so the context is checked separately below: it is 11 from
    // the attachment, not 12 from the later state query.
    auto inactive = client.waitFor(CMD_AGENT_INACTIVE);
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->info.agent_inactive.context, 11u);
    EXPECT_EQ(textOf(inactive->info.agent_inactive.agentUUID), agent.uuid());
    client.send(processCommand(CMD_QUERY_AGENT_LIST, 13, agent.processId()));
    auto list = client.waitFor(CMD_AGENT_LIST, 13);
    ASSERT_TRUE(list);
    // The process is still running. Its list is empty because its only agent has deregistered.
    EXPECT_EQ(list->info.agent_list.agentNames.count, 0u);
    EXPECT_TRUE(daemon.waitForLog("Deregistering agent " + agent.uuid() + ". "));
}

// The messages are taken one by one with next() because their order matters: the configuration
// comes first, then RESUME, then HEADLESS. No client takes part.
TEST(DaemonRegistration, headlessAgentIsResumedOnItsOwn) {
    Daemon daemon(withAgents());
    FakeAgent agent(daemon, "headless");
    ASSERT_TRUE(agent.registerWithDaemon());
    auto configuration = agent.next();
    auto resume = agent.next();
    auto headless = agent.next();
    ASSERT_TRUE(configuration && resume && headless);
    EXPECT_EQ(configuration->tag, uint32_t{CMD_AGENT_CONFIGURATION});
    ASSERT_EQ(resume->tag, uint32_t{CMD_CUSTOM});
    EXPECT_EQ(textOf(resume->info.custom.data), "RESUME");
    ASSERT_EQ(headless->tag, uint32_t{CMD_CUSTOM});
    EXPECT_EQ(textOf(headless->info.custom.data), "HEADLESS");
    EXPECT_EQ(textOf(headless->info.custom.agentName), "headless");
}

// The first agent makes the process known to the daemon, so the client names a missing agent in a
// known process.
TEST(DaemonRegistration, clientAttachedBeforeRegistrationIsToldWhenTheAgentArrives) {
    Daemon daemon;
    ChildProcess process;
    FakeAgent first(daemon, "first", process.pid());
    ASSERT_TRUE(first.registerWithDaemon());
    ASSERT_TRUE(first.waitFor(CMD_AGENT_CONFIGURATION));

    Client client(daemon);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 42, process.pid(), "late"));
    // The round trip makes sure the attach request has been handled, which gives the two zero
    // waits below their meaning: neither success nor an error was sent.
    ASSERT_TRUE(client.sync());
    EXPECT_FALSE(client.waitFor(CMD_AGENT_ACTIVE, 0ms));
    EXPECT_FALSE(client.waitFor(CMD_ERROR_STRING, 0ms));

    FakeAgent late(daemon, "late", process.pid());
    ASSERT_TRUE(late.registerWithDaemon());
    // The notice carries context 42 from the early attach request, so the client can match it
    // without asking again.
    auto active = client.waitFor(CMD_AGENT_ACTIVE, 42);
    ASSERT_TRUE(active);
    EXPECT_EQ(textOf(active->info.agent_active.agentUUID), late.uuid());
    EXPECT_EQ(active->info.agent_active.processId, process.pid());
    auto configuration = late.waitFor(CMD_AGENT_CONFIGURATION);
    ASSERT_TRUE(configuration);
    // Although a client was already waiting for this agent, the configuration must be the first
    // message the agent receives.
    EXPECT_EQ(late.inbox().tags().front(), uint32_t{CMD_AGENT_CONFIGURATION});

    // The interest recorded with CMD_REGISTER_AGENT_INTEREST works the same way.
    client.send(agentCommand(CMD_REGISTER_AGENT_INTEREST, 43, process.pid(), "later"));
    ASSERT_TRUE(client.sync());
    FakeAgent later(daemon, "later", process.pid());
    ASSERT_TRUE(later.registerWithDaemon());
    EXPECT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 43));
}

TEST(DaemonRegistration, agentWithoutAPipeDoesNotStallTheDaemon) {
    Daemon daemon;
    // The test's own process id is used because that process stays alive, so the wait for the pipe
    // runs to its limit instead of ending with the process.
    FakeAgent agent(daemon, "pipeless", static_cast<uint32_t>(::getpid()), "t", /*createPipe=*/false);
    ASSERT_TRUE(agent.registerWithDaemon());
    // Requests queued behind the registration are answered once its bounded
    // wait for the pipe has ended.
    Client client(daemon);
    EXPECT_TRUE(client.sync());
    EXPECT_TRUE(daemon.waitForLog("did not open its pipe within 3000 ms"));
    // After the wait the daemon still tries to deliver the configuration, and the failed write is
    // logged without undoing the registration.
    EXPECT_TRUE(daemon.waitForLog("Failed writing configuration of length"));
    EXPECT_TRUE(daemonAnswers(daemon));
    // The time spent handling the registration is not idleness of the pipe.
    EXPECT_EQ(daemon.countLog("Dropping a connection of the agent pipe"), 0);
    // The agent stays registered, without a pipe.
    client.send(processCommand(CMD_QUERY_AGENT_LIST, 5, agent.processId()));
    auto list = client.waitFor(CMD_AGENT_LIST, 5);
    ASSERT_TRUE(list);
    // The name below is read from the first element, so an empty list has to end the test here.
    ASSERT_EQ(list->info.agent_list.agentNames.count, 1u);
    EXPECT_EQ(textOf(*list->info.agent_list.agentNames.data[0]), "pipeless");
}

// In each case a connection falls silent first and an agent registers behind it. The agent must be
// served and the silent connection closed.
TEST(DaemonRegistration, idleConnectionOfTheMasterPipeIsDroppedAndTheNextAgentServed) {
    Daemon daemon;
    // A valid message whose content does not matter: the second case cuts it after 20 bytes, so
    // its start is accepted but its end never comes.
    std::vector<char> frame = encode(processCommand(CMD_QUERY_AGENT_LIST, 1, 1).get());
    struct Case {
        const char *name;
        std::string bytes;  // what the connection sends before falling silent
    } cases[] = {
        {"sends nothing", ""},
        {"stops inside a frame", std::string(frame.data(), 20)},
        {"sends bytes that are no frame", "no frame start here"},
    };
    // The log covers the whole run of the daemon, so the expected count grows with the cases: 1
    // after the first, 3 after the last.
    int dropped = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int idle = connectToPipe(daemon, "komaster");
        ASSERT_GE(idle, 0);
        if (!c.bytes.empty()) {
            // Without MSG_NOSIGNAL, a connection already closed by the daemon would raise SIGPIPE
            // and end the test program instead of failing this check.
            ASSERT_EQ(::send(idle, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.bytes.size()));
        }
        ChildProcess process;
        FakeAgent agent(daemon, "behindIdle", process.pid());
        EXPECT_TRUE(agent.registerWithDaemon());
        EXPECT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
        // The end of the stream shows that the drop has taken place, so the log count is compared
        // only after this.
        EXPECT_TRUE(waitForEndOfStream(idle));
        ::close(idle);
        ++dropped;
        EXPECT_EQ(daemon.countLog("Dropping a connection of the agent pipe that sent no complete message"),
                  dropped);
    }
    EXPECT_TRUE(daemonAnswers(daemon));
}

namespace {

// Encodes a registration without sending it, so that a test can choose the connection and join
// several messages. The empty process UUID leaves it to the daemon to generate one.
std::vector<char> registration(const FakeAgent &agent) {
    MessagePtr message = newMessage();
    KOCmdRegisterAgent &info = addCommand(message.get(), CMD_REGISTER_AGENT)->info.register_agent;
    info.processId = agent.processId();
    setText(&info.processUUID, "");
    setText(&info.agentName, agent.name());
    setText(&info.agentUUID, agent.uuid());
    setText(&info.agentType, "testType");
    setText(&info.extra, "");
    return encode(message.get());
}

}  // namespace

// The master pipe serves several connections at once and keeps a connection
// open for further messages: while one connection sends nothing, agents
// register over another that stays open, its messages handled in the order
// sent, and nothing is dropped for it.
TEST(DaemonRegistration, masterPipeServesConnectionsAtOnceAndKeepsThemOpen) {
    Daemon daemon;
    // The silent connection is opened before the others, so a daemon that served one connection at
    // a time would be held up by it.
    int idle = connectToPipe(daemon, "komaster");
    ASSERT_GE(idle, 0);
    int kept = connectToPipe(daemon, "komaster");
    ASSERT_GE(kept, 0);
    FakeAgent first(daemon, "first");
    FakeAgent second(daemon, "second");
    std::vector<char> both = registration(first);
    std::vector<char> more = registration(second);
    // Two complete messages go out in one send. The daemon has to split the bytes at the message
    // boundary and keep what follows the first message.
    both.insert(both.end(), more.begin(), more.end());
    ASSERT_EQ(::send(kept, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
    EXPECT_TRUE(first.waitFor(CMD_AGENT_CONFIGURATION));
    EXPECT_TRUE(second.waitFor(CMD_AGENT_CONFIGURATION));
    // An agent with a connection of its own per message is served alongside.
    FakeAgent third(daemon, "third");
    EXPECT_TRUE(third.registerWithDaemon());
    EXPECT_TRUE(third.waitFor(CMD_AGENT_CONFIGURATION));
    // Still the same connection: a later message on it is handled too.
    MessagePtr gone = newMessage();
    // Sent by an agent, this command is a deregistration. The UUID alone identifies the agent, so
    // no process id or name is filled in.
    KOCmdAgentInfo &info = addCommand(gone.get(), CMD_AGENT_INACTIVE)->info.agent_inactive;
    setText(&info.agentUUID, first.uuid());
    std::vector<char> bytes = encode(gone.get());
    ASSERT_EQ(::send(kept, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(daemon.waitForLog("Deregistering agent " + first.uuid()));
    // This must run before the silent connection reaches its limit, since dropping that one writes
    // the same log text.
    EXPECT_EQ(daemon.countLog("Dropping a connection of the agent pipe"), 0);
    // Exactly one line shows that the first of the two joined registrations was handled once and
    // not read again with the second.
    int order = daemon.countLog("Registered Agent " + first.uuid());
    EXPECT_EQ(order, 1);
    ::close(kept);
    // The silent one is still dropped after its time.
    EXPECT_TRUE(waitForEndOfStream(idle));
    ::close(idle);
}

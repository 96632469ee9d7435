// An agent that registers again while it is still registered (for example
// after the daemon dropped its pipe) keeps one registry entry: the entry its
// client is attached to, now with the new pipe.
#include <gtest/gtest.h>

#include "ko_e2e.h"

using namespace koe2e;

TEST(DaemonReregistration, registeringAgainKeepsOneEntryAndTheClient) {
    Daemon daemon;
    ChildProcess process;
    FakeAgent agent(daemon, "again", process.pid());
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));

    Client client(daemon);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 7, process.pid(), "again"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 7));

    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    // The attached client learns that the agent is active again.
    EXPECT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 7));

    client.send(processCommand(CMD_QUERY_AGENT_LIST, 8, process.pid()));
    auto list = client.waitFor(CMD_AGENT_LIST, 8);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->info.agent_list.agentNames.count, 1u);

    // What the client sends still reaches the agent, and the agent's relays
    // still reach the client.
    client.send(customCommand(CMD_CUSTOM, 9, process.pid(), "again", "to agent"));
    EXPECT_TRUE(agent.waitFor(CMD_CUSTOM, kWait,
                              [](const Command &c) { return textOf(c.info.custom.data) == "to agent"; }));
    ASSERT_TRUE(agent.send(customCommand(CMD_CUSTOM, 0, process.pid(), "again", "to client")));
    EXPECT_TRUE(client.waitFor(CMD_CUSTOM, kWait,
                               [](const Command &c) { return textOf(c.info.custom.data) == "to client"; }));
}

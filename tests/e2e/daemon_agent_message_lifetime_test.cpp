// A message an agent sends over the master pipe may hold several commands;
// one of them can end the agent's process (a kill), and the registry then
// drops the agent. The commands after it must not use the dropped agent: the
// daemon keeps serving, and a reply goes nowhere rather than somewhere.
#include <gtest/gtest.h>

#include "ko_e2e.h"

using namespace koe2e;

TEST(DaemonAgentMessageLifetime, commandsAfterAKillOfTheAgentsOwnProcessAreSafe) {
    Daemon daemon;
    ChildProcess process;
    FakeAgent agent(daemon, "victim", process.pid());
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    Client client(daemon);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 3, process.pid(), "victim"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 3));

    MessagePtr message = customCommand(CMD_CUSTOM, 0, process.pid(), "victim", "first");
    Command *kill = addCommand(message.get(), CMD_KILL_PROCESS);
    kill->info.kill_process.processId = process.pid();
    // Both reply on the agent's connection, which names the dropped agent.
    addCommand(message.get(), CMD_QUERY_PROCESS_LIST)->info.query_process_list.context = 4;
    Command *custom = addCommand(message.get(), CMD_CUSTOM);
    custom->info.custom.processId = process.pid();
    setText(&custom->info.custom.agentName, "victim");
    setText(&custom->info.custom.data, "after");
    ASSERT_TRUE(agent.send(message));

    EXPECT_TRUE(process.waitForEnd(kWait));
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_EXITED, 3));
    EXPECT_TRUE(client.sync());
    EXPECT_TRUE(daemonAnswers(daemon));
    EXPECT_TRUE(daemon.running());
    // The relay after the kill has no agent any more and reaches nobody.
    EXPECT_FALSE(client.waitFor(CMD_CUSTOM, Millis(0), [](const Command &c) {
        return textOf(c.info.custom.data) == "after";
    }));
}

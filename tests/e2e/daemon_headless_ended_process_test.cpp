// A headless agent whose process has already ended when it registers: the
// attach made on its behalf scrubs the ended process, and with it the agent.
// Registration must stop there instead of using the removed entries.
#include <gtest/gtest.h>

#include "ko_e2e.h"

using namespace koe2e;

TEST(DaemonHeadlessEndedProcess, headlessAgentOfAnEndedProcessIsDroppedSafely) {
    DaemonOptions options;
    options.body += "<Agent name=\"headless\" client=\"HEADLESS\"/>";
    Daemon daemon(options);
    ChildProcess process;
    const uint32_t pid = process.pid();
    process.end();
    FakeAgent agent(daemon, "headless", pid);
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));

    Client client(daemon);
    EXPECT_TRUE(client.sync());
    EXPECT_TRUE(daemonAnswers(daemon));
    EXPECT_TRUE(daemon.running());
    // The ended process is not registered.
    client.send(processCommand(CMD_QUERY_AGENT_LIST, 5, pid));
    auto list = client.waitFor(CMD_AGENT_LIST, 5);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->info.agent_list.agentNames.count, 0u);
}

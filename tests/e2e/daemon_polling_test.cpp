// Noticing ended processes: by the polling thread when configured, and by
// the scrub before lookups otherwise; clients hear of the end once per
// attachment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ko_e2e.h"

using namespace koe2e;

// After attaching, the client sends no further request, so no lookup can trigger the scrub and the
// exit message has to come from the polling thread.
TEST(DaemonPolling, pollingThreadReportsAnEndedProcessWithoutARequest) {
    DaemonOptions options;
    options.rootAttributes = " processPolling=\"true\"";
    Daemon daemon(options);
    const std::string created = "Process polling thread created, tid = ";
    // Waiting here also guards the parsing below, which uses the result of find as an offset
    // without checking that the text was found.
    ASSERT_TRUE(daemon.waitForLog(created));
    // The id is the thread's system id: one of the daemon's tasks.
    std::string log = daemon.serviceLog();
    // The prefix is 38 characters long, so if it starts at offset 100 the number is read from
    // offset 138, and atoi stops at the first character that is not a digit.
    int tid = std::atoi(log.c_str() + log.find(created) + created.size());
    // Linux lists the threads of a process under task by kernel thread id, so a pthread handle or
    // a thread of another process would fail here.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(daemon.pid()) + "/task/" + std::to_string(tid)))
        << "tid " << tid;
    ChildProcess process;
    FakeAgent agent(daemon, "watched", process.pid());
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    Client client(daemon);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 17, process.pid(), "watched"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 17));

    process.end();
    auto exited = client.waitFor(CMD_PROCESS_EXITED, 17, 3 * kWait);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->info.process_exited.processId, process.pid());
}

TEST(DaemonPolling, onlyTheExactValueTrueStartsPolling) {
    // One value differs from "true" only in case, the other is a different word for yes.
    for (const char *value : {"TRUE", "yes"}) {
        SCOPED_TRACE(value);
        DaemonOptions options;
        options.rootAttributes = std::string(" processPolling=\"") + value + "\"";
        Daemon daemon(options);
        // An answered request shows that the daemon is up and serving before the absence of the
        // log line is taken as a result.
        ASSERT_TRUE(daemonAnswers(daemon));
        EXPECT_EQ(daemon.countLog("Process polling thread created"), 0);
    }
}

// Both attachments concern the same process and differ in agent and context, so the end must be
// reported under context 1 and again under context 2.
TEST(DaemonPolling, clientAttachedToTwoAgentsHearsOfTheEndTwice) {
    Daemon daemon;
    ChildProcess process;
    FakeAgent first(daemon, "one", process.pid());
    FakeAgent second(daemon, "two", process.pid());
    ASSERT_TRUE(first.registerWithDaemon());
    ASSERT_TRUE(second.registerWithDaemon());
    ASSERT_TRUE(first.waitFor(CMD_AGENT_CONFIGURATION));
    ASSERT_TRUE(second.waitFor(CMD_AGENT_CONFIGURATION));
    Client client(daemon);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 1, process.pid(), "one"));
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 2, process.pid(), "two"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 1));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 2));

    process.end();
    // Without polling the next lookup scrubs the ended process.
    client.send(contextCommand(CMD_QUERY_PROCESS_LIST, 3));
    auto list = client.waitFor(CMD_PROCESS_LIST, 3);
    ASSERT_TRUE(list);
    // Both agents lived in the one ended process, so the reply is empty only if the scrub ran
    // before the list was put together.
    EXPECT_EQ(list->info.process_list.processIds.count, 0u);
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_EXITED, 1));
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_EXITED, 2));
    EXPECT_TRUE(daemon.waitForLog("Process " + std::to_string(process.pid()) + " does not exist so scrub it"));
}

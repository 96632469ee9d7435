// The command dispatcher: queries, attach and detach, relays in both
// directions with their context rules, kill, property lists and file
// requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

// A daemon, one registered agent (in a child process of the test) and a
// client attached to it with context kAttachContext.
class DaemonDispatcher : public ::testing::Test {
protected:
    // Differs from the contexts the tests put in their own commands, so a reply carrying 77 can be
    // traced to the attachment made in SetUp.
    static constexpr uint32_t kAttachContext = 77;

    // The order matters: an attach sent before the agent is in the registry would be answered with
    // an error instead of CMD_AGENT_ACTIVE. A fatal assertion here makes GoogleTest skip the test
    // body, so the tests may use all members without checking them.
    void SetUp() override {
        DaemonOptions options;
        options.rootAttributes = " filePort=\"24005\"";
        // Appended, so the default body stays. Two options share the name x but differ in type,
        // which lets the property test tell a filter by name from one by type. Their order here is
        // the order expected in the answers.
        options.body += "<Option type=\"color\" name=\"x\" value=\"red\"/>"
                        "<Option type=\"shape\" name=\"y\" value=\"round\"/>"
                        "<Option type=\"size\" name=\"x\" value=\"big\"/>";
        daemon_ = std::make_unique<Daemon>(options);
        agent_ = std::make_unique<FakeAgent>(*daemon_, "probe", process_.pid());
        ASSERT_TRUE(agent_->registerWithDaemon());
        ASSERT_TRUE(agent_->waitFor(CMD_AGENT_CONFIGURATION));
        client_ = std::make_unique<Client>(*daemon_);
        client_->send(agentCommand(CMD_ATTACH_TO_AGENT, kAttachContext, pid(), "probe"));
        ASSERT_TRUE(client_->waitFor(CMD_AGENT_ACTIVE, kAttachContext));
    }

    uint32_t pid() const { return process_.pid(); }

    // Members are destroyed in reverse order: the client and the agent go before the daemon they
    // were built on, and the child process goes last. Keep that order when adding members.
    ChildProcess process_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<FakeAgent> agent_;
    std::unique_ptr<Client> client_;
};

}  // namespace

TEST_F(DaemonDispatcher, listsProcessesAndAgentsOfTheRegistry) {
    client_->send(contextCommand(CMD_QUERY_PROCESS_LIST, 1));
    auto processes = client_->waitFor(CMD_PROCESS_LIST, 1);
    ASSERT_TRUE(processes);
    // Asserted rather than expected, because the next line reads data[0], which an empty list does
    // not have.
    ASSERT_EQ(processes->info.process_list.processIds.count, 1u);
    EXPECT_EQ(*processes->info.process_list.processIds.data[0], pid());

    client_->send(processCommand(CMD_QUERY_AGENT_LIST, 2, pid()));
    auto agents = client_->waitFor(CMD_AGENT_LIST, 2);
    ASSERT_TRUE(agents);
    EXPECT_EQ(agents->info.agent_list.processId, pid());
    EXPECT_EQ(textOf(agents->info.agent_list.processName), "unknown");
    ASSERT_EQ(agents->info.agent_list.agentNames.count, 1u);
    EXPECT_EQ(textOf(*agents->info.agent_list.agentNames.data[0]), "probe");

    // A process without an entry: an empty list, still named "unknown".
    client_->send(processCommand(CMD_QUERY_AGENT_LIST, 3, 999999));
    // The same variable takes the second answer, told apart by context 3. An unknown process still
    // gets a reply here, unlike the queries for details and state of an unknown agent.
    agents = client_->waitFor(CMD_AGENT_LIST, 3);
    ASSERT_TRUE(agents);
    EXPECT_EQ(agents->info.agent_list.agentNames.count, 0u);
    EXPECT_EQ(textOf(agents->info.agent_list.processName), "unknown");

    // A process that ended is scrubbed before the list is made.
    ChildProcess shortLived;
    FakeAgent other(*daemon_, "other", shortLived.pid());
    ASSERT_TRUE(other.registerWithDaemon());
    ASSERT_TRUE(other.waitFor(CMD_AGENT_CONFIGURATION));
    // Ends only after the agent's configuration has arrived, so the process had an entry to lose.
    // Otherwise the count of 1 below could merely mean that the registration had not been handled
    // yet.
    shortLived.end();
    client_->send(contextCommand(CMD_QUERY_PROCESS_LIST, 4));
    processes = client_->waitFor(CMD_PROCESS_LIST, 4);
    ASSERT_TRUE(processes);
    ASSERT_EQ(processes->info.process_list.processIds.count, 1u);
    EXPECT_EQ(*processes->info.process_list.processIds.data[0], pid());
}

TEST_F(DaemonDispatcher, answersAgentDetailsAndState) {
    client_->send(agentCommand(CMD_QUERY_AGENT_DETAILS, 5, pid(), "probe"));
    auto details = client_->waitFor(CMD_AGENT_DETAILS, 5);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->info.agent_details.processId, pid());
    EXPECT_EQ(textOf(details->info.agent_details.agentName), "probe");
    EXPECT_EQ(textOf(details->info.agent_details.agentUUID), agent_->uuid());
    EXPECT_EQ(textOf(details->info.agent_details.agentType), "testType");
    // The test holds no copy of this id to compare with, so it checks the length alone: 32
    // hexadecimal digits and 4 hyphens make the 36 characters of a UUID in text form.
    EXPECT_EQ(details->info.agent_details.processUUID.length, 36u);

    // The state is told by the tag of the reply: attached here, because the fixture's client holds
    // the agent, and CMD_AGENT_DETACHED once it has let go.
    client_->send(agentCommand(CMD_QUERY_AGENT_STATE, 6, pid(), "probe"));
    EXPECT_TRUE(client_->waitFor(CMD_AGENT_ATTACHED, 6));

    // Unknown agents get no answer at all.
    client_->send(agentCommand(CMD_QUERY_AGENT_DETAILS, 7, pid(), "nobody"));
    client_->send(agentCommand(CMD_QUERY_AGENT_STATE, 8, pid(), "nobody"));
    // Silence can only be checked once the daemon has dealt with the queries. sync() provides that
    // point, so the waits below can use a timeout of zero instead of sleeping.
    ASSERT_TRUE(client_->sync());
    EXPECT_FALSE(client_->waitFor(CMD_AGENT_DETAILS, 7, 0ms));
    EXPECT_FALSE(client_->waitFor(CMD_AGENT_DETACHED, 8, 0ms));
}

TEST_F(DaemonDispatcher, attachErrorsAreReportedWithTheirMessageIds) {
    // A processId of 0 is a placeholder for the fixture's own pid, which is known only at run
    // time. So 999999 asks for a process without an entry and yields QMX007, while 0 becomes
    // pid(), whose agent client_ already holds, and yields QMX008.
    struct Case {
        uint32_t processId;
        const char *id;
        const char *text;
    } cases[] = {
        {999999, "QMX007", "No such agent"},
        {0, "QMX008", "Agent already attached to another client"},
    };
    Client other(*daemon_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        uint32_t target = c.processId != 0 ? c.processId : pid();
        other.send(agentCommand(CMD_ATTACH_TO_AGENT, 21, target, "probe"));
        // Both rounds use context 21. This works because a wait takes its message out: the second
        // round gets the new error, not QMX007 again.
        auto error = other.waitFor(CMD_ERROR_STRING, 21);
        ASSERT_TRUE(error);
        const KOCmdErrorString &e = error->info.error_string;
        // The sender fields describe the daemon's side, not the requested agent: the process id is
        // 0 even when the target exists. The name is compared exactly, so its spelling is part of
        // the expectation.
        EXPECT_EQ(e.processId, 0u);
        EXPECT_EQ(textOf(e.agentName), "Agent Contoller");
        EXPECT_EQ(textOf(e.messageId), c.id);
        EXPECT_EQ(textOf(e.message), c.text);
    }
}

TEST_F(DaemonDispatcher, detachIsForwardedOnlyForTheAttachedClient) {
    Client other(*daemon_);
    other.send(agentCommand(CMD_DETACH_FROM_AGENT, 30, pid(), "probe"));
    // Makes sure the stranger's detach has been handled before the owner's commands go out on
    // another connection. Without it, a wrongly forwarded detach could arrive after the inbox is
    // checked.
    ASSERT_TRUE(other.sync());
    client_->send(agentCommand(CMD_STOP_MONITOR, 31, pid(), "probe"));
    auto stop = agent_->waitFor(CMD_STOP_MONITOR);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->info.stop_monitor.context, 31u);
    client_->send(agentCommand(CMD_DETACH_FROM_AGENT, 32, pid(), "probe"));
    auto detach = agent_->waitFor(CMD_DETACH_FROM_AGENT);
    ASSERT_TRUE(detach);
    EXPECT_EQ(detach->info.detach.context, 32u);
    // tags() also lists messages already waited for, so this is the agent's whole history. A
    // forwarded detach from the other client would show up as an extra entry.
    EXPECT_EQ(agent_->inbox().tags(),
              (std::vector<uint32_t>{CMD_AGENT_CONFIGURATION, CMD_STOP_MONITOR, CMD_DETACH_FROM_AGENT}));
    client_->send(agentCommand(CMD_QUERY_AGENT_STATE, 33, pid(), "probe"));
    EXPECT_TRUE(client_->waitFor(CMD_AGENT_DETACHED, 33));
}

TEST_F(DaemonDispatcher, relaysClientCommandsUnchangedToItsAgentOnly) {
    Client stranger(*daemon_);
    stranger.send(customCommand(CMD_CUSTOM, 40, pid(), "probe", "from a stranger"));
    ASSERT_TRUE(stranger.sync());

    // The explicit length is needed: built from the literal alone, the string would end at the
    // first zero byte and hold just "a". All five bytes must come through, which shows that the
    // relay goes by length.
    const std::string binary("a\0b\0c", 5);
    client_->send(customCommand(CMD_CUSTOM, 41, pid(), "probe", "hello"));
    client_->send(customCommand(CMD_BINARY_CUSTOM, 42, pid(), "probe", binary));
    client_->send(nvPair(43, pid(), "probe", "t", "n", "v"));
    auto custom = agent_->waitFor(CMD_CUSTOM);
    auto bytes = agent_->waitFor(CMD_BINARY_CUSTOM);
    auto nv = agent_->waitFor(CMD_SET_NV_PAIR);
    ASSERT_TRUE(custom && bytes && nv);
    EXPECT_EQ(custom->info.custom.context, 41u);
    EXPECT_EQ(textOf(custom->info.custom.data), "hello");
    EXPECT_EQ(bytes->info.binary_custom.context, 42u);
    EXPECT_EQ(textOf(bytes->info.binary_custom.data), binary);
    EXPECT_EQ(nv->info.set_nv_pair.context, 43u);
    EXPECT_EQ(textOf(nv->info.set_nv_pair.value), "v");
    // The stranger's command never reached the agent.
    std::vector<uint32_t> tags = agent_->inbox().tags();
    // Only the owner's "hello" counts, since the binary command has a tag of its own. The stranger
    // was synced before the owner sent anything, so a leaked command would already be in the list.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), uint32_t{CMD_CUSTOM}), 1);
}

TEST_F(DaemonDispatcher, relaysAgentCommandsToTheClientWithTheContextRules) {
    struct Case {
        const char *name;
        MessagePtr message;
        uint32_t tag;
        uint32_t expectedContext;
    };
    // Custom and binary commands keep a context other than 0, so 5 stays 5, while 0 is replaced by
    // the attach context 77. Name-value pairs and error strings get 77 whatever the agent sent: 9
    // and 3 are both overwritten.
    std::vector<Case> cases;
    cases.push_back({"custom, context 0", customCommand(CMD_CUSTOM, 0, pid(), "probe", "c0"), CMD_CUSTOM,
                     kAttachContext});
    cases.push_back({"custom, context 5", customCommand(CMD_CUSTOM, 5, pid(), "probe", "c5"), CMD_CUSTOM, 5});
    cases.push_back({"binary, context 0", customCommand(CMD_BINARY_CUSTOM, 0, pid(), "probe", "b0"),
                     CMD_BINARY_CUSTOM, kAttachContext});
    cases.push_back({"binary, context 6", customCommand(CMD_BINARY_CUSTOM, 6, pid(), "probe", "b6"),
                     CMD_BINARY_CUSTOM, 6});
    cases.push_back({"nv pair, context 9", nvPair(9, pid(), "probe", "t", "n", "v"), CMD_SET_NV_PAIR,
                     kAttachContext});
    cases.push_back({"error string", errorString(3, pid(), "probe", 2, "AGT001", "agent says"), CMD_ERROR_STRING,
                     kAttachContext});
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(agent_->send(c.message));
        // Each case is sent and received before the next, because several share a tag and the wait
        // does not filter by context. A wrong context then fails the comparison below instead of
        // running into a timeout.
        auto relayed = client_->waitFor(c.tag);
        ASSERT_TRUE(relayed);
        // The context is read through info.custom for each tag, which relies on the other command
        // structs having it in the same place.
        EXPECT_EQ(relayed->info.custom.context, c.expectedContext);
    }
    // An agent's error string is not just relayed: the daemon also writes it to its own log, with
    // the agent's name and pid.
    EXPECT_TRUE(daemon_->waitForLog("EXTERNAL: probe:" + std::to_string(pid()) +
                                    "  MESSAGE_ID=AGT001  MESSAGE= agent says"));
}

TEST_F(DaemonDispatcher, answersPropertyQueriesFromClientsAndAgents) {
    // An asterisk matches any name or type, and both filters must match. For x with any type, the
    // options color/x and size/x qualify and shape/y does not, giving red and big. "X" finds
    // nothing because case counts, yet it is still answered, with an empty list.
    struct Case {
        const char *name;
        const char *type;
        std::vector<std::string> values;
    } cases[] = {
        {"*", "*", {"red", "round", "big"}},
        {"x", "*", {"red", "big"}},
        {"*", "shape", {"round"}},
        {"x", "size", {"big"}},
        {"X", "*", {}},
    };
    // Incremented before each query, so the five cases use 51 to 55 and stay clear of the 60 in
    // the agent's query.
    uint32_t context = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.type);
        client_->send(propertyQuery(++context, c.name, c.type, ""));
        auto list = client_->waitFor(CMD_PROPERTY_LIST, context);
        ASSERT_TRUE(list);
        std::vector<std::string> values;
        for (uint32_t i = 0; i < list->info.property_list.entries.count; ++i)
            values.push_back(textOf(list->info.property_list.entries.data[i]->value));
        EXPECT_EQ(values, c.values);
    }
    // An agent asks through the master pipe and is answered on its own pipe.
    ASSERT_TRUE(agent_->send(propertyQuery(60, "y", "*", agent_->uuid())));
    auto list = agent_->waitFor(CMD_PROPERTY_LIST);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->info.property_list.context, 60u);
    ASSERT_EQ(list->info.property_list.entries.count, 1u);
    EXPECT_EQ(textOf(list->info.property_list.entries.data[0]->name), "y");
    EXPECT_EQ(textOf(list->info.property_list.entries.data[0]->type), "shape");
}

TEST_F(DaemonDispatcher, handsOutNumberedFileLocations) {
    for (uint32_t operation : {1u, 2u, 1u}) {
        client_->send(manageFile(70 + operation, operation, "ignored"));
    }
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // Waits by tag alone, since operation 1 is sent twice and both requests carry context 71.
        // The locations are therefore collected in order of arrival.
        auto location = client_->waitFor(CMD_FILE_LOCATION);
        ASSERT_TRUE(location);
        EXPECT_EQ(location->info.file_location.port, 24005u);
        names.push_back(textOf(location->info.file_location.name));
    }
    // Operations 1 and 2 draw from one counter, and the requested name "ignored" plays no part.
    // The count starts at 0 because each test has a fresh daemon.
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"}));
    // Operation 9 is not one the daemon handles, so no location comes back.
    client_->send(manageFile(79, 9, "x"));
    ASSERT_TRUE(client_->sync());
    EXPECT_FALSE(client_->waitFor(CMD_FILE_LOCATION, 0ms));
}

TEST_F(DaemonDispatcher, deletesOnlyPlainFilesOfTheTransferDirectory) {
    std::string files = daemon_->home() + "/files";
    makeDirectories(files);
    writeFile(files + "/upload.bin", "data");
    // A real file one level above the transfer directory, so that "../outside.txt" names something
    // that could be deleted. Its content is checked at the end.
    writeFile(daemon_->home() + "/outside.txt", "keep");
    makeDirectories(files + "/sub");
    client_->send(manageFile(80, 3, "upload.bin"));
    // The daemon deletes the file in its own process, so the test must wait until the command has
    // been handled before it looks at the disk.
    ASSERT_TRUE(client_->sync());
    struct stat info {};
    EXPECT_NE(::stat((files + "/upload.bin").c_str(), &info), 0);

    // The names cover a path through the parent, an absolute path, an empty name, the parent
    // itself and a subdirectory. Each must be refused with an error, which accounts for the five
    // log entries expected below.
    for (const char *name : {"../outside.txt", "/etc/hostname", "", "..", "sub"}) {
        SCOPED_TRACE(name);
        client_->send(manageFile(81, 3, name));
        auto error = client_->waitFor(CMD_ERROR_STRING, 81);
        ASSERT_TRUE(error);
        EXPECT_EQ(textOf(error->info.error_string.messageId), "QMX011");
    }
    EXPECT_EQ(readFile(daemon_->home() + "/outside.txt"), "keep");
    EXPECT_EQ(::stat((files + "/sub").c_str(), &info), 0);
    EXPECT_GE(daemon_->countLog("Refused to delete"), 5);
}

TEST_F(DaemonDispatcher, killsOnlyProcessesOfTheRegistry) {
    ChildProcess unknown;
    client_->send(processCommand(CMD_KILL_PROCESS, 90, unknown.pid()));
    ASSERT_TRUE(client_->sync());
    // The child belongs to the test and has no registered agent. With the kill command already
    // handled, a wait of zero shows that it is still running.
    EXPECT_FALSE(unknown.waitForEnd(0ms));
    EXPECT_TRUE(daemon_->waitForLog("Refusing to terminate process " + std::to_string(unknown.pid())));

    client_->send(processCommand(CMD_KILL_PROCESS, 91, pid()));
    auto killed = agent_->waitFor(CMD_CUSTOM);
    ASSERT_TRUE(killed);
    EXPECT_EQ(textOf(killed->info.custom.data), "KILLED");
    // The notice to the agent carries the attach context 77, not the 91 of the kill request. The
    // same holds for the CMD_PROCESS_EXITED that the client gets.
    EXPECT_EQ(killed->info.custom.context, kAttachContext);
    int signal = 0;
    ASSERT_TRUE(process_.waitForEnd(kWait, &signal));
    EXPECT_EQ(signal, SIGKILL);
    auto exited = client_->waitFor(CMD_PROCESS_EXITED, kAttachContext);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->info.process_exited.processId, pid());
    client_->send(contextCommand(CMD_QUERY_PROCESS_LIST, 92));
    auto processes = client_->waitFor(CMD_PROCESS_LIST, 92);
    ASSERT_TRUE(processes);
    // The entry went with the process. The query is still answered, with an empty list.
    EXPECT_EQ(processes->info.process_list.processIds.count, 0u);
}

TEST_F(DaemonDispatcher, launchOfAnUnlistedApplicationFails) {
    MessagePtr message = newMessage();
    Command *launch = addCommand(message.get(), CMD_LAUNCH_PROCESS);
    launch->info.launch_process.context = 95;
    setText(&launch->info.launch_process.executable, "notConfigured");
    client_->send(message);
    auto error = client_->waitFor(CMD_ERROR_STRING, 95);
    ASSERT_TRUE(error);
    EXPECT_EQ(textOf(error->info.error_string.messageId), "QMX002");
    EXPECT_EQ(textOf(error->info.error_string.message), "Process Launch Failed");
    // The client is told only that the launch failed; the reason, with the rejected name, goes to
    // the log.
    EXPECT_TRUE(daemon_->waitForLog("Illegal process name: notConfigured."));
}

TEST_F(DaemonDispatcher, startMonitoringOfAnUnknownAgentIsReported) {
    // The process is registered and only the agent name is unknown. The text equals that of a
    // failed attach, but the id is QMX001 instead of QMX007, so the id is what tells the two
    // apart.
    client_->send(agentCommand(CMD_START_MONITOR_LOCAL, 96, pid(), "nobody"));
    auto error = client_->waitFor(CMD_ERROR_STRING, 96);
    ASSERT_TRUE(error);
    EXPECT_EQ(textOf(error->info.error_string.messageId), "QMX001");
    EXPECT_EQ(textOf(error->info.error_string.message), "No such agent");
}

TEST_F(DaemonDispatcher, failedAuthenticationSkipsTheRestOfItsMessage) {
    // "nobody" is not a configured user (and there is no "ANY"): refused
    // without asking the host.
    MessagePtr message = authenticate("nobody", "secret-password");
    // Travels in the same message, behind the authentication. On its own it would be answered with
    // a process list under context 100, so the missing list shows that the rest of the message was
    // skipped.
    addCommand(message.get(), CMD_QUERY_PROCESS_LIST)->info.query_process_list.context = 100;
    client_->send(message);
    auto failed = client_->waitFor(CMD_AUTHENTICATION_FAILED);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->info.authentication_failed.context, 6u);  // the byte length of the user name
    // Also shows that the connection outlives the refusal: only the remainder of that one message
    // is lost, and later messages are served.
    ASSERT_TRUE(client_->sync());
    EXPECT_FALSE(client_->waitFor(CMD_PROCESS_LIST, 100, 0ms));
    EXPECT_TRUE(daemon_->waitForLog("User nobody authentication failed"));
    // Checked after the failure line has appeared, so the log already covers this attempt. The
    // user name may be logged, the password may not.
    EXPECT_EQ(daemon_->serviceLog().find("secret-password"), std::string::npos);
}

// perfwatch with its real libraries against a stand-in daemon (the fake
// daemon of the binding tests): registration as agent "perfwatch", a data
// socket given directly to the agent with CMD_START_MONITOR_REMOTE, refusal
// of a bad command, CMD_STOP_MONITOR closing the socket, FINISH
// deregistering the agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../../binding/fake_daemon.h"
#include "data_stream.h"
#include "koclient.h"
#include "perfwatch_support.h"

using namespace std::chrono_literals;

namespace {

// Returns the first message whose first command carries tag. Messages that arrive before it are
// dropped, so calls have to follow the order in which the daemon receives the messages. The 10 s
// apply to each next() call, not to the whole search, and a null message from next() ends the loop
// and is returned as it is.
kotest::MessagePtr nextWithTag(kotest::FakeDaemon &daemon, uint32_t tag) {
    for (;;) {
        kotest::MessagePtr message = daemon.next(10s);
        if (!message) return message;
        Command *command = kotest::firstCommand(message);
        if (command != nullptr && command->tag == tag) return message;
    }
}

TEST(QmxRemoteTest, remoteDataSocketStopAndFinishWithAStandInDaemon) {
    pwtest::PerfwatchRun perfwatch;
    const std::string pipes = perfwatch.dir() + "/pipes";
    std::filesystem::create_directory(pipes);
    // Set in this process before the FakeDaemon is constructed and handed to perfwatch in start(),
    // so both processes get the same pipe directory.
    ASSERT_EQ(setenv("KO_PIPE_DIR", pipes.c_str(), 1), 0);
    kotest::FakeDaemon daemon;
    ASSERT_TRUE(daemon.serving());
    perfwatch.start({pwtest::Paths::perfsrc(), pwtest::Paths::qmx()}, {"KO_PIPE_DIR=" + pipes});

    kotest::MessagePtr registration = nextWithTag(daemon, CMD_REGISTER_AGENT);
    ASSERT_TRUE(registration);
    // This reference points into the message owned by registration, which therefore has to stay
    // alive until sendConfiguration() below has used it.
    const Command &registered = *kotest::firstCommand(registration);
    EXPECT_EQ(kotest::text(registered.info.register_agent.agentName), "perfwatch");
    EXPECT_EQ(kotest::text(registered.info.register_agent.agentType), "Performance");
    EXPECT_EQ(registered.info.register_agent.processId, static_cast<uint32_t>(perfwatch.pid()));
    ASSERT_TRUE(daemon.openAgent(kotest::text(registered.info.register_agent.agentUUID)));
    ASSERT_TRUE(daemon.sendConfiguration(registered, "node-1", {}));

    // The agent connects out to the test, so the listener must be open before the command is sent;
    // port 0 lets the system pick a free port, which listener->port() then reports.
    auto listener = koclient::Listener::open("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    Command *start = nullptr;
    kotest::MessagePtr startMessage = kotest::newMessage(CMD_START_MONITOR_REMOTE, &start);
    start->info.start_monitor_remote.processId = static_cast<uint32_t>(perfwatch.pid());
    ko_createKOSTRING(&start->info.start_monitor_remote.agentName, "perfwatch");
    start->info.start_monitor_remote.ipAddress = htonl(INADDR_LOOPBACK);
    start->info.start_monitor_remote.port = listener->port();
    ASSERT_TRUE(daemon.sendToAgent(startMessage.get()));
    const int socket = listener->accept(10s);
    ASSERT_GE(socket, 0);
    pwtest::DataStream stream(socket);
    ASSERT_TRUE(daemon.sendToAgent(kotest::customMessage("perfwatch", "WAIT 100").get()));
    std::string error;
    // Observations sharing a time count once in the set: times 5, 5, 6 give size 2 and end the
    // read, while 5, 5, 5 do not. One burst with a single time is therefore not enough.
    ASSERT_TRUE(stream.read(10s, &error, [](const std::vector<pwtest::Element> &elements) {
        std::set<std::string> times;
        for (const pwtest::Element &e : elements)
            if (e.name == "ContiguousObservation") times.insert(e.attributes.at("time"));
        return times.size() >= 2;
    })) << error;

    // A command it does not know comes back as a log entry of the agent.
    ASSERT_TRUE(daemon.sendToAgent(kotest::customMessage("perfwatch", "WAIT soon").get()));
    kotest::MessagePtr refused = nextWithTag(daemon, CMD_ERROR_STRING);
    ASSERT_TRUE(refused);
    const KOCmdErrorString &report = kotest::firstCommand(refused)->info.error_string;
    EXPECT_EQ(kotest::text(report.messageId), "PERFWATCH");
    EXPECT_NE(kotest::text(report.message).find("WAIT soon"), std::string::npos);

    // Stopping closes the socket: the stream ends.
    Command *stop = nullptr;
    kotest::MessagePtr stopMessage = kotest::newMessage(CMD_STOP_MONITOR, &stop);
    ko_createKOSTRING(&stop->info.stop_monitor.agentName, "perfwatch");
    ASSERT_TRUE(daemon.sendToAgent(stopMessage.get()));
    // Here false is the expected result, and the exact error text tells an ended stream from other
    // reasons to fail.
    EXPECT_FALSE(stream.read(10s, &error));
    EXPECT_EQ(error, "the data stream ended");

    ASSERT_TRUE(daemon.sendToAgent(kotest::customMessage("perfwatch", "FINISH").get()));
    // waitExit() gives -1 for a timeout or a death by signal, so 0 means that perfwatch ended by
    // itself.
    EXPECT_EQ(perfwatch.waitExit(), 0) << perfwatch.standardError();
    EXPECT_TRUE(nextWithTag(daemon, CMD_AGENT_INACTIVE)) << "deregistered at the end";
    daemon.stop();
    // The variable belongs to the whole test process and would otherwise carry this run's
    // directory into later tests.
    unsetenv("KO_PIPE_DIR");
}

}  // namespace

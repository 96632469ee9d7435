// A logging agent written in C on skelbind's native interface: against the
// real daemon (monitoring to a data socket and to a log file), and against
// a stand-in daemon that sends it what the real one never does (a remote
// start that makes the agent connect itself).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../fake_daemon.h"
#include "ko_e2e.h"
#include "line_process.h"
#include "unit_listener.h"

using namespace koe2e;
using kotest::LineProcess;
using kotest::Unit;
using kotest::UnitListener;

namespace {

std::unique_ptr<LineProcess> startLogger(const std::string &pipeDirectory, const std::string &name) {
    return std::make_unique<LineProcess>(std::vector<std::string>{KO_NATIVE_LOGGER, name},
                                         std::vector<std::string>{"KO_PIPE_DIR=" + pipeDirectory});
}

// Asks for the status until it is the wanted one.
bool waitStatus(LineProcess &logger, int logging) {
    for (int i = 0; i < 500; ++i) {
        logger.send("status");
        auto status = logger.waitFor("STATUS ");
        if (status && *status == "STATUS " + std::to_string(logging)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string log(LineProcess &logger, const std::string &command) {
    logger.send(command);
    return logger.waitFor("LOG ").value_or("no answer");
}

// The agent is registered once the daemon lists it.
bool waitListed(Client &client, uint32_t pid) {
    for (int i = 0; i < 500; ++i) {
        client.send(processCommand(CMD_QUERY_AGENT_LIST, 900, pid));
        auto list = client.waitFor(CMD_AGENT_LIST, 900);
        if (list && list->info.agent_list.agentNames.count == 1) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(skelbind_native, logsWhileMonitoredAndStartsAgainAfterAStop) {
    TempDir files;
    const std::string logFile = files.path() + "/deep/er/native.log";
    DaemonOptions options;
    options.body += "<Agent name=\"nativeLogger\"/><Agent name=\"fileLogger\" logFile=\"" + logFile + "\"/>";
    Daemon daemon(options);
    Client client(daemon);
    UnitListener data;
    auto logger = startLogger(daemon.pipeDirectory(), "nativeLogger");
    auto registered = logger->waitFor("REGISTERED ");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->substr(11, registered->find(' ', 11) - 11), std::to_string(logger->pid()));
    ASSERT_TRUE(waitListed(client, logger->pid()));
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 1, logger->pid(), "nativeLogger"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 1));

    EXPECT_EQ(log(*logger, "log 0 too early"), "LOG 1");
    // Custom data mean nothing to a logging agent: ignored.
    client.send(customCommand(CMD_BINARY_CUSTOM, 2, logger->pid(), "nativeLogger", "\x01\x02"));
    client.send(customCommand(CMD_CUSTOM, 3, logger->pid(), "nativeLogger", "hello"));
    client.send(startRemote(4, logger->pid(), "nativeLogger", data.port()));
    ASSERT_TRUE(waitStatus(*logger, 1));
    EXPECT_EQ(log(*logger, "log 0 one"), "LOG 0");
    EXPECT_EQ(log(*logger, "log 1 two"), "LOG 0");
    EXPECT_EQ(data.waitUnits(0, 2), (std::vector<Unit>{{0, "one"}, {1, "two"}}));

    client.send(agentCommand(CMD_STOP_MONITOR, 5, logger->pid(), "nativeLogger"));
    ASSERT_TRUE(waitStatus(*logger, 0));
    EXPECT_TRUE(data.waitClosed(0));
    // Until its flusher has ended, the daemon would reuse the old channel.
    ASSERT_TRUE(daemon.waitForLog("Returning from flushing thread after cleaning up storage"));
    EXPECT_EQ(log(*logger, "log 0 between"), "LOG 1");
    client.send(startRemote(6, logger->pid(), "nativeLogger", data.port()));
    ASSERT_TRUE(waitStatus(*logger, 1)) << logger->transcript() << daemon.serviceLog();
    EXPECT_EQ(log(*logger, "log 2 three"), "LOG 0");
    EXPECT_EQ(data.waitUnits(1, 1), (std::vector<Unit>{{2, "three"}}));
    EXPECT_EQ(data.waitUnits(0, 0).size(), 2u);

    // A second agent of the same program logs to its file.
    auto fileLogger = startLogger(daemon.pipeDirectory(), "fileLogger");
    ASSERT_TRUE(fileLogger->waitFor("REGISTERED "));
    ASSERT_TRUE(waitListed(client, fileLogger->pid()));
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 7, fileLogger->pid(), "fileLogger"));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 7));
    client.send(startLocal(8, fileLogger->pid(), "fileLogger"));
    ASSERT_TRUE(waitStatus(*fileLogger, 1));
    EXPECT_EQ(log(*fileLogger, "log 0 alpha"), "LOG 0");
    EXPECT_EQ(log(*fileLogger, "log 1 beta"), "LOG 0");
    fileLogger->send("quit");
    EXPECT_EQ(fileLogger->waitFor("BYE"), "BYE 0");
    // The second flusher of the test (the file's) has ended.
    const std::string ended = "Returning from flushing thread after cleaning up storage";
    for (int i = 0; i < 500 && daemon.countLog(ended) < 2; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(daemon.countLog(ended), 2);
    EXPECT_EQ(readFile(logFile), "alpha\nbeta\n");
    EXPECT_EQ(data.error(), "");
}

// The stand-in daemon: the agent's registration arrives on its master pipe
// and it writes commands to the agent's pipe.
class skelbind_native_remote : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("KO_PIPE_DIR", dir_.path().c_str(), 1);
        daemon_ = std::make_unique<kotest::FakeDaemon>();
        ASSERT_TRUE(daemon_->serving());
    }
    void TearDown() override { daemon_.reset(); }

    void send(uint32_t tag, const std::function<void(Command &)> &fill) {
        Command *command = nullptr;
        kotest::MessagePtr message = kotest::newMessage(tag, &command);
        std::memset(&command->info, 0, sizeof(command->info));
        fill(*command);
        ASSERT_TRUE(daemon_->sendToAgent(message.get()));
    }

    TempDir dir_;
    std::unique_ptr<kotest::FakeDaemon> daemon_;
};

TEST_F(skelbind_native_remote, stopThenStartOpensANewSocket) {
    UnitListener data;
    LineProcess logger({KO_NATIVE_LOGGER, "remoteLogger"}, {"KO_PIPE_DIR=" + dir_.path()});
    kotest::MessagePtr registration = daemon_->next();
    ASSERT_TRUE(registration);
    Command *reg = kotest::firstCommand(registration);
    ASSERT_EQ(reg->tag, static_cast<uint32_t>(CMD_REGISTER_AGENT));
    ASSERT_TRUE(daemon_->openAgent(kotest::text(reg->info.register_agent.agentUUID)));
    ASSERT_TRUE(daemon_->sendConfiguration(*reg, "node", {}));
    auto start = [&](uint32_t context) {
        send(CMD_START_MONITOR_REMOTE, [&](Command &c) {
            c.info.start_monitor_remote.context = context;
            ko_createKOSTRING(&c.info.start_monitor_remote.agentName, "remoteLogger");
            c.info.start_monitor_remote.ipAddress = 0x0100007f;  // 127.0.0.1, first octet first in memory
            c.info.start_monitor_remote.port = data.port();
        });
    };
    send(CMD_BINARY_CUSTOM, [](Command &c) {
        ko_createKOSTRING(&c.info.binary_custom.agentName, "remoteLogger");
        ko_createKOSTRING(&c.info.binary_custom.data, "ignored");
    });
    start(1);
    ASSERT_TRUE(waitStatus(logger, 1));
    EXPECT_EQ(log(logger, "log 0 first"), "LOG 0");
    start(2);  // while logging: nothing new
    send(CMD_STOP_MONITOR, [](Command &c) { ko_createKOSTRING(&c.info.stop_monitor.agentName, "remoteLogger"); });
    ASSERT_TRUE(waitStatus(logger, 0));
    EXPECT_TRUE(data.waitClosed(0));
    start(3);
    ASSERT_TRUE(waitStatus(logger, 1));
    EXPECT_EQ(log(logger, "log 0 second"), "LOG 0");
    EXPECT_EQ(data.waitUnits(1, 1), (std::vector<Unit>{{0, "second"}}));
    EXPECT_EQ(data.waitUnits(0, 1), (std::vector<Unit>{{0, "first"}}));
    EXPECT_EQ(data.accepted(), 2);
    logger.send("quit");
    EXPECT_TRUE(logger.waitFor("BYE"));
    // It deregistered: CMD_AGENT_INACTIVE on the master pipe.
    bool inactive = false;
    while (!inactive) {
        kotest::MessagePtr m = daemon_->next();
        if (!m) break;
        inactive = kotest::firstCommand(m)->tag == CMD_AGENT_INACTIVE;
    }
    EXPECT_TRUE(inactive);
}

}  // namespace

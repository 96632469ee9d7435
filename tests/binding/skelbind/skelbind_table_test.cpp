// skelbind's native interface in the test process, against the kobind
// tests' stand-in daemon: the agent table (reuse by name, growth, freed
// records taken again), monitoring commands and what each does to
// logAgent_logMessage, units cut at character boundaries, and the process
// and thread ids.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../binding_fixture.h"
#include "koshm.h"
#include "skelbind.h"
#include "unit_listener.h"

namespace kotest {
namespace {

class SkelbindTable : public BindingTest {
protected:
    void SetUp() override {
        BindingTest::SetUp();  // the pipe directory first
        daemon_ = std::make_unique<FakeDaemon>();
        ASSERT_TRUE(daemon_->serving());
    }
    void TearDown() override {
        daemon_.reset();
        BindingTest::TearDown();
    }

    // A registered agent whose pipe the daemon holds.
    LogAgent *registerOpened(const std::string &name) {
        LogAgent *agent = logAgent_registerAgent(name.c_str(), "Unit");
        EXPECT_NE(agent, nullptr);
        registration_ = acceptRegistration(*daemon_);
        return agent;
    }

    void send(uint32_t tag, const std::string &agent, const std::function<void(Command &)> &fill = {}) {
        Command *command = nullptr;
        MessagePtr message = newMessage(tag, &command);
        std::memset(&command->info, 0, sizeof(command->info));
        // Every tag sent here keeps the agent's name right after the context
        // and process id, as KOCmdAgent does.
        ko_createKOSTRING(&command->info.stop_monitor.agentName, agent.c_str());
        if (fill) fill(*command);
        ASSERT_TRUE(daemon_->sendToAgent(message.get()));
    }

    void startRemote(const std::string &agent, uint16_t port) {
        send(CMD_START_MONITOR_REMOTE, agent, [port](Command &c) {
            c.info.start_monitor_remote.ipAddress = 0x0100007f;
            c.info.start_monitor_remote.port = port;
        });
    }

    static bool waitLogging(LogAgent *agent, int logging) {
        return eventually([&] { return logAgent_isLogging(agent) == logging; }, std::chrono::seconds(10));
    }

    std::unique_ptr<FakeDaemon> daemon_;
    MessagePtr registration_;
};

TEST_F(SkelbindTable, monitoringCommandsDecideWhatIsWritten) {
    UnitListener data;
    LogAgent *agent = registerOpened("tableAgent");
    EXPECT_EQ(logAgent_logMessage(agent, "early", 5, 0), 1);  // not monitored: nothing written

    // Custom data mean nothing to a logging agent.
    send(CMD_BINARY_CUSTOM, "tableAgent", [](Command &c) { ko_createKOSTRING(&c.info.binary_custom.data, "x"); });
    send(CMD_CUSTOM, "tableAgent", [](Command &c) { ko_createKOSTRING(&c.info.custom.data, "y"); });
    // A command for another agent name is not this agent's.
    startRemote("someoneElse", data.port());
    startRemote("tableAgent", data.port());
    ASSERT_TRUE(waitLogging(agent, 1));
    EXPECT_EQ(logAgent_logMessage(agent, "one", 3, 0), 0);

    // Longer than a unit: cut at character boundaries (a 2-byte UTF-8
    // character and a UTF-16 surrogate pair straddle the 65535-byte mark).
    std::string utf8(65534, 'a');
    utf8 += "\xc3\xa9tail";
    EXPECT_EQ(logAgent_logMessage(agent, utf8.data(), static_cast<uint32_t>(utf8.size()), KOTRANSPORT_UTF8), 0);
    std::u16string utf16(32766, u'b');
    utf16 += u"\U0001F600end";
    EXPECT_EQ(logAgent_logMessage(agent, utf16.data(), static_cast<uint32_t>(utf16.size() * 2), KOTRANSPORT_UTF16), 0);
    std::string bytes(70000, '\x01');
    EXPECT_EQ(logAgent_logMessage(agent, bytes.data(), static_cast<uint32_t>(bytes.size()), KOTRANSPORT_BYTES), 0);
    const std::string utf16Bytes(reinterpret_cast<const char *>(utf16.data()), utf16.size() * 2);
    std::vector<Unit> expected = {
        {0, "one"},
        {1, utf8.substr(0, 65534)}, {1, utf8.substr(65534)},
        {2, utf16Bytes.substr(0, 65532)}, {2, utf16Bytes.substr(65532)},
        {0, bytes.substr(0, 65535)}, {0, bytes.substr(65535)},
    };
    std::vector<Unit> units = data.waitUnits(0, expected.size());
    ASSERT_EQ(units.size(), expected.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].kind, expected[i].kind) << i;
        EXPECT_TRUE(units[i].bytes == expected[i].bytes) << "unit " << i << " of " << units[i].bytes.size() << " bytes";
    }

    startRemote("tableAgent", data.port());  // while logging: nothing new
    send(CMD_STOP_MONITOR, "tableAgent");
    ASSERT_TRUE(waitLogging(agent, 0));
    EXPECT_TRUE(data.waitClosed(0));
    EXPECT_EQ(logAgent_logMessage(agent, "between", 7, 0), 1);
    startRemote("tableAgent", data.port());  // after a stop: a new socket
    ASSERT_TRUE(waitLogging(agent, 1));
    EXPECT_EQ(logAgent_logMessage(agent, "two", 3, 0), 0);
    EXPECT_EQ(data.waitUnits(1, 1), (std::vector<Unit>{{0, "two"}}));
    EXPECT_EQ(data.accepted(), 2);

    // A local start while logging to a socket keeps the socket.
    send(CMD_START_MONITOR_LOCAL, "tableAgent",
         [](Command &c) { ko_createKOSTRING(&c.info.start_monitor_local.bufferName, "noSuchChannelHere"); });
    send(CMD_STOP_MONITOR, "tableAgent");
    ASSERT_TRUE(waitLogging(agent, 0));

    logAgent_deregisterAgent(agent);
    EXPECT_EQ(logAgent_getBinding(agent), nullptr);
    EXPECT_EQ(logAgent_logMessage(agent, "late", 4, 0), 1);
    logAgent_deregisterAgent(agent);  // a second time: nothing
    EXPECT_EQ(data.error(), "");
}

TEST_F(SkelbindTable, aNewChannelNameWhileLoggingMovesTheAgentToIt) {
    const std::string base = "sktab" + std::to_string(::getpid());
    RamboHandle first{}, second{};
    ASSERT_EQ(ossRamboCreate((base + "a").c_str(), 0x20000, 0, 0, &first, nullptr, nullptr), 0);
    ASSERT_EQ(ossRamboCreate((base + "b").c_str(), 0x20000, 0, 0, &second, nullptr, nullptr), 0);
    LogAgent *agent = registerOpened("movingAgent");
    auto startLocal = [&](const std::string &channel) {
        send(CMD_START_MONITOR_LOCAL, "movingAgent",
             [&](Command &c) { ko_createKOSTRING(&c.info.start_monitor_local.bufferName, channel.c_str()); });
    };
    startLocal(base + "a");
    ASSERT_TRUE(waitLogging(agent, 1));
    EXPECT_EQ(logAgent_logMessage(agent, "to a", 4, 0), 0);
    EXPECT_EQ(first.controlBlock->slotCounter, 1u);  // one unit: header and 4 bytes in one slot
    // An empty name means "keep the channel you have".
    startLocal("");
    startLocal(base + "b");
    ASSERT_TRUE(eventually([&] { return ko_getShmAttachCount(&second) == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(logAgent_logMessage(agent, "to b", 4, 0), 0);
    EXPECT_EQ(second.controlBlock->slotCounter, 1u);
    EXPECT_EQ(first.controlBlock->slotCounter, 1u);
    EXPECT_TRUE(eventually([&] { return ko_getShmAttachCount(&first) == 1; }, std::chrono::seconds(10)));  // let go of
    logAgent_deregisterAgent(agent);
    EXPECT_TRUE(eventually([&] { return ko_getShmAttachCount(&second) == 1; }, std::chrono::seconds(10)));
    ossRamboDestroy(&first);
    ossRamboDestroy(&second);
}

TEST_F(SkelbindTable, theSameNameIsTheSameRecordAndFreedRecordsAreTakenAgain) {
    LogAgent *first = registerOpened("sameName");
    std::string firstUUID = text(logAgent_getBinding(first)->agentUUID);
    LogAgent *again = logAgent_registerAgent("sameName", "Unit");
    EXPECT_EQ(again, first);
    // The daemon hears the new registration, then the old binding leave.
    MessagePtr second = daemon_->next();
    ASSERT_TRUE(second);
    EXPECT_EQ(firstCommand(second)->tag, static_cast<uint32_t>(CMD_REGISTER_AGENT));
    std::string secondUUID = text(firstCommand(second)->info.register_agent.agentUUID);
    EXPECT_NE(secondUUID, firstUUID);
    EXPECT_EQ(text(logAgent_getBinding(first)->agentUUID), secondUUID);
    // Names are case-sensitive.
    LogAgent *other = logAgent_registerAgent("SAMENAME", "Unit");
    EXPECT_NE(other, first);

    // More agents than the table's first slots: it grows; every record is its own.
    std::vector<LogAgent *> agents;
    std::set<LogAgent *> distinct{first, other};
    for (int i = 0; i < 14; ++i) {
        agents.push_back(logAgent_registerAgent(("grow" + std::to_string(i)).c_str(), "Unit"));
        distinct.insert(agents.back());
    }
    EXPECT_EQ(distinct.size(), 16u);
    for (LogAgent *agent : agents) EXPECT_NE(logAgent_getBinding(agent), nullptr);
    logAgent_deregisterAgent(agents[3]);
    LogAgent *taken = logAgent_registerAgent("newcomer", "Unit");
    EXPECT_EQ(taken, agents[3]);  // the first free slot
    EXPECT_EQ(text(logAgent_getBinding(taken)->agentName), "newcomer");
    for (LogAgent *agent : agents) logAgent_deregisterAgent(agent);
    logAgent_deregisterAgent(first);
    logAgent_deregisterAgent(other);
    EXPECT_EQ(logAgent_registerAgent(nullptr, "Unit"), nullptr);
}

TEST_F(SkelbindTable, processAndThreadIds) {
    KOSTRING *pid = logAgent_getCurrentProcessId();
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(text(*pid), std::to_string(::getpid()));
    ko_destroyKOSTRING(pid);
    ko_free(pid);
    EXPECT_EQ(logAgent_getCurrentThreadId(), static_cast<uint32_t>(::syscall(SYS_gettid)));
    uint32_t other = 0;
    std::thread([&] { other = logAgent_getCurrentThreadId(); }).join();
    EXPECT_NE(other, logAgent_getCurrentThreadId());
}

}  // namespace
}  // namespace kotest

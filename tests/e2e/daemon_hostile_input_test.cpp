// Hostile and broken input never takes the daemon down: random bytes,
// truncated frames, absurd lengths, malformed commands, and thousands of
// short-lived connections. After each, another client is still served.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <random>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

std::vector<char> frameHeader(uint32_t length, uint32_t type = 1) {
    std::vector<char> bytes = {char(0x81), char(0x77), char(0x88), char(0x80), 0, 0, 1, 0};
    // type, ticket, length, and an empty key: the 24 bytes a frame header needs.
    for (uint32_t value : {type, 0u, length, 0u})
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    return bytes;
}

void putWord(std::vector<char> &bytes, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
}

// A control message of the given commands' raw bytes, with a correct length.
std::vector<char> rawMessage(const std::vector<char> &commands, uint32_t count) {
    std::vector<char> bytes = frameHeader(static_cast<uint32_t>(28 + commands.size()));
    putWord(bytes, count);
    bytes.insert(bytes.end(), commands.begin(), commands.end());
    return bytes;
}

}  // namespace

TEST(DaemonHostileInput, survivesGarbageTruncationAndImpossibleLengths) {
    Daemon daemon;
    std::mt19937 random(12345);
    struct Case {
        const char *name;
        std::vector<char> bytes;
        bool daemonCloses;  // the daemon drops the connection itself
    };
    std::vector<Case> cases;
    std::vector<char> noise(65536);
    for (char &c : noise) c = static_cast<char>(random());
    cases.push_back({"random bytes", noise, false});
    std::vector<char> truncated = frameHeader(2000);
    truncated.resize(100, 'x');
    cases.push_back({"truncated large frame", truncated, false});
    cases.push_back({"length 0xFFFFFFFF", frameHeader(0xFFFFFFFFu), true});
    cases.push_back({"length above the limit", frameHeader(64u * 1024 * 1024), true});
    std::vector<char> tiny = frameHeader(0);
    std::vector<char> ten = frameHeader(10);
    tiny.insert(tiny.end(), ten.begin(), ten.end());
    tiny.resize(tiny.size() + 8, 0);
    cases.push_back({"lengths 0 and 10", tiny, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        do {
            Client hostile(daemon);
            ASSERT_TRUE(hostile.sendBytes(c.bytes.data(), c.bytes.size()));
            if (c.daemonCloses) {
                EXPECT_TRUE(hostile.waitClosed());
            }
        } while (false);
        EXPECT_TRUE(daemonAnswers(daemon));
    }
    EXPECT_TRUE(daemon.waitForLog("Message of length 2000 truncated due to connection loss"));
    EXPECT_TRUE(daemon.waitForLog("Message of length 4294967295 exceeds the limit"));
    EXPECT_TRUE(daemon.running());
}

TEST(DaemonHostileInput, dropsMalformedCommandsAndKeepsTheConnection) {
    Daemon daemon;
    Client client(daemon);
    struct Case {
        const char *name;
        std::vector<char> bytes;
    };
    std::vector<Case> cases;
    std::vector<char> command;
    // A string that claims more bytes than the message holds.
    putWord(command, CMD_QUERY_AGENT_DETAILS);
    putWord(command, 1);
    putWord(command, 2);
    putWord(command, 0x7ffffff0);
    cases.push_back({"string past the end", rawMessage(command, 1)});
    command.clear();
    // A list count far beyond the bytes present.
    putWord(command, CMD_PROCESS_LIST);
    putWord(command, 1);
    putWord(command, 0xfffffff0);
    cases.push_back({"huge list count", rawMessage(command, 1)});
    command.clear();
    // More commands announced than present.
    putWord(command, CMD_QUERY_PROCESS_LIST);
    putWord(command, 3);
    cases.push_back({"command count too high", rawMessage(command, 1000000)});
    command.clear();
    // Tags the dispatcher does not know, with and without trailing bytes.
    putWord(command, 200);
    putWord(command, 5);
    putWord(command, 0xdeadbeef);
    cases.push_back({"unknown tags", rawMessage(command, 3)});
    command.clear();
    // Commands that name processes and agents nobody has.
    for (uint32_t tag : {CMD_ATTACH_TO_AGENT, CMD_DETACH_FROM_AGENT, CMD_STOP_MONITOR, CMD_CUSTOM,
                         CMD_KILL_PROCESS, CMD_PEER_MONITOR_FORWARD, CMD_PEER_UNREACHABLE, CMD_AGENT_INACTIVE}) {
        MessagePtr message = newMessage();
        addCommand(message.get(), tag);
        cases.push_back({"empty members", encode(message.get())});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.sendBytes(c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(client.sync());
    }
    EXPECT_TRUE(daemonAnswers(daemon));
}

TEST(DaemonHostileInput, masterPipeSurvivesGarbageFromAgents) {
    Daemon daemon;
    FakeAgent hostile(daemon, "hostile");
    std::vector<char> noise(5000, '\x81');
    ASSERT_TRUE(hostile.sendBytes(noise.data(), noise.size()));
    std::vector<char> header = frameHeader(0xFFFFFFFFu);
    ASSERT_TRUE(hostile.sendBytes(header.data(), header.size()));
    // Commands that name no agent, and an agent command for a process
    // nobody registered.
    MessagePtr nameless = newMessage();
    addCommand(nameless.get(), 5);
    ASSERT_TRUE(hostile.send(nameless));
    ASSERT_TRUE(hostile.send(customCommand(CMD_CUSTOM, 0, 999999, "ghost", "boo")));
    MessagePtr empty = newMessage();
    ASSERT_TRUE(hostile.send(empty));

    FakeAgent good(daemon, "good");
    ASSERT_TRUE(good.registerWithDaemon());
    EXPECT_TRUE(good.waitFor(CMD_AGENT_CONFIGURATION));
    EXPECT_TRUE(daemon.waitForLog("Could not find process 999999.  The model may be missing information"));
    EXPECT_TRUE(daemonAnswers(daemon));
}

TEST(DaemonHostileInput, thousandsOfShortConnectionsLeakNeitherThreadsNorDescriptors) {
    Daemon daemon;
    ASSERT_TRUE(daemonAnswers(daemon));
    int threadsBefore = daemon.threadCount();
    int descriptorsBefore = daemon.openDescriptors();
    std::vector<char> half = encode(contextCommand(CMD_QUERY_PROCESS_LIST, 1).get());
    for (int i = 0; i < 2000; ++i) {
        Client client(daemon);
        ASSERT_TRUE(client.connected()) << "connection " << i;
        if (i % 3 == 1) client.sendBytes(half.data(), 10);          // a partial frame
        if (i % 3 == 2) client.sendBytes(half.data(), half.size());  // a whole request, answer unread
    }
    EXPECT_TRUE(daemonAnswers(daemon));
    // Connection threads end with their connections; give the last ones time.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((daemon.threadCount() > threadsBefore || daemon.openDescriptors() > descriptorsBefore) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(daemon.threadCount(), threadsBefore);
    EXPECT_LE(daemon.openDescriptors(), descriptorsBefore);
    EXPECT_TRUE(daemon.running());
}

// Replies are sent under the registry lock: a client that never reads must
// not hold the daemon up for ever. Its sends give up and it is dropped,
// while a client that reads gets the same large reply whole.
TEST(DaemonHostileInput, clientThatNeverReadsIsDroppedAndOthersAreServed) {
    DaemonOptions options;
    std::string value(4096, 'v');
    for (int i = 0; i < 500; ++i)
        options.body += "<Option type=\"t\" name=\"n" + std::to_string(i) + "\" value=\"" + value + "\"/>";
    Daemon daemon(options);

    Client hostile(daemon);
    int receiveBuffer = 4096;
    ::setsockopt(hostile.nativeSocket(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    hostile.pauseReading();
    std::vector<char> query = encode(propertyQuery(1, "*", "*", "").get());
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(hostile.sendBytes(query.data(), query.size()));

    EXPECT_TRUE(daemon.waitForLog("sending Message", 3 * kWait));
    EXPECT_TRUE(daemonAnswers(daemon));
    // A client that reads gets the same 2 MB reply whole: the daemon sends
    // it in as many pieces as the connection takes.
    Client reader(daemon);
    ASSERT_TRUE(reader.send(propertyQuery(2, "*", "*", "")));
    auto list = reader.waitFor(CMD_PROPERTY_LIST, 2);
    ASSERT_TRUE(list);
    const KOEntryList &entries = list->info.property_list.entries;
    ASSERT_EQ(entries.count, 500u);
    for (uint32_t i = 0; i < entries.count; ++i) {
        ASSERT_EQ(textOf(entries.data[i]->name), "n" + std::to_string(i));
        ASSERT_EQ(textOf(entries.data[i]->value), value);
    }
    // The one that never read was dropped: what the daemon managed to send
    // it is followed by the end of the connection.
    EXPECT_TRUE(waitForEndOfStream(hostile.nativeSocket()));
}

// Messages to agents are sent under the registry lock too: an agent that
// never reads its pipe must not hold the daemon up for ever. The send gives
// up and the agent is kept without its pipe.
TEST(DaemonHostileInput, agentThatNeverReadsItsPipeDoesNotStallTheDaemon) {
    DaemonOptions options;
    std::string value(4096, 'v');
    for (int i = 0; i < 500; ++i)
        options.body += "<Option type=\"t\" name=\"n" + std::to_string(i) + "\" value=\"" + value + "\"/>";
    Daemon daemon(options);
    ChildProcess process;
    FakeAgent agent(daemon, "deaf", process.pid(), "t", /*createPipe=*/false);
    int pipe = listenOnPipe(daemon, agent.uuid());
    ASSERT_GE(pipe, 0);
    ASSERT_TRUE(agent.registerWithDaemon());
    // The answer (2 MB of properties) goes to the agent's pipe, which takes
    // only what its buffers hold.
    ASSERT_TRUE(agent.send(propertyQuery(1, "*", "*", agent.uuid())));

    EXPECT_TRUE(daemon.waitForLog("Closed the pipe of agent " + agent.uuid(), 3 * kWait));
    EXPECT_EQ(daemon.countLog("Error " + std::to_string(ETIMEDOUT) + " sending message to agent " + agent.uuid()), 1);
    EXPECT_TRUE(daemonAnswers(daemon));
    // The agent stays registered; what is sent to it now fails at once.
    Client client(daemon);
    client.send(processCommand(CMD_QUERY_AGENT_LIST, 2, process.pid()));
    auto list = client.waitFor(CMD_AGENT_LIST, 2);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->info.agent_list.agentNames.count, 1u);
    client.send(agentCommand(CMD_ATTACH_TO_AGENT, 3, process.pid(), "deaf"));
    EXPECT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 3));
    EXPECT_TRUE(client.sync());
    ::close(pipe);
}

// An agent may announce any process id; a kill request for the daemon's own
// process, or for ids kill() would read as process groups, ends nothing.
TEST(DaemonHostileInput, killNeverEndsTheDaemonOrProcessGroups) {
    Daemon daemon;
    for (uint32_t pid : {static_cast<uint32_t>(daemon.pid()), 0xffffffffu, 0u}) {
        SCOPED_TRACE(pid);
        FakeAgent agent(daemon, "impostor", pid);
        ASSERT_TRUE(agent.registerWithDaemon());
        ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
        Client client(daemon);
        client.send(processCommand(CMD_KILL_PROCESS, 1, pid));
        ASSERT_TRUE(client.sync());
        EXPECT_TRUE(daemon.running());
    }
    EXPECT_TRUE(daemonAnswers(daemon));
}

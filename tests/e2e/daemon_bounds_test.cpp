// What one peer may cost the daemon is bounded: a master-pipe connection
// cannot keep the pipe, a message cannot decode into gigabytes, a client's
// interests go with it and are limited.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "../datachannel/agent_process.h"
#include "ko_e2e.h"

using namespace koe2e;

namespace {

void putWord(std::vector<char> &bytes, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
}

// A control message of count commands of a tag without members, padded
// with whatever commands follows.
std::vector<char> memberlessCommands(uint32_t count, const std::vector<char> &tail = {}, uint32_t tailCommands = 0) {
    std::vector<char> bytes = {char(0x81), char(0x77), char(0x88), char(0x80), 0, 0, 1, 0};
    putWord(bytes, 1);  // control message
    putWord(bytes, 0);  // ticket
    putWord(bytes, static_cast<uint32_t>(28 + 4 * std::size_t{count} + tail.size()));
    putWord(bytes, 0);  // empty key
    putWord(bytes, count + tailCommands);
    bytes.reserve(bytes.size() + 4 * std::size_t{count} + tail.size());
    for (uint32_t i = 0; i < count; ++i) putWord(bytes, 5);  // tag 5 has no members
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// What the daemon may keep after the refused messages. A daemon built with
// AddressSanitizer (as this test then is) holds freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kResidentLimitKiB = 512 * 1024;
#else
constexpr long kResidentLimitKiB = 96 * 1024;
#endif

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

// A local process that sends an empty message every second keeps its
// connection busy without ever being idle; it is dropped after its time, so
// an agent that queues behind it registers.
TEST(DaemonBounds, masterPipeConnectionThatKeepsSendingIsDroppedForTheNextAgent) {
    Daemon daemon;
    int hog = connectToPipe(daemon, "komaster");
    ASSERT_GE(hog, 0);
    std::atomic<bool> stop{false};
    std::vector<char> empty = memberlessCommands(0);
    std::thread sender([&] {
        while (!stop) {
            if (::send(hog, empty.data(), empty.size(), MSG_NOSIGNAL) < 0) break;
            for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(daemon.waitForLog("Processing message of length 28 bytes."));
    if (::access(dctest::findAgentProgram().c_str(), X_OK) == 0) {
        // A real agent (its binding waits 3 s for a busy pipe) gets in.
        dctest::AgentProcess real(daemon, "real");
        EXPECT_TRUE(real.waitFor("REGISTERED"));
        EXPECT_TRUE(daemon.waitForLog("Registered Agent"));
    }
    FakeAgent agent(daemon, "queued");
    EXPECT_TRUE(agent.registerWithDaemon());
    EXPECT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    EXPECT_TRUE(daemon.waitForLog("Dropping a connection of the agent pipe that has been served for"));
    stop = true;
    sender.join();
    ::close(hog);

    // Many messages on one connection: it is dropped after its quota.
    int burst = connectToPipe(daemon, "komaster");
    ASSERT_GE(burst, 0);
    for (int i = 0; i < 100; ++i) ::send(burst, empty.data(), empty.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(daemon.waitForLog("Dropping a connection of the agent pipe after 64 messages"));
    EXPECT_TRUE(waitForEndOfStream(burst));
    ::close(burst);
    FakeAgent next(daemon, "next");
    EXPECT_TRUE(next.registerWithDaemon());
    EXPECT_TRUE(next.waitFor(CMD_AGENT_CONFIGURATION));
}

// Eight 8 MiB messages of 4-byte commands would decode into gigabytes: they
// are refused before decoding, their connections dropped, and the daemon's
// memory stays small. A message within the bounds is served.
TEST(DaemonBounds, messagesThatDecodeBeyondTheirBoundsAreRefusedAndMemoryStaysSmall) {
    Daemon daemon;
    ASSERT_TRUE(daemonAnswers(daemon));
    const uint32_t commands = (8u * 1024 * 1024 - 28) / 4;
    std::vector<char> amplifier = memberlessCommands(commands);
    {
        std::vector<std::unique_ptr<Client>> hostile;
        for (int i = 0; i < 8; ++i) hostile.push_back(std::make_unique<Client>(daemon));
        std::vector<std::thread> senders;
        for (auto &client : hostile)
            senders.emplace_back([&amplifier, &client] { client->sendBytes(amplifier.data(), amplifier.size()); });
        for (std::thread &sender : senders) sender.join();
        for (auto &client : hostile) EXPECT_TRUE(client->waitClosed());
    }
    EXPECT_EQ(daemon.countLog("Message of " + std::to_string(commands) + " commands exceeds the limit of 4096"), 8);
    EXPECT_TRUE(daemonAnswers(daemon));
    long resident = residentKiB(daemon.pid());
    EXPECT_GT(resident, 0);
    EXPECT_LT(resident, kResidentLimitKiB) << "the daemon kept " << resident << " KiB";

    // A launch request whose environment list is two million empty strings
    // costs more than its bound once decoded.
    std::vector<char> launch;
    putWord(launch, CMD_LAUNCH_PROCESS);
    for (uint32_t member : {1u, 0u, 0u, 0u, 0u, 0u}) putWord(launch, member);  // context .. location (empty)
    putWord(launch, 2000000);
    for (int i = 0; i < 2000000; ++i) putWord(launch, 0);
    putWord(launch, 0);  // no agents
    {
        Client client(daemon);
        std::vector<char> message = memberlessCommands(0, launch, 1);
        ASSERT_TRUE(client.sendBytes(message.data(), message.size()));
        EXPECT_TRUE(client.waitClosed());
    }
    EXPECT_TRUE(daemon.waitForLog("decodes to"));

    // 4096 commands are within the bound.
    Client client(daemon);
    std::vector<char> query;
    putWord(query, CMD_QUERY_PROCESS_LIST);
    putWord(query, 77);
    std::vector<char> many = memberlessCommands(4095, query, 1);
    ASSERT_TRUE(client.sendBytes(many.data(), many.size()));
    EXPECT_TRUE(client.waitFor(CMD_PROCESS_LIST, 77));
}

// Interests a client registered and no agent took up are freed when the
// client goes, and one client may hold at most 1024 of them.
TEST(DaemonBounds, interestsGoWithTheirClientAndAreBoundedPerClient) {
    Daemon daemon;
    ChildProcess process;
    FakeAgent agent(daemon, "present", process.pid());
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    {
        Client client(daemon);
        for (int i = 0; i < 10; ++i)
            client.send(agentCommand(CMD_REGISTER_AGENT_INTEREST, i, process.pid(), "absent" + std::to_string(i)));
        // An attachment to the registered agent is not an interest.
        client.send(agentCommand(CMD_ATTACH_TO_AGENT, 20, process.pid(), "present"));
        ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 20));
    }
    EXPECT_TRUE(daemon.waitForLog("Dropped 10 agent interests of the departing client"));

    {
        Client client(daemon);
        MessagePtr message = koe2e::newMessage();
        for (int i = 0; i < 1100; ++i) {
            KOCmdAgent &interest = addCommand(message.get(), CMD_REGISTER_AGENT_INTEREST)->info.register_agent_interest;
            interest.context = static_cast<uint32_t>(i);
            interest.processId = process.pid();
            setText(&interest.agentName, "many" + std::to_string(i));
        }
        ASSERT_TRUE(client.send(message));
        ASSERT_TRUE(client.sync());
        EXPECT_EQ(daemon.countLog("agent interests, the most it may"), 1100 - 1024);
        EXPECT_TRUE(daemon.waitForLog("ignoring the interest in many1024"));
    }
    EXPECT_TRUE(daemon.waitForLog("Dropped 1024 agent interests of the departing client"));
    // The attached agent was detached, not dropped.
    Client client(daemon);
    client.send(processCommand(CMD_QUERY_AGENT_LIST, 3, process.pid()));
    auto list = client.waitFor(CMD_AGENT_LIST, 3);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->info.agent_list.agentNames.count, 1u);
}

// Commands from the daemon to the agent: order, content, the start-up wait,
// and robustness against malformed bytes on the agent's pipe.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>

#include "binding_fixture.h"

namespace kotest {
namespace {

using namespace std::chrono_literals;

class BindingCommands : public BindingTest {
protected:
    // An agent registered with daemon, its configuration delivered.
    void registerWith(FakeDaemon &daemon, Agent &agent) {
        Recorder::instance().reset(agent.handle);
        ASSERT_NE(acceptRegistration(daemon), nullptr);
        ASSERT_TRUE(eventually([&] { return kobind_isRegistered(agent.handle) == 1; }));
    }
};

// One command of each kind the daemon sends agents, with distinct content.
MessagePtr commandOfKind(int kind, int n, const std::string &agent) {
    Command *c = nullptr;
    std::string payload = "payload-" + std::to_string(n);
    switch (kind % 5) {
    case 0:
        return customMessage(agent, payload, static_cast<uint32_t>(n));
    case 1: {
        MessagePtr m = newMessage(CMD_BINARY_CUSTOM, &c);
        std::string bytes = payload + std::string("\0\x01\xff", 3);
        c->info.binary_custom.context = static_cast<uint32_t>(n);
        ko_createKOSTRING(&c->info.binary_custom.agentName, agent.c_str());
        ko_createKOSTRING3(&c->info.binary_custom.data, bytes.data(), static_cast<uint32_t>(bytes.size()));
        return m;
    }
    case 2: {
        MessagePtr m = newMessage(CMD_START_MONITOR_LOCAL, &c);
        c->info.start_monitor_local.context = static_cast<uint32_t>(n);
        ko_createKOSTRING(&c->info.start_monitor_local.agentName, agent.c_str());
        ko_createKOSTRING(&c->info.start_monitor_local.bufferName, payload.c_str());
        return m;
    }
    case 3: {
        MessagePtr m = newMessage(CMD_SET_NV_PAIR, &c);
        c->info.set_nv_pair.context = static_cast<uint32_t>(n);
        ko_createKOSTRING(&c->info.set_nv_pair.agentName, agent.c_str());
        ko_createKOSTRING(&c->info.set_nv_pair.type, "SETOPTION");
        ko_createKOSTRING(&c->info.set_nv_pair.name, "name");
        ko_createKOSTRING(&c->info.set_nv_pair.value, payload.c_str());
        return m;
    }
    default: {
        MessagePtr m = newMessage(CMD_STOP_MONITOR, &c);
        c->info.stop_monitor.context = static_cast<uint32_t>(n);
        ko_createKOSTRING(&c->info.stop_monitor.agentName, agent.c_str());
        return m;
    }
    }
}

std::string expectedData(int kind, int n) {
    std::string payload = "payload-" + std::to_string(n);
    switch (kind % 5) {
    case 1: return payload + std::string("\0\x01\xff", 3);
    case 4: return "";
    default: return payload;
    }
}

TEST_F(BindingCommands, CommandsReachTheHandlerInOrderWithTheirContent) {
    FakeDaemon daemon;
    Agent agent("orderAgent", "Profiler");
    registerWith(daemon, agent);

    // Commands written before the listener starts wait for it; the rest go
    // out in single writes, several messages per write and messages split
    // across writes.
    constexpr int kCommands = 300;
    std::vector<unsigned char> stream;
    for (int n = 0; n < kCommands; ++n) {
        MessagePtr m = commandOfKind(n, n, "orderAgent");
        std::vector<unsigned char> bytes = encode(m.get());
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    std::mt19937 random(7);
    std::size_t at = 0;
    bool started = false;
    while (at < stream.size()) {
        std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + random() % 700);
        ASSERT_TRUE(daemon.sendBytes(&stream[at], piece));
        at += piece;
        if (!started && at > stream.size() / 3) {
            kobind_startListener(agent.handle, 0);
            kobind_startListener(agent.handle, 0);  // a second call starts nothing new
            started = true;
        }
    }
    ASSERT_TRUE(Recorder::instance().waitFor(kCommands + 1));
    std::vector<Seen> seen = Recorder::instance().seen();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCommands + 1));
    EXPECT_EQ(seen[0].tag, static_cast<uint32_t>(CMD_CONTROLLER_AVAILABLE));
    static const uint32_t kTags[] = {CMD_CUSTOM, CMD_BINARY_CUSTOM, CMD_START_MONITOR_LOCAL, CMD_SET_NV_PAIR,
                                     CMD_STOP_MONITOR};
    for (int n = 0; n < kCommands; ++n) {
        const Seen &s = seen[static_cast<std::size_t>(n) + 1];
        ASSERT_EQ(s.tag, kTags[n % 5]) << "command " << n;
        EXPECT_EQ(s.context, static_cast<uint32_t>(n));
        EXPECT_EQ(s.agentName, "orderAgent");
        EXPECT_EQ(s.data, expectedData(n, n)) << "command " << n;
        EXPECT_EQ(s.thread, seen[0].thread);  // one listener thread
        EXPECT_NE(s.thread, std::this_thread::get_id());
    }
}

TEST_F(BindingCommands, SeveralCommandsInOneMessageArriveInTheirOrder) {
    FakeDaemon daemon;
    Agent agent("multiAgent", "Profiler");
    registerWith(daemon, agent);
    kobind_startListener(agent.handle, 0);

    MessagePtr message(ko_createMessage(KO_MESSAGE_CONTROL, 0));
    for (const char *data : {"RESUME", "HEADLESS", "MARKHEAP"}) {
        Command *c = ko_addCommandToMessage(message.get(), nullptr);
        c->tag = CMD_CUSTOM;
        ko_createKOSTRING(&c->info.custom.agentName, "multiAgent");
        ko_createKOSTRING(&c->info.custom.data, data);
    }
    ASSERT_TRUE(daemon.sendToAgent(message.get()));
    ASSERT_TRUE(Recorder::instance().waitFor(4));
    std::vector<Seen> seen = Recorder::instance().seen();
    EXPECT_EQ(seen[1].data, "RESUME");
    EXPECT_EQ(seen[2].data, "HEADLESS");
    EXPECT_EQ(seen[3].data, "MARKHEAP");
}

TEST_F(BindingCommands, StartListenerWaitsUntilTheControllerReleasesIt) {
    FakeDaemon daemon;
    Agent agent("waitAgent", "Profiler");
    registerWith(daemon, agent);
    std::atomic<bool> resumed{false};
    Recorder::instance().onCommand([&](const Seen &s) {
        if (s.tag == CMD_CUSTOM && s.data == "RESUME") {
            resumed = true;
            kobind_releaseWait();
        }
    });
    // A release with nobody waiting does not let a later wait through.
    kobind_releaseWait();
    // RESUME is already waiting on the pipe when the listener starts.
    MessagePtr resume = customMessage("waitAgent", "RESUME");
    ASSERT_TRUE(daemon.sendToAgent(resume.get()));
    std::thread starter([&] { kobind_startListener(agent.handle, 1); });
    starter.join();  // returns only through the RESUME handler
    EXPECT_TRUE(resumed.load());
    EXPECT_EQ(Recorder::instance().count(CMD_CUSTOM), 1u);
}

// Bytes that must not disturb the agent.
std::vector<std::vector<unsigned char>> malformedInputs() {
    auto be = [](std::vector<unsigned char> &v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(x >> s));
    };
    auto header = [&](uint32_t type, uint32_t length) {
        std::vector<unsigned char> v = {0x81, 0x77, 0x88, 0x80};
        be(v, 256);
        be(v, type);
        be(v, 0);
        be(v, length);
        return v;
    };
    std::vector<std::vector<unsigned char>> inputs;
    inputs.push_back({'g', 'a', 'r', 'b', 'a', 'g', 'e', 0x81, 0x77, 0x88});  // ends like a magic
    inputs.push_back(header(7, 40));                                         // unknown type
    auto shortLength = header(1, 12);                                        // shorter than a header
    be(shortLength, 0);
    be(shortLength, 0);
    inputs.push_back(shortLength);
    auto ack = header(0, 0);  // an acknowledgement: 16 bytes, then more garbage
    ack.resize(16);
    ack.push_back(0x00);
    inputs.push_back(ack);
    // A control message whose key claims more bytes than the message has.
    auto badKey = header(1, 28);
    be(badKey, 0x7fffffff);
    be(badKey, 1);
    inputs.push_back(badKey);
    // One command that claims a string running past the message.
    auto badString = header(1, 44);
    be(badString, 0);
    be(badString, 1);
    be(badString, CMD_CUSTOM);
    be(badString, 0);
    be(badString, 0);
    be(badString, 0xfffffff0);
    inputs.push_back(badString);
    // A huge command count in a small message.
    auto badCount = header(1, 32);
    be(badCount, 0);
    be(badCount, 0xffffffff);
    be(badCount, CMD_CUSTOM);
    inputs.push_back(badCount);
    // A length beyond any accepted message.
    auto huge = header(1, 0xfffffff0);
    be(huge, 0);
    be(huge, 0);
    inputs.push_back(huge);
    // Zero padding behind a message, as from a writer that sends its whole
    // zero-filled buffer.
    inputs.push_back(std::vector<unsigned char>(1001, 0));
    std::mt19937 random(11);
    std::vector<unsigned char> noise(3000);
    for (auto &b : noise) b = static_cast<unsigned char>(random());
    inputs.push_back(noise);
    return inputs;
}

TEST_F(BindingCommands, MalformedBytesOnTheAgentPipeAreDroppedAndLaterMessagesStillArrive) {
    FakeDaemon daemon;
    Agent agent("sturdyAgent", "Profiler");
    registerWith(daemon, agent);
    kobind_startListener(agent.handle, 0);

    std::vector<std::vector<unsigned char>> inputs = malformedInputs();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_TRUE(daemon.sendBytes(inputs[i].data(), inputs[i].size())) << "input " << i;
        MessagePtr after = customMessage("sturdyAgent", "after-" + std::to_string(i));
        ASSERT_TRUE(daemon.sendToAgent(after.get()));
    }
    std::size_t expected = inputs.size() + 1;  // plus CONTROLLER_AVAILABLE
    ASSERT_TRUE(Recorder::instance().waitFor(expected));
    std::vector<Seen> seen = Recorder::instance().seen();
    std::vector<std::string> data;
    for (const Seen &s : seen)
        if (s.tag == CMD_CUSTOM) data.push_back(s.data);
    ASSERT_EQ(data.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(data[i], "after-" + std::to_string(i));
}

TEST_F(BindingCommands, AMessageCutOffByTheDaemonClosingIsDroppedAndTheNextConnectionIsServed) {
    FakeDaemon daemon;
    Agent agent("cutAgent", "Profiler");
    registerWith(daemon, agent);
    kobind_startListener(agent.handle, 0);
    MessagePtr m = customMessage("cutAgent", "never whole");
    std::vector<unsigned char> bytes = encode(m.get());
    ASSERT_TRUE(daemon.sendBytes(bytes.data(), bytes.size() / 2));
    daemon.closeAgent();
    // The daemon is still there (its master pipe answers), so the agent
    // stays registered and takes the next connection.
    ASSERT_TRUE(eventually([&] { return daemon.openAgent(agent.uuid()); }));
    MessagePtr next = customMessage("cutAgent", "whole");
    ASSERT_TRUE(daemon.sendToAgent(next.get()));
    ASSERT_TRUE(Recorder::instance().waitForTag(CMD_CUSTOM));
    std::vector<Seen> seen = Recorder::instance().seen();
    EXPECT_EQ(seen.back().data, "whole");
    EXPECT_EQ(Recorder::instance().count(CMD_CUSTOM), 1u);
    EXPECT_EQ(kobind_isRegistered(agent.handle), 1);
}

TEST_F(BindingCommands, ABlockedHandlerDoesNotHoldUpTheDaemonsWrites) {
    FakeDaemon daemon;
    Agent agent("slowAgent", "Profiler");
    registerWith(daemon, agent);
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    Recorder::instance().onCommand([&](const Seen &) { std::lock_guard<std::mutex> wait(gate); });
    kobind_startListener(agent.handle, 0);
    ASSERT_TRUE(Recorder::instance().waitFor(1));  // the handler now blocks in its first call

    // Far more than a socket buffer holds: the writes complete only if the
    // agent keeps reading while its handler is stuck.
    constexpr int kCommands = 2000;
    std::string big(2000, 'b');
    for (int n = 0; n < kCommands; ++n) {
        MessagePtr m = customMessage("slowAgent", big + std::to_string(n));
        ASSERT_TRUE(daemon.sendToAgent(m.get())) << "command " << n;
    }
    closed.unlock();
    ASSERT_TRUE(Recorder::instance().waitFor(kCommands + 1));
    std::vector<Seen> seen = Recorder::instance().seen();
    for (int n = 0; n < kCommands; ++n) EXPECT_EQ(seen[static_cast<std::size_t>(n) + 1].data, big + std::to_string(n));
}

TEST_F(BindingCommands, EachAgentOfAProcessGetsItsOwnCommands) {
    FakeDaemon daemon;
    Agent first("firstAgent", "Profiler");
    Agent second("secondAgent", "Logging");
    // The daemon holds one pipe at a time here: answer each registration in turn.
    for (int i = 0; i < 2; ++i) {
        MessagePtr registration = daemon.next();
        ASSERT_NE(firstCommand(registration), nullptr);
        std::string uuid = text(firstCommand(registration)->info.register_agent.agentUUID);
        std::string name = text(firstCommand(registration)->info.register_agent.agentName);
        ASSERT_TRUE(daemon.openAgent(uuid));
        ASSERT_TRUE(daemon.sendConfiguration(*firstCommand(registration), "node", {}));
        MessagePtr m = customMessage(name, "for " + name);
        ASSERT_TRUE(daemon.sendToAgent(m.get()));
    }
    kobind_startListener(first.handle, 0);
    kobind_startListener(second.handle, 0);
    ASSERT_TRUE(Recorder::instance().waitFor(4));
    std::vector<Seen> seen = Recorder::instance().seen();
    std::map<std::string, std::vector<std::string>> byAgent;
    for (const Seen &s : seen)
        if (s.tag == CMD_CUSTOM) byAgent[s.agentName].push_back(s.data);
    EXPECT_EQ(byAgent["firstAgent"], std::vector<std::string>{"for firstAgent"});
    EXPECT_EQ(byAgent["secondAgent"], std::vector<std::string>{"for secondAgent"});
    EXPECT_EQ(Recorder::instance().count(CMD_CONTROLLER_AVAILABLE), 2u);
}

// The agent's pipe is open to every account, so the agent itself checks who
// writes to it: a process of another account (not root, not the controller's)
// is disconnected before anything it sent is read.
TEST_F(BindingCommands, WritesFromAnotherAccountAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a writer under another account";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // let the other account reach the pipe
    FakeDaemon daemon;
    Agent agent("guardedAgent", "Profiler");
    registerWith(daemon, agent);
    kobind_startListener(agent.handle, 0);
    daemon.closeAgent();

    std::vector<unsigned char> forged = encode(customMessage("guardedAgent", "forged", 1).get());
    std::string path = pipeFile(agent.uuid()).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) ::_exit(3);
        ssize_t put = ::send(fd, forged.data(), forged.size(), MSG_NOSIGNAL);
        timeval wait{5, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char byte;
        (void)::recv(fd, &byte, 1, 0);  // returns once the agent drops us (or after 5 s)
        ::_exit(put == static_cast<ssize_t>(forged.size()) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 0: the forged bytes were sent before the agent dropped the writer;
    // 4: the agent dropped it first. Anything else: the pipe was never reached.
    ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4)
        << "the other account could not reach the pipe at all (status " << WEXITSTATUS(status) << ")";

    // The controller's own writes still arrive, and nothing forged came first.
    ASSERT_TRUE(daemon.openAgent(agent.uuid()));
    ASSERT_TRUE(daemon.sendToAgent(customMessage("guardedAgent", "trusted", 2).get()));
    ASSERT_TRUE(Recorder::instance().waitForTag(CMD_CUSTOM));
    for (const Seen &s : Recorder::instance().seen()) EXPECT_NE(s.data, "forged");
    EXPECT_EQ(Recorder::instance().count(CMD_CUSTOM), 1u);
}

}  // namespace
}  // namespace kotest

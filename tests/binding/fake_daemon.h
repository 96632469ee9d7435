// A stand-in for the agent controller daemon in kobind tests: it serves the
// master pipe "komaster" in the test's pipe directory, collects what agents
// send there, and writes commands to an agent's own pipe.
#ifndef TESTS_BINDING_FAKE_DAEMON_H
#define TESTS_BINDING_FAKE_DAEMON_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kocommon.h"

namespace kotest {

struct MessageDeleter {
    void operator()(Message *message) const { ko_destroyMessage(message, 1); }
};
using MessagePtr = std::unique_ptr<Message, MessageDeleter>;

// The first command of a message, or null.
inline Command *firstCommand(const MessagePtr &message) {
    return message && message->first ? message->first->command : nullptr;
}
inline std::string text(const KOSTRING &s) { return s.data ? std::string(s.data, s.length) : std::string(); }

// Encodes a control message (zero-filled pad bytes).
std::vector<unsigned char> encode(Message *message);
// A control message holding one new command of tag; fill it through *command.
MessagePtr newMessage(uint32_t tag, Command **command);
// A message with one CMD_CUSTOM carrying data.
MessagePtr customMessage(const std::string &agentName, const std::string &data, uint32_t context = 0);

class FakeDaemon {
public:
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    bool serving() const { return master_ != KO_INVALID_PIPE; }
    // The next message an agent wrote to the master pipe, or null after timeout.
    MessagePtr next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Master-pipe connections accepted so far.
    int connections() const { return connections_.load(); }

    // Opens the agent's pipe (named by its UUID) and keeps it open.
    bool openAgent(const std::string &agentUUID);
    bool sendToAgent(Message *message);
    bool sendBytes(const void *bytes, std::size_t count);
    void closeAgent();

    // Sends the CMD_AGENT_CONFIGURATION the daemon answers a registration with.
    bool sendConfiguration(const Command &registration, const std::string &nodeUUID,
                           const std::vector<std::vector<std::string>> &entries);

    // Stops serving the master pipe and closes the agent's pipe.
    void stop();

private:
    void serve();

    KO_PIPE master_ = KO_INVALID_PIPE;
    KO_PIPE agent_ = KO_INVALID_PIPE;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<MessagePtr> messages_;
};

}  // namespace kotest

#endif

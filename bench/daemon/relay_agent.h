// An agent for the relay benchmark: registers with the daemon, and answers
// every CMD_CUSTOM the daemon writes to its pipe with a CMD_CUSTOM carrying
// the same data back over the master pipe, the way agents send to the daemon
// (open, write, close per message), or over one connection it keeps open
// (opened again when the daemon has ended it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kocommon.h"
#include "koclient.h"

namespace kobench {

class RelayAgent {
public:
    // Creates the agent's own pipe under pipeDirectory and starts serving
    // it. The master pipe is opened by name through kocommon, so this
    // process's KO_PIPE_DIR must be pipeDirectory.
    RelayAgent(const std::string &pipeDirectory, std::string name, uint32_t processId,
               bool keepConnection = false);
    ~RelayAgent();
    RelayAgent(const RelayAgent &) = delete;
    RelayAgent &operator=(const RelayAgent &) = delete;

    const std::string &name() const { return name_; }
    uint32_t processId() const { return processId_; }

    // Sends CMD_REGISTER_AGENT and waits for CMD_AGENT_CONFIGURATION.
    bool registerWithDaemon(std::chrono::milliseconds timeout);
    // CMD_CUSTOM commands answered so far, and how many of those answers
    // found the master pipe busy (serving another writer, or not yet freed
    // by the daemon after the previous one) and waited at least 5 ms for it.
    uint64_t answered() const { return answered_.load(); }
    uint64_t waitedForMasterPipe() const { return waited_.load(); }

private:
    void serve();
    void handle(const Message &message);
    bool sendToDaemon(Message &message);
    bool sendOnKeptConnection(const std::vector<uint8_t> &bytes);

    std::string name_;
    std::string uuid_;
    std::string pipePath_;
    uint32_t processId_;
    bool keepConnection_;
    KO_PIPE kept_ = KO_INVALID_PIPE;  // used by the serving thread only
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread server_;
    std::mutex mutex_;
    std::condition_variable configured_;
    bool hasConfiguration_ = false;
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> waited_{0};
};

}  // namespace kobench

// Records what the receivers hand to an AgentLink's handlers (plain function
// pointers, so the record is process-wide) and lets a test wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kosock.h"
#include "socket_test_support.h"

namespace sockettest {

struct Received {
    uint32_t tag;
    std::string agentName;  // notices, CMD_CUSTOM
    std::string data;       // CMD_CUSTOM
    uint32_t context;       // CMD_CUSTOM
};

class Recorder {
public:
    static Recorder &instance() {
        static Recorder recorder;
        return recorder;
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.clear();
        tickets_.clear();
        beforeCommand_ = nullptr;
    }

    // Runs on the receiver's thread before each command is recorded.
    void setBeforeCommand(std::function<void(const Command &)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeCommand_ = std::move(hook);
    }

    std::vector<Received> commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    std::vector<uint32_t> tickets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tickets_;
    }
    size_t count(uint32_t tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const Received &r : commands_) n += r.tag == tag;
        return n;
    }

    // Waits (up to kWaitMs) until predicate holds; re-checked on every
    // record and at least every 20 ms (for state outside the record).
    bool waitUntil(const std::function<bool()> &predicate) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }

    static void onCommand(Command *command) { instance().record(*command); }
    static void onAck(uint32_t ticket) {
        Recorder &self = instance();
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.tickets_.push_back(ticket);
        self.changed_.notify_all();
    }

private:
    void record(const Command &command) {
        std::function<void(const Command &)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = beforeCommand_;
        }
        if (hook) hook(command);
        Received received{command.tag, {}, {}, 0};
        if (command.tag == CMD_CONTROLLER_AVAILABLE || command.tag == CMD_CONTROLLER_UNAVAILABLE)
            received.agentName = text(command.info.controller_available.agentName);
        if (command.tag == CMD_CUSTOM) {
            received.agentName = text(command.info.custom.agentName);
            received.data = text(command.info.custom.data);
            received.context = command.info.custom.context;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(received));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> commands_;
    std::vector<uint32_t> tickets_;
    std::function<void(const Command &)> beforeCommand_;
};

// An AgentLink with the recorder's handlers and kocommon-made identity
// strings, released again at the end of the scope.
struct TestLink {
    AgentLink link{};
    TestLink() {
        Recorder::instance().reset();
        link.commandHandler = &Recorder::onCommand;
        link.ackHandler = &Recorder::onAck;
        link.processId = 4242;
        ko_createKOSTRING(&link.agentUUID, "11111111-2222-3333-4444-555555555555");
        ko_createKOSTRING(&link.processUUID, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
        ko_createKOSTRING(&link.agentType, "Profiler");
        ko_createKOSTRING(&link.agentName, "testAgent");
    }
    ~TestLink() {
        for (KOSTRING *s : {&link.agentUUID, &link.processUUID, &link.extra, &link.agentType, &link.agentName}) {
            ko_free(s->data);
            s->data = nullptr;
            s->length = 0;
        }
    }
};

}  // namespace sockettest

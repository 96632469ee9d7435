// Shared pieces of the kobind tests: a private pipe directory per test, a
// recorder behind the agents' command handler, and waiting helpers.
#ifndef TESTS_BINDING_BINDING_FIXTURE_H
#define TESTS_BINDING_BINDING_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "kobind.h"

namespace kotest {

// What the handler saw of one command.
struct Seen {
    uint32_t tag = 0;
    uint32_t context = 0;
    std::string agentName;
    std::string data;  // CMD_CUSTOM / CMD_BINARY_CUSTOM data, bufferName, NV value
    std::thread::id thread;
    std::size_t configurationEntries = 0;  // entries visible at CMD_CONTROLLER_AVAILABLE
};

class Recorder {
public:
    static Recorder &instance();
    static int handler(Command *command);

    void reset(KOBindHandle *handle = nullptr);
    // Runs for every command after it is recorded (on the listener thread).
    void onCommand(std::function<void(const Seen &)> hook);
    // Waits until at least count commands are recorded.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a command of tag is recorded.
    bool waitForTag(uint32_t tag, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Seen> seen();
    std::size_t count(uint32_t tag);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    std::function<void(const Seen &)> hook_;
    KOBindHandle *handle_ = nullptr;
};

// Deregisters the agent when the test leaves.
struct Agent {
    KOBindHandle *handle = nullptr;
    Agent(const char *name, const char *type, int standalone = 0)
        : handle(kobind_register(name, type, &Recorder::handler, standalone)) {}
    ~Agent() { kobind_deregister(handle); }
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;
    std::string uuid() const { return text(handle->agentUUID); }
};

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The socket file of a pipe in this test's directory.
    std::filesystem::path pipeFile(const std::string &name) const { return dir_ / "QDXAC" / name; }

    // Waits for the registration of an agent on daemon and answers it with a
    // configuration, as the daemon does.
    MessagePtr acceptRegistration(FakeDaemon &daemon, const std::string &nodeUUID = "node-1",
                                  const std::vector<std::vector<std::string>> &entries = {});

    std::filesystem::path dir_;
};

// Polls predicate until it holds or timeout passes.
bool eventually(const std::function<bool()> &predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kotest

#endif

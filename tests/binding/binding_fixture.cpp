// Shared pieces of the kobind tests (see binding_fixture.h).
#include "binding_fixture.h"

#include <cstdlib>

namespace kotest {

// Records the commands a binding delivers so that tests can wait for them, and prepares each
// test's surroundings. handler() finds the one shared Recorder through instance(), copies what it
// needs out of the command and wakes the waiting calls; mutex_ guards the records, the hook and
// the handle. SetUp() and TearDown() reset that shared state, because it outlives a single test.
// acceptRegistration() plays the daemon's side of a registration.
Recorder &Recorder::instance() {
    static Recorder recorder;
    return recorder;
}

int Recorder::handler(Command *command) {
    Seen s;
    s.tag = command->tag;
    s.thread = std::this_thread::get_id();
    switch (command->tag) {
    case CMD_CONTROLLER_AVAILABLE:
    case CMD_CONTROLLER_UNAVAILABLE:
        s.agentName = text(command->info.controller_available.agentName);
        break;
    case CMD_CUSTOM:
    case CMD_BINARY_CUSTOM:
        s.context = command->info.custom.context;
        s.agentName = text(command->info.custom.agentName);
        s.data = text(command->info.custom.data);
        break;
    case CMD_START_MONITOR_LOCAL:
        s.context = command->info.start_monitor_local.context;
        s.agentName = text(command->info.start_monitor_local.agentName);
        s.data = text(command->info.start_monitor_local.bufferName);
        break;
    case CMD_SET_NV_PAIR:
        s.context = command->info.set_nv_pair.context;
        s.agentName = text(command->info.set_nv_pair.agentName);
        s.data = text(command->info.set_nv_pair.value);
        break;
    case CMD_DETACH_FROM_AGENT:
    case CMD_STOP_MONITOR:
    case CMD_START_MONITOR_REMOTE:
        s.context = command->info.detach.context;
        s.agentName = text(command->info.detach.agentName);
        break;
    default:
        break;
    }
    Recorder &r = instance();
    std::function<void(const Seen &)> hook;
    {
        std::lock_guard<std::mutex> lock(r.mutex_);
        // Counted before the record is stored, so a waiter sees the final number; a list of two
        // entries gives 2. The lock also covers handle_, which reset() may change.
        if (command->tag == CMD_CONTROLLER_AVAILABLE && r.handle_ != nullptr)
            for (KOBindConfigEntry *e = kobind_getConfiguration(r.handle_); e != nullptr; e = e->next)
                ++s.configurationEntries;
        r.seen_.push_back(s);
        hook = r.hook_;
        r.changed_.notify_all();
    }
    // Called from a copy with the mutex released, so a hook can use the recorder's own methods
    // without deadlocking. The copy can still run just after reset() has cleared hook_.
    if (hook) hook(s);
    return 0;
}

void Recorder::reset(KOBindHandle *handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
    hook_ = nullptr;
    handle_ = handle;
}

void Recorder::onCommand(std::function<void(const Seen &)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

// count is the total since the last reset(), so commands recorded before the call are included.
bool Recorder::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
}

// A command with this tag recorded earlier satisfies the wait at once; count() tells repeats
// apart.
bool Recorder::waitForTag(uint32_t tag, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const Seen &s : seen_)
            if (s.tag == tag) return true;
        return false;
    });
}

std::vector<Seen> Recorder::seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::size_t Recorder::count(uint32_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Seen &s : seen_) n += s.tag == tag ? 1 : 0;
    return n;
}

void BindingTest::SetUp() {
    // mkdtemp() replaces the XXXXXX in place, so this has to be a writable array.
    char pattern[] = "/tmp/kobind-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(setenv("KO_PIPE_DIR", dir_.c_str(), 1), 0);
    Recorder::instance().reset();
}

void BindingTest::TearDown() {
    Recorder::instance().reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    unsetenv("KO_PIPE_DIR");
}

MessagePtr BindingTest::acceptRegistration(FakeDaemon &daemon, const std::string &nodeUUID,
                                           const std::vector<std::vector<std::string>> &entries) {
    MessagePtr registration = daemon.next();
    Command *c = firstCommand(registration);
    // Failures are recorded without ending the test, since fatal assertions need a void function.
    // A failed openAgent() or sendConfiguration() therefore still returns the registration; null
    // means the first command was not one.
    if (c == nullptr || c->tag != CMD_REGISTER_AGENT) {
        ADD_FAILURE() << "no registration arrived";
        return nullptr;
    }
    EXPECT_TRUE(daemon.openAgent(text(c->info.register_agent.agentUUID)));
    EXPECT_TRUE(daemon.sendConfiguration(*c, nodeUUID, entries));
    return registration;
}

bool eventually(const std::function<bool()> &predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tried before the clock is read, so a zero timeout still tests once. With 25
    // ms and a quick predicate, tries come at about 0, 10, 20 and 30 ms before the wait gives up.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kotest

// The process-wide table of agent records: registration (reusing the record
// of a name already registered), deregistration, lookups, and the exit
// handler that lets go of shared-memory channels when the process ends.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent_table.h"

namespace skelbind {

namespace {

// Slots are added this many at a time.
constexpr std::size_t kGrowBy = 6;

// One generation of the slot array. Readers load the current generation and
// index it without the mutex; generations are never freed, and a slot once
// holding a record keeps it, so what a reader sees stays valid.
struct Slots {
    std::size_t size = 0;
    std::unique_ptr<std::atomic<LogAgent *>[]> slots;
};

struct Table {
    std::mutex mutex;  // guards changes of the table and of the records' names
    std::atomic<Slots *> current{nullptr};
    std::vector<std::unique_ptr<Slots>> generations;
    std::once_flag exitHandler;
};

Table &table() {
    static auto *t = new Table();  // used by threads that may outlive static destructors
    return *t;
}

void exitHandler() {
    Slots *slots = table().current.load(std::memory_order_acquire);
    if (slots == nullptr) return;
    for (std::size_t i = 0; i < slots->size; ++i) {
        LogAgent *agent = slots->slots[i].load(std::memory_order_acquire);
        if (agent == nullptr || !agent->inUse.load() || !agent->logging.load()) continue;
        closeChannelAtExit(*agent);
        agent->inUse.store(false);
    }
}

// Adds kGrowBy empty slots; returns the index of the first new one.
std::size_t grow(Table &t) {
    Slots *old = t.current.load(std::memory_order_relaxed);
    auto next = std::make_unique<Slots>();
    std::size_t oldSize = old != nullptr ? old->size : 0;
    next->size = oldSize + kGrowBy;
    next->slots = std::make_unique<std::atomic<LogAgent *>[]>(next->size);
    for (std::size_t i = 0; i < next->size; ++i)
        next->slots[i].store(i < oldSize ? old->slots[i].load(std::memory_order_relaxed) : nullptr,
                             std::memory_order_relaxed);
    t.current.store(next.get(), std::memory_order_release);
    t.generations.push_back(std::move(next));
    return oldSize;
}

// Under the mutex: the record for name and its index.
std::pair<LogAgent *, std::size_t> takeRecord(Table &t, const std::string &name, bool javaFace) {
    Slots *slots = t.current.load(std::memory_order_relaxed);
    std::size_t size = slots != nullptr ? slots->size : 0;
    for (std::size_t i = 0; i < size; ++i) {
        LogAgent *agent = slots->slots[i].load(std::memory_order_relaxed);
        if (agent != nullptr && agent->inUse.load() && agent->name == name) return {agent, i};
    }
    std::size_t free = size;
    for (std::size_t i = 0; i < size && free == size; ++i) {
        LogAgent *agent = slots->slots[i].load(std::memory_order_relaxed);
        if (agent == nullptr || !agent->inUse.load()) free = i;
    }
    if (free == size) {
        free = grow(t);
        slots = t.current.load(std::memory_order_relaxed);
    }
    LogAgent *agent = slots->slots[free].load(std::memory_order_relaxed);
    if (agent == nullptr) {
        agent = new LogAgent();
        slots->slots[free].store(agent, std::memory_order_release);
    }
    agent->name = name;
    agent->javaFace = javaFace;
    agent->logging.store(false);
    agent->inUse.store(true);
    return {agent, free};
}

}  // namespace

Registration registerAgent(const char *name, const char *type, bool javaFace, const JavaRefs &java,
                           KOBindCommandHandler handler) {
    Registration result;
    if (name == nullptr) return result;
    Table &t = table();
    std::call_once(t.exitHandler, [] { (void)std::atexit(exitHandler); });
    try {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto [agent, index] = takeRecord(t, name, javaFace);
        result.agent = agent;
        result.index = static_cast<int64_t>(index);
        if (javaFace) {
            std::lock_guard<std::mutex> javaLock(agent->javaLock);
            result.replaced = agent->java;
            agent->java = java;
        }
    } catch (...) {
        return Registration{};
    }
    KOBindHandle *binding = kobind_register(name, type != nullptr ? type : "", handler, 0);
    KOBindHandle *previous = result.agent->binding.exchange(binding);
    kobind_startListener(binding, 0);
    // The same name registered again: the daemon now knows the agent by the
    // new binding; the old one only has to go away.
    if (previous != nullptr && previous != binding) kobind_deregister(previous);
    return result;
}

void deregisterAgent(LogAgent *agent) {
    if (agent == nullptr) return;
    KOBindHandle *binding = agent->binding.exchange(nullptr);
    if (binding == nullptr) return;
    closeChannel(*agent);
    kobind_deregister(binding);  // ends the listener (unless called from it)
    closeChannel(*agent);        // a start that came in meanwhile
    std::lock_guard<std::mutex> lock(table().mutex);
    agent->inUse.store(false);
    agent->name.clear();
    agent->name.shrink_to_fit();
}

LogAgent *agentAt(int64_t index) {
    if (index < 0) return nullptr;
    Slots *slots = table().current.load(std::memory_order_acquire);
    if (slots == nullptr || static_cast<uint64_t>(index) >= slots->size) return nullptr;
    LogAgent *agent = slots->slots[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
    return agent != nullptr && agent->inUse.load() ? agent : nullptr;
}

LogAgent *findAgent(const KOSTRING &name) {
    std::string wanted(name.data != nullptr ? name.data : "", name.data != nullptr ? name.length : 0);
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Slots *slots = t.current.load(std::memory_order_relaxed);
    for (std::size_t i = 0; slots != nullptr && i < slots->size; ++i) {
        LogAgent *agent = slots->slots[i].load(std::memory_order_relaxed);
        if (agent != nullptr && agent->inUse.load() && agent->name == wanted) return agent;
    }
    return nullptr;
}

const KOSTRING *commandAgentName(const Command &command) {
    switch (command.tag) {
    case CMD_DETACH_FROM_AGENT: return &command.info.detach.agentName;
    case CMD_START_MONITOR_REMOTE: return &command.info.start_monitor_remote.agentName;
    case CMD_START_MONITOR_LOCAL: return &command.info.start_monitor_local.agentName;
    case CMD_STOP_MONITOR: return &command.info.stop_monitor.agentName;
    case CMD_SET_NV_PAIR: return &command.info.set_nv_pair.agentName;
    case CMD_CUSTOM: return &command.info.custom.agentName;
    case CMD_BINARY_CUSTOM: return &command.info.binary_custom.agentName;
    case CMD_CONTROLLER_AVAILABLE: return &command.info.controller_available.agentName;
    case CMD_CONTROLLER_UNAVAILABLE: return &command.info.controller_unavailable.agentName;
    case CMD_PEER_UNREACHABLE: return &command.info.peer_monitor.agentName;
    default: return nullptr;
    }
}

}  // namespace skelbind

// libqmx.so: perfwatch's communications library. Registers perfwatch as an
// agent with the local daemon, turns the controller's commands into
// perfwatch's control variables, and delivers perfwatch's messages as the
// agent's data on the channel the controller opens.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "command_text.h"
#include "data_channel.h"
#include "kobind.h"
#include "perfwatch.h"

#define QMX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char *kAgentType = "Performance";
constexpr const char *kDefaultAgentName = "perfwatch";
constexpr const char *kMessageId = "PERFWATCH";
constexpr uint32_t kWarning = 2;

// perfwatch clears the sent descriptors, so that the next consumer gets the
// whole tree, only in a tick that finds monitoring off. A consumer that
// comes back before such a tick would get no tree at all; so monitoring is
// switched on again only once a tick has seen it off. That tick clears the
// second map, which holds this marker from the moment monitoring stops.
constexpr const char *kOffTickPending = "qmx.offTickPending";
constexpr auto kStartPoll = std::chrono::milliseconds(10);

struct State {
    std::mutex mutex;  // guards name, maps and binding across start-up, shut-down and the handler
    std::string agentName = kDefaultAgentName;
    DC_Map *control = nullptr;
    DC_Map *second = nullptr;
    DC_Map *expanded = nullptr;
    KOBindHandle *binding = nullptr;
    qmx::DataChannel channel;
    // The starter thread switches monitoring on once an off tick has passed.
    std::mutex startMutex;
    std::condition_variable startChanged;
    bool startPending = false;
    bool stopping = false;
    std::thread starter;
};

State &state() {
    static State s;  // destroyed when the library is unloaded, after its shut-down
    return s;
}

unsigned char g_bindingBlock[32];

std::string textOf(const KOSTRING &s) { return s.data != nullptr ? std::string(s.data, s.length) : std::string(); }

void setControl(const char *key, int64_t value) {
    State &s = state();
    if (s.control != nullptr) dcmap_put(s.control, key, value);
}

void startMonitoring() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.startMutex);
    s.startPending = true;
    s.startChanged.notify_all();
}

void stopMonitoring(bool closeChannel) {
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.startMutex);
        s.startPending = false;
        if (s.second != nullptr && dcmap_get(s.control, DC_MONITORING) != 0) dcmap_put(s.second, kOffTickPending, 1);
        setControl(DC_MONITORING, 0);
    }
    if (closeChannel) s.channel.close();
}

void runStarter() {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.startMutex);
    while (!s.stopping) {
        if (!s.startPending) {
            s.startChanged.wait(lock);
            continue;
        }
        if (dcmap_contains(s.second, kOffTickPending) && dcmap_get(s.control, DC_FINISHED) == 0) {
            s.startChanged.wait_for(lock, kStartPoll);
            continue;
        }
        s.startPending = false;
        dcmap_put(s.control, DC_MONITORING, 1);
    }
}

void reportError(const std::string &text) {
    State &s = state();
    if (s.binding != nullptr) kobind_logMessage(s.binding, kWarning, kMessageId, text.c_str());
    std::fprintf(stderr, "perfwatch: %s\n", text.c_str());
}

void runControlCommand(const std::string &text) {
    using qmx::ControlCommand;
    State &s = state();
    const ControlCommand command = qmx::parseControlCommand(text);
    switch (command.kind) {
    case ControlCommand::MonitorOn: startMonitoring(); break;
    case ControlCommand::MonitorOff: stopMonitoring(false); break;
    case ControlCommand::Wait: setControl(DC_WAITTIME, command.number); break;
    case ControlCommand::Tree: setControl(DC_TREE_REQUESTED, 1); break;
    case ControlCommand::Expand:
        if (s.expanded != nullptr) dcmap_put(s.expanded, command.id.c_str(), 1);
        setControl(DC_TREE_REQUESTED, 1);
        break;
    case ControlCommand::Collapse:
        if (s.expanded != nullptr) dcmap_put(s.expanded, command.id.c_str(), 0);
        break;
    case ControlCommand::Watch:
    case ControlCommand::Unwatch:
        setControl(("DC_PROCESS_" + std::to_string(command.number)).c_str(),
                   command.kind == ControlCommand::Watch ? 1 : 0);
        break;
    case ControlCommand::Finish: setControl(DC_FINISHED, 1); break;
    case ControlCommand::Invalid:
        reportError("command \"" + text.substr(0, 200) + "\" refused: " + command.error);
        break;
    }
}

int onCommand(Command *command) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    switch (command->tag) {
    case CMD_START_MONITOR_LOCAL: {
        const std::string name = textOf(command->info.start_monitor_local.bufferName);
        if (name.empty() || !s.channel.attachRing(name)) {
            std::printf("Error attaching to shared memory\n");
            std::fflush(stdout);
            break;
        }
        startMonitoring();
        break;
    }
    case CMD_START_MONITOR_REMOTE: {
        const KOCmdStartMonitorRemote &remote = command->info.start_monitor_remote;
        if (remote.port == 0 || remote.port > 0xFFFF ||
            !s.channel.connectSocket(remote.ipAddress, static_cast<uint16_t>(remote.port))) {
            reportError("cannot connect the data socket to port " + std::to_string(remote.port));
            break;
        }
        startMonitoring();
        break;
    }
    case CMD_STOP_MONITOR:
    case CMD_DETACH_FROM_AGENT:
    case CMD_CONTROLLER_UNAVAILABLE:
        stopMonitoring(true);
        break;
    case CMD_CUSTOM:
        runControlCommand(textOf(command->info.custom.data));
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

QMX_EXPORT void DC_TransferSetAgentName(const char *name) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.agentName = name != nullptr && name[0] != '\0' ? name : kDefaultAgentName;
}

QMX_EXPORT int DC_TransferStartup(DC_Map *control, DC_Map *second, DC_Map *expanded) {
    State &s = state();
    KOBindHandle *binding = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (control == nullptr || second == nullptr || expanded == nullptr || s.binding != nullptr) return -1;
        s.control = control;
        s.second = second;
        s.expanded = expanded;
        s.stopping = false;
        s.starter = std::thread(runStarter);
        kobind_init(g_bindingBlock);
        // An agent started before its daemon registers once the daemon is
        // there: kobind keeps trying.
        s.binding = kobind_register(s.agentName.c_str(), kAgentType, onCommand, 0);
        binding = s.binding;
    }
    kobind_startListener(binding, 0);
    return 0;
}

QMX_EXPORT void DC_SendMessage(const char *buffer, int, int length) {
    if (buffer == nullptr || length <= 0) return;
    state().channel.write(buffer, static_cast<size_t>(length));
}

QMX_EXPORT int DC_TransferShutdown(void) {
    State &s = state();
    KOBindHandle *binding = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        binding = s.binding;
    }
    if (binding == nullptr) return -1;
    // Without the lock: the handler may be waiting for it, and deregistering
    // waits for the handler.
    kobind_deregister(binding);
    {
        std::lock_guard<std::mutex> lock(s.startMutex);
        s.stopping = true;
        s.startChanged.notify_all();
    }
    if (s.starter.joinable()) s.starter.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.channel.close();
    s.binding = nullptr;
    s.control = nullptr;
    s.second = nullptr;
    s.expanded = nullptr;
    return 0;
}

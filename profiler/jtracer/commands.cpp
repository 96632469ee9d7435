// commands.cpp: the controller's commands, as the binding library hands
// them over on its listener thread: attaching and detaching the data
// channel, starting and stopping collection, options and filters, the
// controller's arrival. The extension's hook sees every command first;
// custom commands are in commands_custom.cpp.
#include <cstring>

#include "agent.h"
#include "commands.h"
#include "commands_internal.h"
#include "events.h"
#include "extension.h"
#include "filters.h"
#include "lifecycle.h"
#include "options.h"

namespace jtracer {

namespace {
const char *text(const KOSTRING &s) { return s.data ? s.data : ""; }

// Starts what a start command asks for once a channel is open: in the
// modes where the controller starts the trace, begin it and collect (at
// initialisation done when the VM is not there yet).
void startMonitoring() {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    std::lock_guard<std::mutex> runState(runStateLock());
    if (!a.suspended.load() || o.application)
        return;
    if (a.initDone.load()) {
        beginTrace();
        startCollection();
    } else {
        a.suspended.store(false); // the trace begins at initialisation done
    }
}

void onStartLocal(const KOCmdStartMonitorLocal &c) {
    AgentState &a = agentState();
    ensureCommandThread();
    // An empty name keeps the channel the agent has (a start after a stop);
    // a name is the daemon's channel, new or the one already open.
    const char *name = text(c.bufferName);
    if (*name ? !openShmChannel(name) : !a.channelOpen.load()) {
        reportChannelFailure();
        return;
    }
    startMonitoring();
}

void onStartRemote(const KOCmdStartMonitorRemote &c) {
    AgentState &a = agentState();
    ensureCommandThread();
    if (!a.channelOpen.load()) {
        if (!openSocketChannel(c.ipAddress, static_cast<uint16_t>(c.port))) {
            reportChannelFailure();
            return;
        }
    }
    startMonitoring();
}

void onStop() {
    AgentState &a = agentState();
    std::lock_guard<std::mutex> runState(runStateLock());
    if (a.suspended.load())
        return;
    if (a.initDone.load())
        stopCollection();
    else
        a.suspended.store(true);
}

void onDetach() {
    AgentState &a = agentState();
    ensureCommandThread();
    std::lock_guard<std::mutex> runState(runStateLock());
    if (a.suspended.load() && a.initDone.load() && a.stopped.load()) {
        // The daemon stops monitoring before it detaches: the trace is only
        // stopped, and still gets its end before the channel goes.
        a.suspended.store(false);
        endTrace();
        forgetCachedThreads();
    } else if (a.suspended.load()) {
        if (a.initDone.load()) {
            disableCollectionEvents(true);
            emptyTablesWhenQuiet();
            forgetCachedThreads();
        }
    } else if (a.initDone.load()) {
        endTrace();
        forgetCachedThreads();
    } else {
        a.suspended.store(true);
    }
    closeDataChannel();
    a.stopped.store(false);
}

void onSetNvPair(const KOCmdSetNVPair &p) {
    const char *type = text(p.type);
    if (!std::strcmp(type, "SETOPTION"))
        setOptionByKey(agentOptionsMutable(), text(p.name), text(p.value), OptionSource::Controller);
    else if (!std::strcmp(type, "SETFILTER"))
        setFilterCommand(text(p.name), text(p.value));
    else if (!std::strcmp(type, "SETMETHODFILTER"))
        setMethodFilterCommand(text(p.name), text(p.value));
}

// The daemon has gone: nobody drains its shared-memory channel any more,
// and writers would wait for room for ever. Collection stops and the
// channel is let go; a later start (a daemon back again) begins a new trace.
void onControllerUnavailable() {
    AgentState &a = agentState();
    if (!shmChannelOpen())
        return;
    std::lock_guard<std::mutex> runState(runStateLock());
    // The channel first: that releases the writers waiting for room.
    closeDataChannel();
    if (!a.suspended.load()) {
        if (a.initDone.load())
            stopCollection();
        else
            a.suspended.store(true);
    }
    a.stopped.store(false);
}

// The controller's configuration may name an extension library.
void onControllerAvailable() {
    AgentState &a = agentState();
    for (KOBindConfigEntry *e = kobind_getConfiguration(a.binding); e; e = e->next) {
        if (std::strcmp(text(e->name), "jtracerExtension") || std::strcmp(text(e->type), "libraryName"))
            continue;
        const char *value = text(e->value);
        if (!*value)
            continue;
        agentOptionsMutable().extensionLibrary = value;
        if (loadExtensionLibrary(value))
            enableExtensionEvents();
    }
}
} // namespace

int handleCommand(Command *command) {
    if (!command)
        return 0;
    if (JtracerCommandHook hook = extensionCommandHook())
        hook(command);
    // Only the custom commands that need the VM attach this thread to it:
    // an attached thread writes records of its own (its start), which must
    // not wait on a channel that this very thread is about to let go.
    switch (command->tag) {
    case CMD_DETACH_FROM_AGENT:
        onDetach();
        break;
    case CMD_START_MONITOR_REMOTE:
        onStartRemote(command->info.start_monitor_remote);
        break;
    case CMD_START_MONITOR_LOCAL:
        onStartLocal(command->info.start_monitor_local);
        break;
    case CMD_STOP_MONITOR:
        onStop();
        break;
    case CMD_SET_NV_PAIR:
        onSetNvPair(command->info.set_nv_pair);
        break;
    case CMD_CUSTOM:
        handleCustomCommand(command->info.custom);
        break;
    case CMD_CONTROLLER_AVAILABLE:
        onControllerAvailable();
        break;
    case CMD_CONTROLLER_UNAVAILABLE:
        onControllerUnavailable();
        break;
    default:
        break; // the rest: ignored
    }
    return 0;
}

} // namespace jtracer

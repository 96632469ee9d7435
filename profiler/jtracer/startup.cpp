// startup.cpp: the agent's start-up routine, JVM_OnLoad, which the VM layer
// runs from Agent_OnLoad: defaults, the interface table, the options, the
// tables, the event handlers, the registration with the controller, and
// per server mode either the listener or the standalone output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "agent.h"
#include "clock.h"
#include "commands.h"
#include "events.h"
#include "extension.h"
#include "filters.h"
#include "lifecycle.h"
#include "options.h"
#include "output.h"
#include "startup.h"

namespace jtracer {

namespace {
alignas(8) unsigned char g_bindBlock[32];

bool primitiveVerdict(const char *name) { return classVerdict(name ? name : ""); }

void enable(JVMPI_Interface *vm, jint type) { vm->EnableEvent(type, nullptr); }
} // namespace

jint agentLoad(JavaVM *vm, char *options) {
    // 1. defaults, clock, run state, signals, counters, filters
    resetAgentOptions();
    AgentState &a = agentState();
    a.suspended.store(true);
    a.stopped.store(false);
    a.headerWritten.store(false);
    a.initDone.store(false);
    a.shuttingDown.store(false);
    a.listenerStarted.store(false);
    a.triggered.store(false);
    a.singleThreadTarget.store(nullptr);
    a.channelOpen.store(false);
    a.loaded = false;
    clockCalibrate();
    installAbortHandler();
    resetCollation();
    resetFilters();

    // 2. the interface table
    JVMPI_Interface *jvmpi = nullptr;
    if (!vm || vm->GetEnv(reinterpret_cast<void **>(&jvmpi), JVMPI_VERSION_1) != JNI_OK || !jvmpi) {
        std::fputs("  Could not resolve to JVMPI interface\n", stderr);
        return -1;
    }
    a.vm = vm;
    a.jvmpi = jvmpi;

    // 3. options
    AgentOptions &o = agentOptionsMutable();
    o.hasOptionString = options != nullptr;
    o.optionString = options ? options : "";
    if (!parseOptionString(o, options, stderr)) {
        printUsage(stdout);
        return -1;
    }
    if (o.standalone)
        readProfileFile(o, stderr);
    if (!checkOptionConsistency(o, stderr, stdout))
        return -1;

    // 4. tables, binding, the agent's own record
    setPrimitiveClassVerdict(primitiveVerdict);
    tablesCreate();
    forgetCachedThreads();
    kobind_init(g_bindBlock);
    a.agentThread = ensureThreadRecord(nullptr);
    // Records of events without a thread (collector, object frees) come
    // from several VM threads at once: they are built in buffers of their
    // own, never in one shared buffer.
    kotransport_freeBuffer(a.agentThread->buffer);
    a.agentThread->buffer = nullptr;
    setRecordString(&a.agentThread->threadName, "VM");
    setRecordString(&a.agentThread->groupName, "");
    setRecordString(&a.agentThread->parentName, "");
    a.agentThread->flags |= kThreadStarted;

    // 5. the dispatcher and the events enabled at load
    installEventHandlers();
    resetExtensions();
    jvmpi->NotifyEvent = notifyEvent;
    if (o.flag(OPT_EXCEPTION_HOOK) || o.flag(OPT_LINE_COVERAGE_HOOK))
        enable(jvmpi, JVMPI_EVENT_CLASS_LOAD_HOOK);
    enable(jvmpi, JVMPI_EVENT_JVM_INIT_DONE);
    enable(jvmpi, JVMPI_EVENT_JVM_SHUT_DOWN);
    if (o.traceMode != TraceMode::OptHeap) {
        enable(jvmpi, JVMPI_EVENT_THREAD_START);
        enable(jvmpi, JVMPI_EVENT_THREAD_END);
    }
    enable(jvmpi, JVMPI_EVENT_MONITOR_DUMP);
    enable(jvmpi, JVMPI_EVENT_DATA_DUMP_REQUEST);

    // 6. registration
    a.binding = kobind_register(o.agentName.c_str(), o.agentType.c_str(), handleCommand, o.standalone ? 1 : 0);
    a.loaded = true;

    // 7. under the controller
    if (!o.standalone) {
        kobind_startListener(a.binding, o.enabled ? 0 : 1);
        a.listenerStarted.store(true);
        enableExtensionEvents();
        return 0;
    }

    // 8. standalone
    if (!o.extensionLibrary.empty())
        loadExtensionLibrary(o.extensionLibrary.c_str());
    kobind_standaloneDone();
    if (o.traceMode != TraceMode::OptHeap && !outputOpenFile(o.outputFile.c_str())) {
        std::fprintf(stderr, "*** Could not open profile output file \"%s\".  Exiting JVM. ***\n",
                     o.outputFile.c_str());
        a.loaded = false;
        jvmpi->ProfilerExit(-1);
        return -1;
    }
    a.suspended.store(false);
    readFilterFile(o.filterFile, stderr); // commits what it read
    refreshPrimitiveClasses();
    readTriggerFile(o.triggerFile, stderr);
    return 0;
}

} // namespace jtracer

extern "C" jint JVM_OnLoad(JavaVM *vm, char *options, void *) {
    try {
        return jtracer::agentLoad(vm, options);
    } catch (const std::bad_alloc &) {
        std::fputs("Memory allocation error\n", stderr); // nothing may escape into the VM
        return -1;
    }
}

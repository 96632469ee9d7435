// events_dispatch.cpp: the dispatcher, the handler and extension tables,
// the events enabled per trace mode, and the find-or-request lookups.
#include <atomic>

#include "agent.h"
#include "clock.h"
#include "events.h"
#include "heap.h"
#include "lifecycle.h"
#include "records.h"
#include "sampling.h"

namespace jtracer {

namespace {
// Plain pointers that notifyEvent reads without synchronisation, so they have to be in place
// before events arrive.
EventHandler g_handlers[kEventTableSize];
// Atomic, unlike the agent's table: the release store and acquire load let an extension be set or
// removed while other threads dispatch, with what it prepared beforehand visible to them.
std::atomic<ExtensionEventHandler> g_extensions[kEventTableSize];

// The calling OS thread's record, cached: a thread's events always carry
// its own environment, so a hit needs no table walk.
// The generation changes whenever the tables are rebuilt (a new load).
std::atomic<uint32_t> g_generation{1};
// Initial-exec TLS: a few bytes of the static TLS block, read without a
// __tls_get_addr call on every event.
#define KO_FAST_TLS __attribute__((tls_model("initial-exec")))
// These three belong together: a hit needs a record, the same environment and the current
// generation.
thread_local void *tl_env KO_FAST_TLS = nullptr;
thread_local ThreadRecord *tl_record KO_FAST_TLS = nullptr;
thread_local uint32_t tl_generation KO_FAST_TLS = 0;

JVMPI_Interface *vmi() { return agentState().jvmpi; }

void enable(jint type) {
    if (vmi())
        vmi()->EnableEvent(type, nullptr);
}
void disable(jint type) {
    if (vmi())
        vmi()->DisableEvent(type, nullptr);
}
} // namespace

void setEventHandler(jint type, EventHandler handler) {
    if (type >= 0 && type < kEventTableSize)
        g_handlers[type] = handler;
}

void setExtensionEventHandler(jint type, ExtensionEventHandler handler) {
    if (type >= 0 && type < kEventTableSize)
        g_extensions[type].store(handler, std::memory_order_release);
}

ExtensionEventHandler extensionEventHandler(jint type) {
    return type >= 0 && type < kEventTableSize ? g_extensions[type].load(std::memory_order_acquire) : nullptr;
}

void installEventHandlers() {
    // Clearing first means a repeated installation also removes handlers set separately through
    // setEventHandler. The extension table is left alone.
    for (auto &h : g_handlers)
        h = nullptr;
    setEventHandler(JVMPI_EVENT_METHOD_ENTRY, onMethodEntry);
    setEventHandler(JVMPI_EVENT_METHOD_ENTRY2, onMethodEntry);
    setEventHandler(JVMPI_EVENT_METHOD_EXIT, onMethodExit);
    setEventHandler(JVMPI_EVENT_OBJECT_ALLOC, onObjectAlloc);
    setEventHandler(JVMPI_EVENT_OBJECT_FREE, onObjectFree);
    setEventHandler(JVMPI_EVENT_OBJECT_MOVE, onObjectMove);
    setEventHandler(JVMPI_EVENT_CLASS_LOAD, onClassLoad);
    setEventHandler(JVMPI_EVENT_CLASS_UNLOAD, onClassUnload);
    setEventHandler(JVMPI_EVENT_CLASS_LOAD_HOOK, onClassLoadHook);
    setEventHandler(JVMPI_EVENT_THREAD_START, onThreadStart);
    setEventHandler(JVMPI_EVENT_THREAD_END, onThreadEnd);
    setEventHandler(JVMPI_EVENT_JVM_INIT_DONE, onInitDone);
    setEventHandler(JVMPI_EVENT_JVM_SHUT_DOWN, onShutdown);
    setEventHandler(JVMPI_EVENT_GC_START, onGcStart);
    setEventHandler(JVMPI_EVENT_GC_FINISH, onGcFinish);
    setEventHandler(JVMPI_EVENT_MONITOR_CONTENDED_ENTER, onMonitorContendedEnter);
    setEventHandler(JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, onMonitorContendedEntered);
    setEventHandler(JVMPI_EVENT_MONITOR_WAIT, onMonitorWait);
    setEventHandler(JVMPI_EVENT_MONITOR_WAITED, onMonitorWaited);
    setEventHandler(JVMPI_EVENT_MONITOR_DUMP, onMonitorDump);
    setEventHandler(JVMPI_EVENT_DATA_DUMP_REQUEST, onDataDumpRequest);
    setEventHandler(JVMPI_EVENT_HEAP_DUMP, onHeapDump);
}

ThreadRecord *threadRecordFor(JNIEnv *env) {
    if (!env)
        return agentState().agentThread ? agentState().agentThread : ensureThreadRecord(nullptr);
    // Read before the record is looked up. If the tables are rebuilt in between, the older number
    // is what gets cached, and the next call misses and looks again.
    const uint32_t gen = g_generation.load(std::memory_order_relaxed);
    if (tl_record && tl_env == env && tl_generation == gen)
        return tl_record;
    ThreadRecord *t = ensureThreadRecord(env);
    tl_env = env;
    tl_record = t;
    tl_generation = gen;
    return t;
}

namespace {
std::atomic<uint32_t> g_stopEpoch{0};
}

// Only moves the epoch on; no stack is touched, because a stack is changed only by its own thread,
// which compares epochs in dropStaleStack.
void requestStackClear() { g_stopEpoch.fetch_add(1, std::memory_order_release); }

void dropStaleStack(ThreadRecord *t) {
    if (!t || !t->env)
        return;
    const uint32_t epoch = g_stopEpoch.load(std::memory_order_acquire);
    // Tests for a difference, not for one step: a thread that last saw epoch 3 and now finds 5
    // clears once and stores 5.
    if (t->stackEpoch != epoch) {
        t->stackEpoch = epoch;
        clearStack(t);
    }
}

// Other threads' cached values cannot be reached from here, so the generation is changed instead
// and their next lookup misses.
void forgetCachedThreads() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Reaches only the calling thread's cache, so it has to run on the ending thread. Otherwise a
// later attachment of the same OS thread that gets the same environment address could hit the old
// record.
void forgetCachedThread(ThreadRecord *thread) {
    if (tl_record == thread) {
        tl_record = nullptr;
        tl_env = nullptr;
    }
}

void notifyEvent(JVMPI_Event *event) {
    HandlerScope running; // the end of a trace frees table entries only once handlers are done
    AgentState &a = agentState();
    ThreadRecord *t = threadRecordFor(event->env_id);
    // Defines a started thread that the current trace does not know yet, ahead of its handler, so
    // that records written for this event can refer to it. This happens even for a thread whose
    // events are ignored.
    if (t && (t->flags & kThreadStarted) && !isDefined(t->node) && a.headerWritten.load(std::memory_order_relaxed) &&
        tracingActive())
        defineThread(t);
    const uint64_t ts = clockNow();
    if (t && (t->flags & kThreadIgnore))
        return;
    // A stop since this thread's last event: its shadow stack is discarded
    // here, by the thread itself.
    dropStaleStack(t);
    // The requested mark is a bit within the type. It is stripped before the range check, which
    // lets 0 to 60 through to the tables.
    const bool requested = (event->event_type & JVMPI_REQUESTED_EVENT) != 0;
    const jint type = event->event_type & ~JVMPI_REQUESTED_EVENT;
    if (type < 0 || type >= kEventTableSize)
        return;
    // Called ahead of the burst and single-thread tests, so an extension also sees events that the
    // agent then drops. It gets the address of the thread's word and can keep a value there
    // between events.
    if (ExtensionEventHandler ext = extensionEventHandler(type))
        ext(event, t ? &t->extension : nullptr);
    // Requested events skip both tests because they answer the agent's own lookups: dropping one
    // would make findOrRequestClass or its siblings return null.
    if (!requested) {
        // An event exactly at burstEnd still counts as inside. The first later one stops
        // collection and then goes on to its own handler.
        if (a.timeBurst.load(std::memory_order_relaxed) && ts > a.burstEnd.load(std::memory_order_relaxed))
            stopCollection();
        JNIEnv *target = a.singleThreadTarget.load(std::memory_order_relaxed);
        // With a target set, events without an environment are dropped as well. The class-load
        // hook is exempt, so extensions and handler see it for every thread.
        if (type != JVMPI_EVENT_CLASS_LOAD_HOOK && target && event->env_id != target)
            return;
    }
    if (EventHandler h = g_handlers[type])
        h(event, t, requested, ts);
}

void enableCollectionEvents() {
    const AgentOptions &o = agentOptions();
    const bool stacks = o.stackInfo != StackInfo::None;
    // Full mode takes METHOD_ENTRY2, which carries the object the method was called on; the mode
    // without object correlation takes the plain entry event.
    if (stacks && o.traceMode == TraceMode::Full) {
        enable(JVMPI_EVENT_METHOD_ENTRY2);
        enable(JVMPI_EVENT_METHOD_EXIT);
    } else if (stacks && o.traceMode == TraceMode::NoObjectCorrelation) {
        enable(JVMPI_EVENT_METHOD_ENTRY);
        enable(JVMPI_EVENT_METHOD_EXIT);
    } else if (stacks && o.traceMode == TraceMode::Sampling) {
        startSampling();
    } else {
        // Turned off explicitly, since stackInfo can change between collections and an earlier
        // start may have left them on.
        disable(JVMPI_EVENT_METHOD_ENTRY);
        disable(JVMPI_EVENT_METHOD_ENTRY2);
        disable(JVMPI_EVENT_METHOD_EXIT);
    }
    // This mode gets no allocation, collection or method events; frees and moves come only as the
    // options ask.
    if (o.traceMode == TraceMode::OptHeap) {
        if (o.tracksFrees())
            enable(JVMPI_EVENT_OBJECT_FREE);
        if (o.tracksMoves())
            enable(JVMPI_EVENT_OBJECT_MOVE);
        enable(JVMPI_EVENT_CLASS_UNLOAD);
    } else if (o.traceMode == TraceMode::Full || o.traceMode == TraceMode::Heap) {
        for (jint t : {JVMPI_EVENT_OBJECT_FREE, JVMPI_EVENT_OBJECT_MOVE, JVMPI_EVENT_OBJECT_ALLOC, JVMPI_EVENT_GC_START,
                       JVMPI_EVENT_GC_FINISH, JVMPI_EVENT_CLASS_UNLOAD})
            enable(t);
    }
    // Independent of the trace mode, so monitor events can accompany any of the branches above.
    if (o.monitorMode == MonitorMode::All)
        for (jint t : {JVMPI_EVENT_MONITOR_CONTENDED_ENTER, JVMPI_EVENT_MONITOR_CONTENDED_ENTERED,
                       JVMPI_EVENT_MONITOR_WAIT, JVMPI_EVENT_MONITOR_WAITED})
            enable(t);
}

void disableCollectionEvents(bool traceEnd) {
    stopSampling();
    for (jint t : {JVMPI_EVENT_METHOD_ENTRY, JVMPI_EVENT_METHOD_ENTRY2, JVMPI_EVENT_METHOD_EXIT,
                   JVMPI_EVENT_OBJECT_ALLOC, JVMPI_EVENT_MONITOR_CONTENDED_ENTER,
                   JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, JVMPI_EVENT_MONITOR_WAIT, JVMPI_EVENT_MONITOR_WAITED})
        disable(t);
    // A plain stop leaves these on, so that the tables keep following objects that are freed or
    // moved while collection is paused. Without the moves, stored object ids would go stale before
    // the next start.
    if (traceEnd)
        for (jint t : {JVMPI_EVENT_OBJECT_FREE, JVMPI_EVENT_OBJECT_MOVE, JVMPI_EVENT_GC_START, JVMPI_EVENT_GC_FINISH,
                       JVMPI_EVENT_CLASS_UNLOAD})
            disable(t);
}

IdNode *findOrRequestClass(uintptr_t classId) {
    if (classId == 0)
        return nullptr;
    if (IdNode *n = tableFind(kClassTable, classId))
        return n;
    if (!vmi())
        return nullptr;
    // The request comes back through notifyEvent on this thread, and onClassLoad adds the record
    // before RequestEvent returns. The result is still null in the None and OptHeap modes, which
    // build no class records, and on a thread whose events are ignored. The caller must not hold
    // the class-load lock.
    vmi()->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void *>(classId));
    return tableFind(kClassTable, classId);
}

IdNode *findOrRequestMethod(jmethodID methodId) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(methodId);
    if (id == 0)
        return nullptr;
    if (IdNode *n = tableFind(kMethodTable, id))
        return n;
    if (!vmi())
        return nullptr;
    jobjectID cls = vmi()->GetMethodClass(methodId);
    if (!cls)
        return nullptr;
    // There is no event for a single method, so its class is requested and brings the methods
    // along. The returned node is not needed: the method table decides.
    findOrRequestClass(reinterpret_cast<uintptr_t>(cls));
    if (IdNode *n = tableFind(kMethodTable, id))
        return n;
    // The class may have been found while another thread was still adding
    // its methods: once that thread is done, the method is there.
    waitForClassCreation();
    return tableFind(kMethodTable, id);
}

IdNode *findOrRequestObject(uintptr_t objectId, bool disableGc) {
    if (objectId == 0)
        return nullptr;
    if (IdNode *n = tableFind(kObjectTable, objectId))
        return n;
    if (!vmi())
        return nullptr;
    // An object's id can change when a collection moves it, so collection can be held off while
    // the id is in use. There must be no return between the two calls, or collection would stay
    // disabled.
    if (disableGc)
        vmi()->DisableGC();
    vmi()->RequestEvent(JVMPI_EVENT_OBJECT_ALLOC, reinterpret_cast<void *>(objectId));
    if (disableGc)
        vmi()->EnableGC();
    return tableFind(kObjectTable, objectId);
}

} // namespace jtracer

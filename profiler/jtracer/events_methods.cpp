// events_methods.cpp: method entry and exit over the shadow call stacks,
// stack rebuild from the VM's call trace, triggers and the invocation
// budget.
#include "agent.h"
#include "clock.h"
#include "events.h"
#include "events_vmstack.h"
#include "lifecycle.h"
#include "records.h"
#include "records_method.h"

namespace jtracer {

namespace {
constexpr jint kMaxCallTrace = kMaxCallTraceDepth;

bool methodEventsOff(const AgentOptions &o) {
    return o.traceMode == TraceMode::OptHeap || o.traceMode == TraceMode::None;
}

// Entry counts are shared by every thread entering the method: counted
// atomically, so that exactly one entry sees each prior count (triggers)
// and none is lost (method counts).
uint32_t countEntry(MethodRecord *m) { return m ? __atomic_fetch_add(&m->entryCount, 1u, __ATOMIC_RELAXED) : 0; }
void uncountEntry(MethodRecord *m) {
    if (m)
        __atomic_fetch_sub(&m->entryCount, 1u, __ATOMIC_RELAXED);
}

// The agent's own time for an event is the span from its arrival to the end
// of its handling. A plain event (no definition written, no stack rebuilt)
// takes about the same time as the thread's previous plain events, so the
// clock is read once per event, at its arrival: the span of plain events is
// measured again on every 64th one of each kind (and until it is known),
// and an event that did more reads the clock for its own.
// The estimate must not run high: a plain exit's time is its arrival plus
// the estimate, and a time later than the thread's next event would give a
// caller less time than its callees. A measurement the thread lost the
// processor in is long, so a shorter one is taken at once and a longer one
// only as the shortest of a window of eight measurements.
struct SpanClock {
    uint32_t entries, exits;
    uint64_t entrySpan, exitSpan; // 0: not measured yet
    uint64_t entryLow, exitLow;   // the shortest of the current window (0: none yet)
};
thread_local SpanClock t_span __attribute__((tls_model("initial-exec"))) = {0, 0, 0, 0, 0, 0};
constexpr uint32_t kSpanPeriod = 64;
constexpr uint32_t kSpanWindow = 8;

uint64_t measuredSpan(uint64_t arrival) {
    uint64_t now = clockNow();
    return now > arrival ? now - arrival : 0;
}

uint64_t remeasure(uint64_t arrival, uint32_t count, uint64_t &span, uint64_t &low) {
    const uint64_t m = measuredSpan(arrival);
    low = low == 0 || m < low ? m : low;
    if (span == 0 || m < span) span = m;
    if (count % (kSpanPeriod * kSpanWindow) == 0) {
        span = low;
        low = 0;
    }
    return span;
}

uint64_t entrySpan(uint64_t arrival, bool plain) {
    SpanClock &s = t_span;
    if (!plain) return measuredSpan(arrival);
    if (++s.entries % kSpanPeriod == 0 || s.entrySpan == 0) return remeasure(arrival, s.entries, s.entrySpan, s.entryLow);
    return s.entrySpan;
}

uint64_t exitSpan(uint64_t arrival) {
    SpanClock &s = t_span;
    if (++s.exits % kSpanPeriod == 0 || s.exitSpan == 0) return remeasure(arrival, s.exits, s.exitSpan, s.exitLow);
    return s.exitSpan;
}

// Pushes a frame; counts an entry of its method when count is set.
StackFrame *push(ThreadRecord *t, IdNode *method, IdNode *receiver, uint64_t ts, bool charge, bool count = true) {
    const AgentOptions &o = agentOptions();
    const uint32_t callerCountdown = t->depth > 0 ? t->frames[t->depth - 1].boundaryDepth : 0;
    StackFrame *f = pushFrame(t);
    f->method = method;
    f->timestamp = o.flag(OPT_TIMESTAMPS) ? ts : 0;
    f->cpuTime = o.flag(OPT_THREAD_CPU_TIME) ? threadCpuTime100ns() : 0;
    f->flags = charge ? kFrameChargeOverhead : 0;
    keepReceiver(f, receiver);
    f->boundaryDepth = callerCountdown > 0 ? callerCountdown - 1 : 0;
    f->thread = t;
    f->overhead = 0;
    if (count)
        countEntry(methodOf(method));
    return f;
}

// The receiver's node is the frame's only while the handler that pushed
// the frame runs (the object may be freed before the method returns): at
// the end of the entry's handling the top frame (the one it pushed) lets go
// of it and keeps only its ids.
struct ReceiverScope {
    ThreadRecord *t;
    ~ReceiverScope() {
        if (t->depth > 0)
            t->frames[t->depth - 1].receiver = nullptr;
    }
};

void pop(ThreadRecord *t) {
    if (t->depth > 0)
        --t->depth;
}

// Applies the invocation budget after a written entry; false when it ran
// out and collection stopped.
bool spendInvocation() {
    const BurstMode b = agentOptions().burstMode;
    if (b != BurstMode::Invocations && b != BurstMode::SecondsAndInvocations)
        return true;
    AgentState &a = agentState();
    uint32_t left = a.invocationBudget.load(std::memory_order_relaxed);
    while (left > 1)
        if (a.invocationBudget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    stopCollection();
    return false;
}

// Writes the entry of frame f and marks it written (only while tracing,
// so that an exit is written exactly when its entry was). False when
// definitions were written first.
bool writeEntry(ThreadRecord *t, StackFrame *f, uint64_t time) {
    if (!f->method || !tracingActive())
        return true;
    const bool defined = writeMethodEntry(t, f, time);
    f->flags |= kFrameEntryWritten;
    return !defined;
}
} // namespace

bool rebuildStack(ThreadRecord *t, JNIEnv *env) {
    JVMPI_Interface *vm = agentState().jvmpi;
    if (!vm || !env)
        return false;
    JVMPI_CallFrame frames[kMaxCallTrace];
    JVMPI_CallTrace trace{env, 0, frames};
    vm->DisableGC();
    vm->GetCallTrace(&trace, kMaxCallTrace);
    vm->EnableGC();
    const uint64_t now = clockNow();
    for (jint i = trace.num_frames - 1; i >= 0; --i)
        if (rebuildKeepsFrame(frames[i].method_id))
            push(t, findOrRequestMethod(frames[i].method_id), nullptr, now, false);
    if (trace.num_frames <= 0 || t->depth == 0)
        return false;
    t->flags |= kThreadStackValid;
    return true;
}

uint32_t countSampledStack(JNIEnv *env) {
    JVMPI_Interface *vm = agentState().jvmpi;
    if (!vm || !env)
        return 0;
    JVMPI_CallFrame frames[kMaxCallTrace];
    JVMPI_CallTrace trace{env, 0, frames};
    vm->DisableGC();
    vm->GetCallTrace(&trace, kMaxCallTrace);
    vm->EnableGC();
    return countSampledTrace(trace);
}

uint32_t countSampledTrace(const JVMPI_CallTrace &trace) {
    for (jint i = trace.num_frames - 1; i >= 0; --i)
        countEntry(methodOf(findOrRequestMethod(trace.frames[i].method_id)));
    return trace.num_frames > 0 ? static_cast<uint32_t>(trace.num_frames) : 0;
}

void clearStack(ThreadRecord *t) {
    t->depth = 0;
    t->flags &= ~kThreadStackValid;
}

void onMethodEntry(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t ts) {
    const AgentOptions &o = agentOptions();
    if (methodEventsOff(o) || !t || !t->env)
        return;
    AgentState &a = agentState();
    bool plain = true; // see entrySpan
    if (!(t->flags & kThreadStackValid)) {
        plain = false;
        if (!rebuildStack(t, e->env_id))
            return;
        // The innermost rebuilt frame is the method being entered: it is
        // pushed again below, and counted once. Under instrumentation a
        // constructor's entry held for its receiver may arrive while a
        // callee of it runs: the callee, entered next, goes as well.
        uint32_t drop = 1;
        if (instrumentedEvents()) {
            drop = 0;
            const uintptr_t entered = reinterpret_cast<uintptr_t>(e->u.method.method_id);
            for (uint32_t k = 1; k <= 3 && k <= t->depth && !drop; ++k)
                if (nodeKey(t->frames[t->depth - k].method) == entered)
                    drop = k;
        }
        for (; drop > 0 && t->depth > 0; --drop) {
            uncountEntry(methodOf(t->frames[t->depth - 1].method));
            pop(t);
        }
    }
    IdNode *method = findOrRequestMethod(e->u.method.method_id);
    MethodRecord *m = methodOf(method);
    const bool stacks = o.stackInfo != StackInfo::None;
    const uint32_t enteredBefore = countEntry(m); // the frame pushed below is this entry
    bool record = false, fired = false;
    if (!o.triggerStart()) {
        record = m && (m->flags & kMethodIncluded) && stacks;
    } else if (a.triggered.load(std::memory_order_relaxed)) {
        record = m && stacks;
    } else if (bool no = false; m && m->triggerCount == enteredBefore && a.triggered.compare_exchange_strong(no, true)) {
        fired = true; // only one thread fires
        if (o.traceStartMode == TraceStartMode::TriggerSingleThreaded)
            a.singleThreadTarget.store(e->env_id);
        if (a.stopped.load() || a.suspended.load())
            startCollection();
        record = stacks;
    }

    IdNode *receiver = nullptr;
    const jint type = e->event_type & ~JVMPI_REQUESTED_EVENT;
    if (o.traceMode == TraceMode::Full && type == JVMPI_EVENT_METHOD_ENTRY2 && e->u.method.obj_id) {
        receiver = findOrRequestObject(KO_JVMPI_ID32(e->u.method.obj_id), true);
        ObjectRecord *r = objectOf(receiver);
        if (r && !o.triggerStart() && (r->flags & kObjectIncluded) && !isDefined(receiver) && tracingActive()) {
            defineObject(t, receiver, 0);
            record = m != nullptr;
        }
    }

    StackFrame *f = push(t, method, receiver, ts, true, false);
    const ReceiverScope receiverScope{t};
    if (fired)
        f->flags |= kFrameTrigger;

    if (record && !o.triggerStart()) {
        if (o.stackInfo == StackInfo::Contiguous || o.stackInfo == StackInfo::BoundaryAndContiguous) {
            insertVmCallers(t, e->env_id); // callers the instrumented events do not report
            int written = -1;
            for (int i = static_cast<int>(t->depth) - 2; i >= 0; --i)
                if (t->frames[i].flags & kFrameEntryWritten) {
                    written = i;
                    break;
                }
            if (written >= 0)
                for (uint32_t i = static_cast<uint32_t>(written) + 1; i + 1 < t->depth; ++i) {
                    StackFrame *missing = &t->frames[i];
                    if (!missing->method)
                        continue;
                    plain = false;
                    writeEntry(t, missing, missing->timestamp ? missing->timestamp : ts);
                    if (!spendInvocation())
                        return;
                }
        }
        f = &t->frames[t->depth - 1]; // the stack may have grown meanwhile
        f->boundaryDepth = static_cast<uint32_t>(o.boundaryDepth) + 1;
    }
    if (record && o.application && o.boundaryDepth != 0) {
        if (t->depth >= 2 && !(t->frames[t->depth - 2].flags & kFrameChargeOverhead))
            f->boundaryDepth = o.boundaryDepth;
        if (f->boundaryDepth == 0)
            return;
    }
    const bool boundary = o.stackInfo == StackInfo::Boundary || o.stackInfo == StackInfo::BoundaryAndContiguous;
    if (record || (boundary && f->boundaryDepth != 0 && m)) {
        if (!writeEntry(t, f, ts))
            plain = false;
        if ((f->flags & kFrameEntryWritten) && !spendInvocation())
            return;
    }
    if (t->depth > 0)
        t->frames[t->depth - 1].overhead += entrySpan(ts, plain);
}

void onMethodExit(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t ts) {
    const AgentOptions &o = agentOptions();
    if (methodEventsOff(o) || !t || !(t->flags & kThreadStackValid))
        return;
    if (t->depth == 0) {
        t->flags &= ~kThreadStackValid;
        return;
    }
    StackFrame *f = &t->frames[t->depth - 1];
    const uintptr_t id = reinterpret_cast<uintptr_t>(e->u.method.method_id);
    IdNode *method = f->method;
    if (!method || nodeKey(method) != id) {
        // Under instrumentation an exit of a method that is not instrumented,
        // while the top frame is another known method, is the return of a
        // caller taken from the VM's stack that this stack no longer holds
        // (it was discarded since).
        if (method && instrumentedEvents() && !rebuildKeepsFrame(e->u.method.method_id))
            return;
        method = tableFind(kMethodTable, id);
    }
    if (method) {
        if (f->flags & kFrameEntryWritten)
            writeMethodExit(t, f, ts, agentOptions().flag(OPT_TIMESTAMPS) ? exitSpan(ts) : 0);
        if (o.triggerStart() && !o.application && (f->flags & kFrameTrigger)) {
            stopCollection(); // every stack, this one included, is discarded
            return;
        }
    }
    pop(t);
}

} // namespace jtracer

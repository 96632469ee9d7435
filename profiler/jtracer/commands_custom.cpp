// commands_custom.cpp: the controller's custom commands (RESUME, the heap
// and collection requests, APPLYFILTERS, TERMINATE, HEADLESS, KILLED), the
// command thread's attachment to the VM, and the heap requests that the
// Java natives share with the commands.
#include <cstring>

#include "agent.h"
#include "clock.h"
#include "commands.h"
#include "commands_internal.h"
#include "events.h"
#include "instrumentation.h"
#include "lifecycle.h"
#include "options.h"

namespace jtracer {

namespace {
// Environment of the JvmThreadScope open on this thread, null outside one. The heap requests read
// it, so they need no JNIEnv parameter, and a null here leads threadRecordFor to the agent's own
// record.
thread_local JNIEnv *t_commandEnv = nullptr;

bool vmUsable() {
    const AgentState &a = agentState();
    return a.initDone.load() && !a.shuttingDown.load();
}

} // namespace

JvmThreadScope::JvmThreadScope() {
    AgentState &a = agentState();
    // Before initialisation done the VM takes no new threads.
    if (!a.vm || !a.initDone.load())
        return;
    // An attachment that already exists is only borrowed: attached_ stays false, so the destructor
    // leaves it in place.
    if (a.vm->GetEnv(reinterpret_cast<void **>(&env_), JNI_VERSION_1_2) == JNI_OK && env_) {
        t_commandEnv = env_;
        return;
    }
    env_ = nullptr;
    JavaVMAttachArgs args{JNI_VERSION_1_2, const_cast<char *>("jtracer commands"), nullptr};
    // Attached as a daemon, because the VM's orderly exit waits for non-daemon threads and this
    // one may live as long as the process.
    if (a.vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env_), &args) == JNI_OK && env_)
        attached_ = true;
    else
        env_ = nullptr;
    t_commandEnv = env_;
}

JvmThreadScope::~JvmThreadScope() {
    t_commandEnv = nullptr;
    // Detaches only what the constructor attached; the environment is dropped first, so nothing
    // later on this thread picks up a dead JNIEnv.
    if (attached_)
        agentState().vm->DetachCurrentThread();
}

void ensureCommandThread() { (void)threadRecordFor(t_commandEnv); }

void requestHeapDump(void *env, int level, bool agentRequest) {
    AgentState &a = agentState();
    if (!a.jvmpi)
        return;
    // The flag is up on the thread's record only while RequestEvent runs, so handlers called on
    // this thread can tell an agent request from another dump. It is cleared without regard to its
    // earlier state, so these calls must not be nested.
    ThreadRecord *t = agentRequest ? threadRecordFor(static_cast<JNIEnv *>(env)) : nullptr;
    if (t)
        t->flags |= kThreadAgentRequest;
    JVMPI_HeapDumpArg arg{level};
    a.jvmpi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &arg);
    if (t)
        t->flags &= ~kThreadAgentRequest;
}

void markHeap() {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    if (o.traceMode == TraceMode::Sampling || !o.objectTracking())
        return;
    // Restarts the count that analyseHeap and optimizedHeapDump raise, even when the test below
    // skips the request: two analyses after a mark count 1, then 2.
    a.heapDumpCount.store(0);
    if (!(o.traceMode == TraceMode::OptHeap && !a.optDumpInProgress.load()))
        requestHeapDump(t_commandEnv, JVMPI_DUMP_LEVEL_0, false); // a mark, not a sweep
    a.heapMarkTime.store(clockNow());
}

void analyseHeap() {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    if (o.traceMode == TraceMode::Sampling || !o.objectTracking())
        return;
    // In OptHeap mode a dump is requested only while optimizedHeapDump has its flag up; otherwise
    // count and mark time stay untouched.
    if (o.traceMode == TraceMode::OptHeap && !a.optDumpInProgress.load())
        return;
    a.heapDumpCount.fetch_add(1);
    requestHeapDump(t_commandEnv, JVMPI_DUMP_LEVEL_1);
    a.heapMarkTime.store(clockNow());
}

void optimizedHeapDump(uint32_t context) {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    if (o.traceMode != TraceMode::OptHeap)
        return;
    // Raised before the request and lowered last, since markHeap and analyseHeap test it in this
    // mode. Any new early return in between would have to lower it.
    a.optDumpInProgress.store(true);
    if (o.objectTracking()) {
        a.heapDumpCount.fetch_add(1);
        requestHeapDump(t_commandEnv, JVMPI_DUMP_LEVEL_1);
        a.heapMarkTime.store(clockNow());
    }
    // The reply goes out even when object tracking is off and no dump was requested; context comes
    // from the command, so the reply carries the same value.
    if (!o.standalone)
        sendOptHeapReply(context);
    a.optHeapError.store(kOptHeapOk);
    a.optDumpInProgress.store(false);
}

namespace {
// The requests that need the VM, on this thread attached to it; dropped
// when it cannot be attached.
void vmRequest(const char *data, uint32_t context) {
    // JvmThreadScope checks initDone only, so the shutdown case has to be turned away here, before
    // an attach is tried.
    if (!vmUsable())
        return;
    JvmThreadScope jvm;
    if (!jvm.env())
        return;
    AgentState &a = agentState();
    if (!std::strcmp(data, "MARKHEAP")) {
        markHeap();
    } else if (!std::strcmp(data, "ANALYSEHEAP")) {
        // Two requests follow each other: level 0 here, then level 1 from analyseHeap, which may
        // still decline because of the trace mode.
        requestHeapDump(jvm.env(), JVMPI_DUMP_LEVEL_0);
        analyseHeap();
    } else if (!std::strcmp(data, "RUNGC")) {
        requestHeapDump(jvm.env(), JVMPI_DUMP_LEVEL_0);
    } else if (!std::strcmp(data, "OPTHEAP") || !std::strcmp(data, "FINAL_OPTHEAP")) {
        ensureCommandThread();
        requestHeapDump(jvm.env(), JVMPI_DUMP_LEVEL_0);
        optimizedHeapDump(context);
    } else if (!std::strcmp(data, "TERMINATE")) {
        if (a.jvmpi)
            a.jvmpi->ProfilerExit(0);
    }
}

// The list must match the branches of vmRequest: a name missing here never reaches its branch, and
// a name found only here is swallowed without effect.
bool needsVm(const char *data) {
    for (const char *t : {"MARKHEAP", "ANALYSEHEAP", "RUNGC", "OPTHEAP", "FINAL_OPTHEAP", "TERMINATE"})
        if (!std::strcmp(data, t))
            return true;
    return false;
}
} // namespace

void handleCustomCommand(const KOCmdCustom &c) {
    const char *data = c.data.data ? c.data.data : "";
    AgentState &a = agentState();
    AgentOptions &o = agentOptionsMutable();
    if (needsVm(data)) {
        vmRequest(data, c.context);
    } else if (!std::strcmp(data, "RESUME")) {
        // No JvmThreadScope is opened on this path, so the record is normally the agent's own. It
        // exists before the wait is released.
        ensureCommandThread();
        kobind_releaseWait();
    } else if (!std::strcmp(data, "APPLYFILTERS")) {
        applyFilters();
        reinstrumentForFilters(a.jvmpi);
    } else if (!std::strcmp(data, "HEADLESS")) {
        if (!o.application || !a.jvmpi || !a.initDone.load())
            return;
        // With a target set, notifyEvent drops the unrequested events of other threads; null lets
        // them through.
        a.singleThreadTarget.store(nullptr);
        // enableCollectionEvents chooses the method events by stackInfo, so this must be set
        // before collection starts.
        o.stackInfo = StackInfo::Normal;
        o.boundaryDepth = 0;
        if (a.channelOpen.load()) {
            beginTrace();
            startCollection();
            a.triggered.store(true);
        }
    } else if (!std::strcmp(data, "KILLED")) {
        if (a.headerWritten.load() && a.initDone.load())
            endTrace();
    }
}

} // namespace jtracer

// lifecycle.cpp: trace begin and end, collection start and stop, and the
// initialisation-done and shut-down events.
#include <cstring>

#include "agent.h"
#include "clock.h"
#include "commands.h"
#include "events.h"
#include "heap.h"
#include "instrumentation.h"
#include "koshm.h"
#include "kosock.h"
#include "lifecycle.h"
#include "output.h"
#include "records.h"
#include "sampling.h"

namespace jtracer {

namespace {
// Reads a system property through JNI; false when JNI is not usable.
bool readProperty(JNIEnv *env, const char *key, char *out, size_t room) {
    out[0] = '\0';
    jclass sys = env->FindClass("java/lang/System");
    if (!sys) {
        env->ExceptionClear();
        return false;
    }
    jmethodID get = env->GetStaticMethodID(sys, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    if (!get) {
        env->ExceptionClear();
        return false;
    }
    jstring k = env->NewStringUTF(key);
    auto v = static_cast<jstring>(env->CallStaticObjectMethod(sys, get, k));
    if (env->ExceptionCheck())
        env->ExceptionClear();
    if (v) {
        if (const char *s = env->GetStringUTFChars(v, nullptr)) {
            std::strncpy(out, s, room - 1);
            out[room - 1] = '\0';
            env->ReleaseStringUTFChars(v, s);
        }
        env->DeleteLocalRef(v);
    }
    env->DeleteLocalRef(k);
    env->DeleteLocalRef(sys);
    return true;
}

void readJvmCodes() {
    AgentState &a = agentState();
    JNIEnv *env = nullptr;
    if (!a.vm || a.vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_2) != JNI_OK || !env)
        return; // no JNI (the codes keep their defaults)
    char version[64], vendor[64];
    if (readProperty(env, "java.version", version, sizeof version)) {
        const size_t n = std::strlen(version);
        a.jvmVersionCode = !std::strncmp(version, "1.3", 3) ? 0
                           : n < 5                         ? 4
                           : !std::strncmp(version, "1.4.0", 5) ? 1
                           : !std::strncmp(version, "1.4.1", 5) ? 2
                           : !std::strncmp(version, "1.4.2", 5) ? 3
                                                                : 4;
    }
    if (readProperty(env, "java.vendor", vendor, sizeof vendor)) {
        a.jvmVendorCode = !std::strncmp(vendor, "QDX", 3)   ? 0
                          : !std::strncmp(vendor, "Sun", 3) ? 1
                          : !std::strncmp(vendor, "Hew", 3) ? 2
                                                            : 3;
    }
}

void requestHeapMark() {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    if (o.traceMode == TraceMode::Sampling || !o.objectTracking())
        return;
    a.heapDumpCount.store(0);
    if (!(o.traceMode == TraceMode::OptHeap && !a.optDumpInProgress.load()) && a.jvmpi) {
        JVMPI_HeapDumpArg arg{JVMPI_DUMP_LEVEL_0};
        a.jvmpi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &arg);
    }
    a.heapMarkTime.store(clockNow());
}
} // namespace

std::mutex &runStateLock() {
    static std::mutex lock;
    return lock;
}

void beginTrace() {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    if (a.stopped.load())
        return; // the current trace continues
    a.suspended.store(false);
    if (o.traceMode == TraceMode::OptHeap)
        optHeapPrepare();
    if (!(o.traceMode == TraceMode::OptHeap && o.standalone))
        writeTraceHeader(a.agentThread, writeFilterRecords);
    a.headerWritten.store(true);
    tablesClearDefined();
    if (o.application)
        agentOptionsMutable().traceStartMode = TraceStartMode::TriggerMultiThreaded;
    else
        a.triggered.store(false);
}

void startCollection() {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    stagingFlushAll(); // records staged before this start come before its records
    instrumentationFollowMode(a.jvmpi);
    a.suspended.store(false);
    if (o.burstMode == BurstMode::Seconds || o.burstMode == BurstMode::SecondsAndInvocations) {
        a.burstEnd.store(clockNow() + clockSecondsToTicks(o.burstSeconds));
        a.timeBurst.store(true);
    }
    if (o.burstMode == BurstMode::Invocations || o.burstMode == BurstMode::SecondsAndInvocations)
        a.invocationBudget.store(o.burstInvocations);
    a.stopped.store(false);
    enableCollectionEvents();
}

void stopCollection() {
    AgentState &a = agentState();
    a.suspended.store(true);
    disableCollectionEvents(false);
    a.timeBurst.store(false);
    a.stopped.store(true);
    a.triggered.store(false);
    stagingFlushAll(); // what was staged before the stop is sent now
    // Each thread clears its own stack at its next event: another thread's
    // frames are never touched while it may be using them.
    requestStackClear();
}

void endTrace() {
    AgentState &a = agentState();
    stopSamplingAndWait();
    writeTraceEnd(a.agentThread);
    disableCollectionEvents(true);
    stopCollection();
    emptyTablesWhenQuiet();
    a.stopped.store(false);
}

void emptyTablesWhenQuiet() {
    requestStackClear();
    // Handlers still running after the bound may hold entries: the tables
    // are emptied all the same, but what they held is kept until a later
    // emptying finds every handler finished.
    const bool quiet = waitForHandlers(handlerWaitBound());
    tablesEmpty(!quiet);
    // Frames a late method event pushed meanwhile are dropped at their
    // thread's next event.
    requestStackClear();
}

void onInitDone(JVMPI_Event *, ThreadRecord *t, bool, uint64_t) {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    readJvmCodes();
    std::lock_guard<std::mutex> runState(runStateLock());
    const bool wasSuspended = a.suspended.load();
    if (!o.application && !(wasSuspended && o.enabled)) {
        beginTrace();
        startCollection();
        if (wasSuspended) {
            endTrace(); // a controlled start not yet resumed by a channel
            a.suspended.store(true);
        }
    }
    requestHeapMark();
    a.initDone.store(true);
    if (!(o.standalone && (o.traceMode == TraceMode::OptHeap || o.traceMode == TraceMode::None)))
        writeRuntimeInitDone(t);
}

void onShutdown(JVMPI_Event *, ThreadRecord *, bool, uint64_t) {
    AgentState &a = agentState();
    const AgentOptions &o = agentOptions();
    a.shuttingDown.store(true);
    stopSamplingAndWait(); // the counts are read for the trace's end
    if (o.traceMode == TraceMode::OptHeap)
        optHeapFinish();
    if (!(o.standalone && o.traceMode == TraceMode::OptHeap))
        writeTraceTail(a.agentThread);
    // Nothing may follow the closing tag: records of threads still running
    // are dropped from here on.
    a.suspended.store(true);
    outputCloseFile();
    if (!o.standalone) {
        // Once, also when a command closes it at the same moment.
        closeDataChannel();
        kobind_deregister(a.binding);
    }
    kobind_releaseWait();
}

} // namespace jtracer

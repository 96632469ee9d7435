// natives_profiler.cpp: the native methods of the Java class
// org.vantor.quillet.collection.profiler.Profiler, through which a program
// run in application mode controls its own trace. They run on the calling
// Java thread, so they use the VM interface directly.
#include <jni.h>

#include <cstring>

#include "agent.h"
#include "commands.h"
#include "events.h"
#include "lifecycle.h"
#include "options.h"
#include "output.h"
#include "records.h"

namespace jtracer {
namespace {

// While the single-thread restriction is on and no thread is the target,
// this value matches no thread: every thread's events are dropped.
JNIEnv *const kNoThread = reinterpret_cast<JNIEnv *>(uintptr_t{1});

bool loaded() { return agentState().loaded; }

jint startProfiling(JNIEnv *env, jboolean currentThreadOnly, jint boundaryDepth) {
    AgentState &a = agentState();
    if (!loaded())
        return -1;
    a.singleThreadTarget.store(currentThreadOnly ? env : nullptr);
    AgentOptions &o = agentOptionsMutable();
    if (boundaryDepth <= 0) {
        o.stackInfo = StackInfo::Normal;
        o.boundaryDepth = 0;
    } else {
        o.stackInfo = StackInfo::BoundaryAndContiguous;
        o.boundaryDepth = static_cast<uint16_t>(boundaryDepth > 0xFFFF ? 0xFFFF : boundaryDepth);
    }
    if (!a.channelOpen.load())
        return -1;
    beginTrace(); // continues the current trace after a stop
    startCollection();
    a.triggered.store(true);
    return 0;
}

void stopProfiling() {
    AgentState &a = agentState();
    if (!loaded())
        return;
    stopCollection();
    if (a.singleThreadTarget.load())
        a.singleThreadTarget.store(kNoThread);
}

// Same as the abort path: the file closed after its closing tag; the
// channel closed and the agent deregistered when under the daemon.
jint release() {
    AgentState &a = agentState();
    outputCloseFile();
    if (!agentOptions().standalone) {
        if (!a.suspended.load()) {
            closeDataChannel();
            a.suspended.store(true);
        }
        kobind_deregister(a.binding);
    }
    return 0;
}

jint emitXmlFragment(JNIEnv *env, jbyteArray data, jint offset, jint length) {
    AgentState &a = agentState();
    if (a.suspended.load())
        return 1;
    if (!data || offset < 0 || length < 0)
        return 2;
    const jsize size = env->GetArrayLength(data);
    if (offset > size || length > size - offset)
        return 2; // outside the array
    HandlerScope running; // the thread record and the definitions it writes
    ThreadRecord *t = threadRecordFor(env);
    defineThread(t); // its threadStart, when not written yet
    auto *bytes = static_cast<const char *>(env->GetPrimitiveArrayCritical(data, nullptr));
    if (!bytes)
        return 2;
    // The fragment is copied into a record buffer before the array is
    // released: building it takes no VM call.
    writeFragment(t, bytes + offset, static_cast<size_t>(length));
    env->ReleasePrimitiveArrayCritical(data, const_cast<char *>(bytes), JNI_ABORT);
    return 0;
}

} // namespace
} // namespace jtracer

using namespace jtracer;

extern "C" {

JNIEXPORT jint JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_initialize0(JNIEnv *, jclass) {
    return loaded() && agentOptions().application ? 0 : -1;
}

JNIEXPORT void JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_setMode0(JNIEnv *, jclass, jint) {}

JNIEXPORT jint JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_startProfiling0(JNIEnv *env, jclass,
                                                                                             jboolean currentThreadOnly,
                                                                                             jint boundaryDepth) {
    return startProfiling(env, currentThreadOnly, boundaryDepth);
}

JNIEXPORT void JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_stopProfiling0(JNIEnv *, jclass) {
    stopProfiling();
}

JNIEXPORT void JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_markHeap0(JNIEnv *, jclass) {
    if (loaded())
        markHeap();
}

JNIEXPORT void JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_analyzeHeap0(JNIEnv *, jclass, jstring) {
    if (loaded())
        analyseHeap();
}

JNIEXPORT jint JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_optimizedHeapDump0(JNIEnv *, jclass) {
    if (loaded())
        optimizedHeapDump(0);
    return 0;
}

JNIEXPORT jint JNICALL
Java_org_vantor_quillet_collection_profiler_Profiler_stopOptimizedHeapInfoSnapshot0(JNIEnv *, jclass) {
    if (loaded())
        optimizedHeapDump(0);
    return 0;
}

JNIEXPORT void JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_disableGC0(JNIEnv *, jclass) {
    if (JVMPI_Interface *vm = agentState().jvmpi)
        vm->DisableGC();
}

JNIEXPORT void JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_enableGC0(JNIEnv *, jclass) {
    if (JVMPI_Interface *vm = agentState().jvmpi)
        vm->EnableGC();
}

JNIEXPORT void JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_runGC0(JNIEnv *, jclass) {
    if (loaded())
        requestHeapDump(nullptr, JVMPI_DUMP_LEVEL_0);
}

JNIEXPORT jint JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_release0(JNIEnv *, jclass) {
    return release();
}

JNIEXPORT jint JNICALL Java_org_vantor_quillet_collection_profiler_Profiler_emitXMLFragment0(JNIEnv *env, jclass,
                                                                                              jbyteArray data,
                                                                                              jint offset,
                                                                                              jint length) {
    return emitXmlFragment(env, data, offset, length);
}

} // extern "C"

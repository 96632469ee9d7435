// natives_callback.cpp: the native methods of the Java class
// com.qdx.wrenkit.logging.tracing.agent.Callback, through which
// instrumented code reports thrown and caught exceptions and executed
// lines. The reporting method is the frame two below the top of the
// thread's shadow stack (the top two are the callback's own methods).
//
// The natives run outside the event dispatcher, so while they hold table
// entries (the frame's method and class, the exception's object) they mark
// the thread as running a handler: the end of a trace then does not free
// those entries under them.
#include <jni.h>

#include <atomic>
#include <mutex>

#include "agent.h"
#include "events.h"
#include "events_vmstack.h"
#include "filters.h"
#include "options.h"
#include "records.h"

namespace jtracer {
namespace {

// setExceptionTracing(boolean) of the callback class, once resolved.
std::mutex g_callbackLock;
jclass g_callbackClass = nullptr;     // a global reference
std::atomic<jmethodID> g_setTracing{nullptr};
std::atomic<NativeProbe> g_probe{nullptr};

// Switches the Java side's exception reporting (after EXCEPTION_TRACING
// changed by a command: on the command thread, attached for the call).
void switchJavaSide(bool on) {
    AgentState &a = agentState();
    jmethodID m = g_setTracing.load();
    if (!m || !a.vm)
        return;
    JNIEnv *env = nullptr;
    bool attached = false;
    if (a.vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_2) != JNI_OK || !env) {
        if (a.vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), nullptr) != JNI_OK || !env)
            return;
        attached = true;
    }
    env->CallStaticVoidMethod(g_callbackClass, m, on ? JNI_TRUE : JNI_FALSE);
    if (env->ExceptionCheck())
        env->ExceptionClear();
    if (attached)
        a.vm->DetachCurrentThread();
}

void resolveSetTracing(JNIEnv *env, jclass cls) {
    if (g_setTracing.load())
        return;
    std::lock_guard<std::mutex> guard(g_callbackLock);
    if (g_setTracing.load())
        return;
    jmethodID m = env->GetStaticMethodID(cls, "setExceptionTracing", "(Z)V");
    if (!m) {
        env->ExceptionClear();
        return;
    }
    g_callbackClass = static_cast<jclass>(env->NewGlobalRef(cls));
    g_setTracing.store(m);
    setExceptionTracingHook(switchJavaSide);
}

// The frame that reported: two below the top of the shadow stack, when it
// has a method whose class is included.
const StackFrame *reportingFrame(ThreadRecord *t, JNIEnv *env) {
    dropStaleStack(t); // frames from before a stop may name entries freed since
    if (!t || t->depth < (instrumentedEvents() ? 1u : 3u))
        return nullptr;
    // Under instrumentation the natives and excluded classes' methods have
    // no frames of their own: the VM's stack names the reporter.
    const StackFrame *f = instrumentedEvents() ? vmFrameTwoBelowTop(t, env) : &t->frames[t->depth - 3];
    if (!f)
        return nullptr;
    MethodRecord *m = methodOf(f->method);
    if (!m)
        return nullptr;
    ClassRecord *c = classOf(m->classNode);
    if (!c || !(c->flags & kClassIncluded))
        return nullptr;
    return f;
}

uintptr_t exceptionId(jobject exception) {
    JVMPI_Interface *vm = agentState().jvmpi;
    if (!vm || !vm->jobject2jobjectID || !exception)
        return 0;
    return reinterpret_cast<uintptr_t>(vm->jobject2jobjectID(exception));
}

void probe(const char *native) {
    if (NativeProbe p = g_probe.load(std::memory_order_acquire))
        p(native);
}

jint report(JNIEnv *env, jclass cls, jobject exception, bool thrown) {
    ThreadRecord *t = threadRecordFor(env); // only this thread's end frees it
    if (agentState().suspended.load())
        return 0;
    resolveSetTracing(env, cls);
    if (!agentOptions().flag(OPT_EXCEPTION_TRACING)) {
        if (jmethodID m = g_setTracing.load()) {
            env->CallStaticVoidMethod(cls, m, JNI_FALSE);
            if (env->ExceptionCheck())
                env->ExceptionClear();
        }
        return 0;
    }
    HandlerScope running;
    const StackFrame *f = reportingFrame(t, env);
    if (!f)
        return 0;
    const uintptr_t id = exceptionId(exception);
    // In mode full the VM's method events meet the exception as the
    // receiver of its constructor; instrumented code of excluded classes
    // does not report it, so it is asked for.
    const bool ask = instrumentedEvents() && agentOptions().traceMode == TraceMode::Full;
    IdNode *node = !id ? nullptr : ask ? findOrRequestObject(id, true) : tableFind(kObjectTable, id);
    const auto handle = static_cast<int32_t>(reinterpret_cast<uintptr_t>(exception));
    probe(thrown ? "JVMPIThrow0" : "JVMPICatch0");
    const uintptr_t methodId = methodOf(f->method)->methodId;
    if (thrown)
        writeThrow(t, node, id, handle, methodId, f->ticket);
    else
        writeCatch(t, node, id, handle, methodId, f->ticket);
    return 0;
}

} // namespace

void setNativeProbe(NativeProbe p) { g_probe.store(p, std::memory_order_release); }

} // namespace jtracer

using namespace jtracer;

extern "C" {

JNIEXPORT jint JNICALL Java_com_qdx_wrenkit_logging_tracing_agent_Callback_JVMPIThrow0(JNIEnv *env, jclass cls,
                                                                                       jobject exception) {
    return report(env, cls, exception, true);
}

JNIEXPORT jint JNICALL Java_com_qdx_wrenkit_logging_tracing_agent_Callback_JVMPICatch0(JNIEnv *env, jclass cls,
                                                                                       jobject exception) {
    return report(env, cls, exception, false);
}

JNIEXPORT jint JNICALL Java_com_qdx_wrenkit_logging_tracing_agent_Callback_JVMPICoverage0(JNIEnv *env, jclass,
                                                                                          jint line) {
    const AgentState &a = agentState();
    if (a.suspended.load() || !a.loaded)
        return 0;
    HandlerScope running;
    ThreadRecord *t = threadRecordFor(env);
    if (const StackFrame *f = reportingFrame(t, env)) {
        probe("JVMPICoverage0");
        writeLine(t, static_cast<uint32_t>(line), methodOf(f->method)->methodId);
    }
    return 0;
}

} // extern "C"

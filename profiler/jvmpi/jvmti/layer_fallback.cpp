// JVMTI layer: method events of included methods the rewriter left as they
// were (their code would not fit 64 KiB with the hooks). A breakpoint at
// the first instruction reports the entry, and a frame-pop request the
// exit (the thread runs interpreted while such a frame is live; methods
// that large are never compiled anyway). A loop back to the first
// instruction hits the breakpoint again in the same frame: the frames
// entered are kept per thread by their depth.
#include <cstring>
#include <string>
#include <vector>

#include "layer.h"
#include "layer_bci.h"

namespace kojvmpi {

namespace {

thread_local std::vector<jint> t_largeFrames; // stack depths, innermost last

jint depthOf(jthread thread) {
    jint n = -1;
    return check(g.jvmti->GetFrameCount(thread, &n), "GetFrameCount") ? n : -1;
}

} // namespace

bool fallbackAvailable() { return g.caps.can_generate_breakpoint_events && g.caps.can_generate_frame_pop_events; }

void enableFallback() {
    if (fallbackAvailable())
        check(g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr),
              "SetEventNotificationMode(Breakpoint)");
}

void fallbackWatch(jclass klass, const std::vector<std::string> &members) {
    jint n = 0;
    jmethodID *methods = nullptr;
    if (!fallbackAvailable() || !check(g.jvmti->GetClassMethods(klass, &n, &methods), "GetClassMethods")) return;
    for (jint k = 0; k < n; ++k) {
        char *name = nullptr, *sig = nullptr;
        if (!check(g.jvmti->GetMethodName(methods[k], &name, &sig, nullptr), "GetMethodName")) continue;
        std::string member = std::string(name) + sig;
        freeJvmti(name);
        freeJvmti(sig);
        for (const std::string &m : members)
            if (m == member)
                check(g.jvmti->SetBreakpoint(methods[k], 0), "SetBreakpoint", {JVMTI_ERROR_DUPLICATE});
    }
    freeJvmti(methods);
}

void JNICALL onBreakpoint(jvmtiEnv *, JNIEnv *jni, jthread thread, jmethodID method, jlocation location) {
    if (location != 0 || t_layerThread || phase() != Phase::Live || !bciActive()) return;
    if (!isEnabled(JVMPI_EVENT_METHOD_ENTRY) && !isEnabled(JVMPI_EVENT_METHOD_ENTRY2)) return;
    const jint depth = depthOf(thread);
    if (depth < 0 || (!t_largeFrames.empty() && t_largeFrames.back() == depth)) return; // a loop, not an entry
    currentThread(jni, thread);
    MethodInfo *mi = methodFor(jni, method);
    if (!mi) return;
    if (!check(g.jvmti->NotifyFramePop(thread, 0), "NotifyFramePop", {JVMTI_ERROR_DUPLICATE})) return;
    t_largeFrames.push_back(depth);
    jobject self = nullptr;
    if (!mi->isStatic && isEnabled(JVMPI_EVENT_METHOD_ENTRY2))
        check(g.jvmti->GetLocalInstance(thread, 0, &self), "GetLocalInstance", {JVMTI_ERROR_OPAQUE_FRAME});
    bciDeliverEntry(jni, mi->id, self);
    if (self) jni->DeleteLocalRef(self);
}

void fallbackFramePop(jthread thread) {
    if (!t_largeFrames.empty() && depthOf(thread) == t_largeFrames.back()) t_largeFrames.pop_back();
}

} // namespace kojvmpi

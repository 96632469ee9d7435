// JVMTI layer: call traces of many threads in one call, for samplers.
//
// Threads running Java code take their own traces in a signal handler
// (layer_async_traces.cpp), so no thread stops for the pass; the others
// (blocked, waiting, sleeping, in native code) and those whose asynchronous
// trace failed are read through JVMTI's GetStackTrace, which the VM answers
// for a thread out of Java code without waiting for it. Where the VM offers
// no asynchronous traces, or KO_JVMPI_SAMPLER=safepoint, a pass is one
// GetThreadListStackTraces (one safepoint for all threads).
#include <vector>

#include "layer.h"
#include "layer_async_traces.h"
#include "layer_bci.h"

namespace kojvmpi {

namespace {

// Appends one frame of a VM trace to the profiler's trace: methods get the
// layer's ids. A sample counts every method on the stack, instrumented or
// not (as with the VM's method events); only the hooks' own frames are left
// out.
inline void addFrame(JNIEnv *jni, bool bci, jmethodID method, JVMPI_CallTrace &trace, jint depth) {
    if (trace.num_frames >= depth) return;
    if (bci && bciIsHook(method)) return;
    MethodInfo *mi = methodFor(jni, method);
    if (!mi) return;
    trace.frames[trace.num_frames].method_id = KO_JVMPI_MID(mi->id);
    trace.frames[trace.num_frames].lineno = -1;
    ++trace.num_frames;
}

void fillFromJvmti(JNIEnv *jni, const jvmtiFrameInfo *frames, jint n, JVMPI_CallTrace &trace, jint depth) {
    const bool bci = bciActive();
    trace.num_frames = 0;
    for (jint f = 0; f < n; ++f) addFrame(jni, bci, frames[f].method, trace, depth);
}

// ---- one safepoint for all threads
void safepointPass(JNIEnv *jni, JVMPI_CallTrace *traces, jint *weights, jint count, jint depth) {
    // Kept between calls: a sampler's passes allocate nothing here.
    thread_local std::vector<jthread> threads;
    thread_local std::vector<jint> traceOf;
    threads.clear();
    traceOf.clear();
    for (jint i = 0; i < count; ++i) {
        if (!traces[i].frames) continue;
        if (jthread t = newLocalThreadRef(jni, traces[i].env_id)) {
            threads.push_back(t);
            traceOf.push_back(i);
        }
    }
    jvmtiStackInfo *infos = nullptr;
    if (!threads.empty() &&
        check(g.jvmti->GetThreadListStackTraces(static_cast<jint>(threads.size()), threads.data(), depth, &infos),
              "GetThreadListStackTraces")) {
        for (size_t k = 0; k < threads.size(); ++k) {
            fillFromJvmti(jni, infos[k].frame_buffer, infos[k].frame_count, traces[traceOf[k]], depth);
            if (weights) weights[traceOf[k]] = 1;
        }
        freeJvmti(infos);
    }
    countSamplerPass(false);
}

// ---- each running thread on itself, the others through JVMTI
struct AsyncState {
    JNIEnv *jni = nullptr;
    JVMPI_CallTrace *traces = nullptr;
    jint *weights = nullptr; // may be null
    jint depth = 0;
    bool bci = false;
    std::vector<JNIEnv *> envs;
    std::vector<jthread> threads;
    std::vector<char> inJava;    // signalled
    std::vector<char> needJvmti; // to be read through JVMTI
    std::vector<jvmtiFrameInfo> frames;
};

void jvmtiTrace(AsyncState &s, size_t i) {
    if (!s.threads[i]) return;
    jint n = 0;
    // A thread that ended meanwhile is no error.
    if (check(g.jvmti->GetStackTrace(s.threads[i], 0, s.depth, s.frames.data(), &n), "GetStackTrace",
              {JVMTI_ERROR_THREAD_NOT_ALIVE, JVMTI_ERROR_WRONG_PHASE})) {
        fillFromJvmti(s.jni, s.frames.data(), n, s.traces[i], s.depth);
        if (s.weights) s.weights[i] = 1;
        countJvmtiTrace();
    }
}

// While the signalled threads answer: the threads out of Java code.
void readOthers(void *arg) {
    auto &s = *static_cast<AsyncState *>(arg);
    for (size_t i = 0; i < s.envs.size(); ++i)
        if (s.envs[i] && !s.inJava[i]) jvmtiTrace(s, i);
}

void consumeAsync(size_t i, const AsyncCallTrace &t, jint weight, void *arg) {
    auto &s = *static_cast<AsyncState *>(arg);
    JVMPI_CallTrace &trace = s.traces[i];
    trace.num_frames = 0;
    if (t.numFrames == kAsyncDropped || t.numFrames == kAsyncGone) return;
    if (t.numFrames < 0) {
        s.needJvmti[i] = 1; // in the VM, collecting, not walkable...: JVMTI can tell
        return;
    }
    for (jint f = 0; f < t.numFrames; ++f) {
        // A method without a JNI id yet (a class prepared before the ids
        // were wanted, or one whose prepare event is still to come): JVMTI
        // names it, and gives it the id that the next signal finds.
        if (!t.frames[f].method) {
            trace.num_frames = 0;
            s.needJvmti[i] = 1;
            return;
        }
        addFrame(s.jni, s.bci, t.frames[f].method, trace, s.depth);
    }
    if (s.weights) s.weights[i] = weight;
}

void asyncPass(JNIEnv *jni, JVMPI_CallTrace *traces, jint *weights, jint count, jint depth) {
    thread_local AsyncState s;
    const size_t n = static_cast<size_t>(count);
    s.jni = jni;
    s.traces = traces;
    s.weights = weights;
    s.depth = depth;
    s.bci = bciActive();
    s.envs.assign(n, nullptr);
    s.threads.assign(n, nullptr);
    s.inJava.assign(n, 0);
    s.needJvmti.assign(n, 0);
    if (s.frames.size() < static_cast<size_t>(depth)) s.frames.resize(static_cast<size_t>(depth));
    for (size_t i = 0; i < n; ++i) {
        if (!traces[i].frames) continue;
        jthread t = newLocalThreadRef(jni, traces[i].env_id);
        if (!t) continue; // ended, or not a thread of the layer
        s.envs[i] = traces[i].env_id;
        s.threads[i] = t;
        // Only a thread running Java code is signalled: one blocked or in
        // native code is read without waiting, and its system calls are
        // left uninterrupted.
        jint state = 0;
        if (g.jvmti->GetThreadState(t, &state) == JVMTI_ERROR_NONE)
            s.inJava[i] = (state & JVMTI_THREAD_STATE_RUNNABLE) && !(state & JVMTI_THREAD_STATE_IN_NATIVE) &&
                          !(state & JVMTI_THREAD_STATE_SUSPENDED);
    }
    AsyncPass pass;
    pass.envs = s.envs.data();
    pass.signal = s.inJava.data();
    pass.count = n;
    pass.depth = depth;
    pass.work = readOthers;
    pass.consume = consumeAsync;
    pass.arg = &s;
    asyncTakeTraces(pass);
    for (size_t i = 0; i < n; ++i)
        if (s.needJvmti[i]) jvmtiTrace(s, i);
    countSamplerPass(true);
}

void takeCallTraces(JVMPI_CallTrace *traces, jint *weights, jint count, jint depth) {
    if (!traces || count <= 0) return;
    for (jint i = 0; i < count; ++i) {
        traces[i].num_frames = 0;
        if (weights) weights[i] = 0;
    }
    if (depth <= 0 || phase() != Phase::Live) return;
    JniGuard guard;
    JNIEnv *jni = guard.env();
    if (!jni) return;
    if (jni->PushLocalFrame(count + 1) != JNI_OK) {
        jni->ExceptionClear();
        return;
    }
    if (asyncTracesReady(jni))
        asyncPass(jni, traces, weights, count, depth);
    else
        safepointPass(jni, traces, weights, count, depth);
    jni->PopLocalFrame(nullptr); // the thread references and those of the result
}

// Without weights a late answer counts once; the sampler uses the weighted
// form.
void JNICALL callTraces(JVMPI_CallTrace *traces, jint count, jint depth) {
    takeCallTraces(traces, nullptr, count, depth);
}

void JNICALL weightedCallTraces(JVMPI_CallTrace *traces, jint *weights, jint count, jint depth) {
    takeCallTraces(traces, weights, count, depth);
}

} // namespace

void fillSamplingFunctions(JVMPI_Interface &t) {
    t.GetCallTraces = callTraces;
    t.GetWeightedCallTraces = weightedCallTraces;
}

} // namespace kojvmpi

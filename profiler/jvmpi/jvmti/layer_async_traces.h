// JVMTI layer: call traces taken by each thread on itself, in a signal
// handler, through the VM's asynchronous call-trace entry point. A pass
// signals the threads running Java code and none has to stop for another.
#pragma once

#include <jvmti.h>

#include <cstddef>

namespace kojvmpi {

struct ThreadInfo;

// The VM's records for its asynchronous call-trace function (the VM's own
// layout: a frame is a bytecode index and a JNI method id, a trace the
// thread's JNIEnv, a frame count or a negative reason, and the frames,
// innermost first).
struct AsyncCallFrame {
    jint bci;
    jmethodID method; // null for a method that has no JNI id yet
};

struct AsyncCallTrace {
    JNIEnv *env;
    jint numFrames; // >= 0 frames, < 0 why there are none (below)
    AsyncCallFrame *frames;
};

using AsyncCallTraceFn = void (*)(AsyncCallTrace *trace, jint depth, void *ucontext);

// Negative numFrames: the VM's answers (-1 .. -10; the thread is in the VM,
// collecting, not walkable, exiting...) and ours.
enum AsyncTraceResult : jint {
    kAsyncNoClassLoad = -1, // the VM wants class-load events on
    kAsyncGcActive = -2,
    kAsyncThreadExit = -8,
    kAsyncWrongThread = -100, // the signal reached a thread it was not meant for
    kAsyncNotAsked = -101,    // not signalled (no thread id, no slot, a signal unanswered for long)
    kAsyncDropped = -102,     // no answer yet: no trace this pass (a late one counts later)
    kAsyncGone = -103,        // the thread ended
};

// Makes the asynchronous path ready on first use (the entry point, a
// signal of its own, JNI ids for the methods of every prepared class,
// class-load events on) and answers whether it is usable. False for good
// once that failed, or with KO_JVMPI_SAMPLER=safepoint in the environment.
// Called on a thread attached to the VM.
bool asyncTracesReady(JNIEnv *jni);

// One pass over count threads: envs[i] the thread, null to skip it. Each
// thread with signal[i] set is signalled and takes its trace (at most depth
// frames) on itself; while they do, work(arg) runs (the caller takes the
// other threads' traces there). Then consume(i, trace, weight, arg) is called once
// for each signalled thread, on the calling thread, with its trace or a
// negative numFrames (and its weight); the frames are valid during the call
// only.
struct AsyncPass {
    JNIEnv *const *envs = nullptr;
    const char *signal = nullptr; // non-zero: signal the thread
    size_t count = 0;
    jint depth = 0;
    void (*work)(void *arg) = nullptr;
    // weight: the passes the trace stands for (1, or more for a thread
    // that answered passes late, having stood still meanwhile).
    void (*consume)(size_t i, const AsyncCallTrace &trace, jint weight, void *arg) = nullptr;
    void *arg = nullptr;
};
void asyncTakeTraces(const AsyncPass &pass);

// Called on a thread as it ends, under the thread lock: a signal still on
// its way to it finds nothing to do.
void asyncThreadEnded(ThreadInfo *ti);

// Called for each prepared class: once the path is in use, gives the
// class's methods JNI ids (the VM names no method without one).
void asyncClassPrepared(jclass klass);

// The class-load callback: the VM's asynchronous traces need the event on.
void JNICALL asyncOnClassLoad(jvmtiEnv *, JNIEnv *, jthread, jclass);

// Counts for "kojvmpi: sampler: ..." (printed at VM death with KO_JVMPI_STATS).
void countSamplerPass(bool async);
void countJvmtiTrace();
void printSamplerStats();

} // namespace kojvmpi

// JVMTI layer: GC_START / GC_FINISH. The collector's callbacks run in a
// restricted context, so the heap figures of GC_FINISH are gathered by a
// reporter thread of the layer, which then delivers the event.
#include "layer.h"

namespace kojvmpi {

namespace {

std::mutex g_order; // keeps START, FINISH, START, FINISH in order
// Set by onGcFinish and cleared by whichever caller of deliverFinishLocked exchanges it first, so
// one finish yields at most one event even when the reporter, the next onGcStart and
// stopGcReporter compete for it.
std::atomic<bool> g_pending{false};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_running{false};
std::atomic<jlong> g_total{0}, g_used{0};
jrawMonitorID g_monitor = nullptr;
jobject g_thread = nullptr;  // the reporter's thread object
jobject g_runtime = nullptr; // java.lang.Runtime instance
jmethodID g_totalMemory = nullptr, g_freeMemory = nullptr;

// Caller holds g_order.
void deliverFinishLocked() {
    // The exchange is evaluated before the enabled test: a finish that arrives while the event is
    // disabled is consumed here and does not surface later.
    if (!g_pending.exchange(false) || !isEnabled(JVMPI_EVENT_GC_FINISH)) return;
    if (g.shutDownDelivered.load()) return;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_GC_FINISH;
    ev.u.gc_info.used_objects = g.liveTagged.load(std::memory_order_relaxed);
    ev.u.gc_info.used_object_space = g_used.load();
    ev.u.gc_info.total_object_space = g_total.load();
    deliver(ev);
}

// Stores the figures only if both Java calls succeed; after an exception the previous pair stays
// in place. With a total of 64 MiB and 40 MiB free, used becomes 24 MiB.
void sample(JNIEnv *jni) {
    if (!g_runtime) return;
    jlong total = jni->CallLongMethod(g_runtime, g_totalMemory);
    jlong free = jni->CallLongMethod(g_runtime, g_freeMemory);
    if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
        return;
    }
    g_total.store(total);
    g_used.store(total - free);
}

void JNICALL reporter(jvmtiEnv *, JNIEnv *jni, void *) {
    t_layerThread = true;
    while (true) {
        check(g.jvmti->RawMonitorEnter(g_monitor), "RawMonitorEnter");
        // Both flags are set before their setter enters the monitor to notify, and are tested here
        // with the monitor held, so a wake-up cannot fall between the test and the wait. The loop
        // also absorbs spurious wake-ups.
        while (!g_pending.load() && !g_stop.load())
            if (!check(g.jvmti->RawMonitorWait(g_monitor, 0), "RawMonitorWait")) break;
        check(g.jvmti->RawMonitorExit(g_monitor), "RawMonitorExit");
        if (g_stop.load()) break;
        // Sampled before g_order is taken: a collection during these Java calls runs onGcStart,
        // which would block on that mutex.
        sample(jni);
        std::lock_guard<std::mutex> lock(g_order);
        deliverFinishLocked();
    }
    g_running.store(false);
}

} // namespace

void JNICALL onGcStart(jvmtiEnv *) {
    std::lock_guard<std::mutex> lock(g_order);
    // Such a finish carries the figures of the last completed sample, as no Java call is possible
    // here.
    deliverFinishLocked(); // a finish not yet reported goes first
    if (!isEnabled(JVMPI_EVENT_GC_START) || g.shutDownDelivered.load()) return;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_GC_START;
    deliver(ev);
}

void JNICALL onGcFinish(jvmtiEnv *) {
    g_pending.store(true);
    // Raw monitors are among the few JVMTI functions allowed in this callback. Without a running
    // reporter the event goes out from here, with the last sampled figures.
    if (g_running.load() && g_monitor) {
        check(g.jvmti->RawMonitorEnter(g_monitor), "RawMonitorEnter");
        check(g.jvmti->RawMonitorNotify(g_monitor), "RawMonitorNotify");
        check(g.jvmti->RawMonitorExit(g_monitor), "RawMonitorExit");
    } else {
        std::lock_guard<std::mutex> lock(g_order);
        deliverFinishLocked();
    }
}

bool isLayerThread(JNIEnv *jni, jthread thread) {
    return g_thread && thread && jni->IsSameObject(g_thread, thread);
}

void startGcReporter(JNIEnv *jni) {
    if (!check(g.jvmti->CreateRawMonitor("kojvmpi gc", &g_monitor), "CreateRawMonitor")) return;
    jclass runtimeClass = jni->FindClass("java/lang/Runtime");
    jmethodID getRuntime = runtimeClass ? jni->GetStaticMethodID(runtimeClass, "getRuntime", "()Ljava/lang/Runtime;")
                                        : nullptr;
    if (getRuntime) {
        jobject rt = jni->CallStaticObjectMethod(runtimeClass, getRuntime);
        g_totalMemory = jni->GetMethodID(runtimeClass, "totalMemory", "()J");
        g_freeMemory = jni->GetMethodID(runtimeClass, "freeMemory", "()J");
        if (rt && g_totalMemory && g_freeMemory) g_runtime = jni->NewGlobalRef(rt);
        if (rt) jni->DeleteLocalRef(rt);
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (g_runtime) sample(jni);
    jclass threadClass = jni->FindClass("java/lang/Thread");
    jmethodID ctor = threadClass ? jni->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V") : nullptr;
    jstring name = jni->NewStringUTF("kojvmpi gc reporter");
    jobject thread = ctor && name ? jni->NewObject(threadClass, ctor, name) : nullptr;
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (thread) {
        // Stored before the thread starts, so that isLayerThread can recognise it from its first
        // event on.
        g_thread = jni->NewGlobalRef(thread);
        // Raised before the start because the reporter lowers it when it ends; raising it
        // afterwards could overwrite that. A failed start lowers it again, which leaves delivery
        // to onGcFinish.
        g_running.store(true);
        if (!check(g.jvmti->RunAgentThread(static_cast<jthread>(thread), reporter, nullptr,
                                           JVMTI_THREAD_NORM_PRIORITY),
                   "RunAgentThread"))
            g_running.store(false);
        jni->DeleteLocalRef(thread);
    }
    if (name) jni->DeleteLocalRef(name);
    if (threadClass) jni->DeleteLocalRef(threadClass);
    if (runtimeClass) jni->DeleteLocalRef(runtimeClass);
}

void stopGcReporter() {
    if (!g_monitor) return;
    // The flag has to be up before the notify, or the reporter would wake, find nothing to do and
    // wait again. Its end is not awaited here.
    g_stop.store(true);
    check(g.jvmti->RawMonitorEnter(g_monitor), "RawMonitorEnter");
    check(g.jvmti->RawMonitorNotifyAll(g_monitor), "RawMonitorNotifyAll");
    check(g.jvmti->RawMonitorExit(g_monitor), "RawMonitorExit");
    // A collection finished but not yet reported is reported now.
    std::lock_guard<std::mutex> lock(g_order);
    deliverFinishLocked();
}

} // namespace kojvmpi

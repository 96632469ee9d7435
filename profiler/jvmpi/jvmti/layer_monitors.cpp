// JVMTI layer: raw monitors and the MONITOR_DUMP request (owners and waiters
// of the Java monitors that threads hold).
#include "layer.h"

namespace kojvmpi {

namespace {

// Backs the JVMPI raw monitor calls with JVMTI raw monitors and builds the monitor dump. A JVMPI
// handle is the JVMTI monitor pointer itself, cast both ways, so no table maps one to the other.
// The dump goes through the threads, then the monitors each one owns, and appends a record per
// monitor to one buffer, which a single event hands to the profiler.
jrawMonitorID raw(JVMPI_RawMonitor m) { return reinterpret_cast<jrawMonitorID>(m); }

JVMPI_RawMonitor JNICALL monitorCreate(const char *name) {
    jrawMonitorID m = nullptr;
    if (!check(g.jvmti->CreateRawMonitor(name ? name : "kojvmpi", &m), "CreateRawMonitor")) return nullptr;
    return reinterpret_cast<JVMPI_RawMonitor>(m);
}
void JNICALL monitorEnter(JVMPI_RawMonitor m) {
    if (m) check(g.jvmti->RawMonitorEnter(raw(m)), "RawMonitorEnter");
}
void JNICALL monitorExit(JVMPI_RawMonitor m) {
    if (m) check(g.jvmti->RawMonitorExit(raw(m)), "RawMonitorExit");
}
void JNICALL monitorWait(JVMPI_RawMonitor m, jlong millis) {
    if (!m) return;
    // An interrupt is an ordinary end of a wait, so it is listed as an expected result. A millis
    // of 0 waits until notified.
    check(g.jvmti->RawMonitorWait(raw(m), millis), "RawMonitorWait", {JVMTI_ERROR_INTERRUPT});
}
void JNICALL monitorNotifyAll(JVMPI_RawMonitor m) {
    if (m) check(g.jvmti->RawMonitorNotifyAll(raw(m)), "RawMonitorNotifyAll");
}
void JNICALL monitorDestroy(JVMPI_RawMonitor m) {
    if (m) check(g.jvmti->DestroyRawMonitor(raw(m)), "DestroyRawMonitor");
}

// The count goes first so that a reader knows how many ids follow; an empty list is just the count
// 0.
void putThreads(JNIEnv *jni, std::vector<char> &out, jint count, jthread *threads) {
    putU4(out, static_cast<uint32_t>(count));
    for (jint i = 0; i < count; ++i) putId(out, threadTag(jni, threads[i]));
}

} // namespace

jint requestMonitorDump(JNIEnv *jni) {
    if (!g.caps.can_get_owned_monitor_info || !g.caps.can_get_monitor_info) return JVMPI_NOT_AVAILABLE;
    // The thread and monitor references JVMTI returns are local ones; the frame frees them
    // together on each way out.
    if (jni->PushLocalFrame(64) != JNI_OK) return JVMPI_FAIL;
    EventScope scope(jni);
    std::vector<char> out;
    std::vector<uint32_t> done;
    jint nthreads = 0;
    jthread *threads = nullptr;
    if (!check(g.jvmti->GetAllThreads(&nthreads, &threads), "GetAllThreads")) {
        jni->PopLocalFrame(nullptr);
        return JVMPI_FAIL;
    }
    for (jint t = 0; t < nthreads; ++t) {
        jint nmon = 0;
        jobject *monitors = nullptr;
        if (!check(g.jvmti->GetOwnedMonitorInfo(threads[t], &nmon, &monitors), "GetOwnedMonitorInfo",
                   {JVMTI_ERROR_THREAD_NOT_ALIVE}))
            continue;
        for (jint m = 0; m < nmon; ++m) {
            uint32_t id = objectId(jni, monitors[m]);
            bool seen = false;
            // Ownership can move between two GetOwnedMonitorInfo calls: if one thread releases a
            // monitor after its list is read and a later thread takes it, both lists name it. Only
            // the first gets a record.
            for (uint32_t d : done) seen = seen || d == id;
            jvmtiMonitorUsage usage{};
            if (!id || seen || !check(g.jvmti->GetObjectMonitorUsage(monitors[m], &usage), "GetObjectMonitorUsage"))
                continue;
            done.push_back(id);
            putU1(out, JVMPI_MONITOR_JAVA);
            putId(out, id);
            putId(out, usage.owner ? threadTag(jni, usage.owner) : 0);
            putU4(out, static_cast<uint32_t>(usage.entry_count));
            // First the threads waiting to enter the monitor, then those waiting to be notified;
            // the order is part of the record's layout.
            putThreads(jni, out, usage.waiter_count, usage.waiters);
            putThreads(jni, out, usage.notify_waiter_count, usage.notify_waiters);
            freeJvmti(usage.waiters);
            freeJvmti(usage.notify_waiters);
        }
        freeJvmti(monitors);
    }
    freeJvmti(threads);

    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_MONITOR_DUMP | JVMPI_REQUESTED_EVENT;
    ev.env_id = jni;
    ev.u.monitor_dump.begin = out.data();
    ev.u.monitor_dump.end = out.data() + out.size();
    deliver(ev);
    // Popped only after deliver, because the scope's entries are these local references and
    // objectById may copy them during the event.
    jni->PopLocalFrame(nullptr);
    return JVMPI_SUCCESS;
}

void fillMonitorFunctions(JVMPI_Interface &t) {
    t.RawMonitorCreate = monitorCreate;
    t.RawMonitorEnter = monitorEnter;
    t.RawMonitorExit = monitorExit;
    t.RawMonitorWait = monitorWait;
    t.RawMonitorNotifyAll = monitorNotifyAll;
    t.RawMonitorDestroy = monitorDestroy;
}

} // namespace kojvmpi

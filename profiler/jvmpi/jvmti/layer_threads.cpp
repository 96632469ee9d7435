// JVMTI layer: thread registry (env <-> thread), thread events and thread control.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "layer.h"
#include "layer_async_traces.h"

namespace kojvmpi {

namespace {

// Keeps a ThreadInfo record for each thread it meets, found by JNIEnv or by tag, and serves the
// thread events and the profiler's thread functions from it. currentThread makes the record on the
// thread itself, caches it in t_thread and sends the start event once that is possible;
// threadEnded sends the end event and takes the record out of both maps. g_threadsLock guards the
// maps and, once a record is in them, its global reference, which is therefore copied to a local
// one under the lock before JVMTI uses it.
std::mutex g_threadsLock;
std::unordered_map<JNIEnv *, ThreadInfo *> g_byEnv;
std::unordered_map<uint32_t, ThreadInfo *> g_byTag;
// Spares the calling thread the lock and the map lookup after its first call; threadEnded resets
// it.
thread_local ThreadInfo *t_thread = nullptr;

// Carries the function and its argument to the new thread. Once RunAgentThread succeeds the new
// thread owns it and frees it after f returns; if the start fails, createSystemThread deletes it.
struct SystemThreadStart {
    void (*f)(void *);
    void *arg;
};

void JNICALL runSystemThread(jvmtiEnv *, JNIEnv *, void *p) {
    std::unique_ptr<SystemThreadStart> start(static_cast<SystemThreadStart *>(p));
    start->f(start->arg);
}

std::string groupName(jthreadGroup group, std::string *parentName) {
    std::string name;
    if (!group) return name;
    jvmtiThreadGroupInfo info{};
    if (check(g.jvmti->GetThreadGroupInfo(group, &info), "GetThreadGroupInfo")) {
        if (info.name) name = info.name;
        freeJvmti(info.name);
        // The null parentName stops the recursion one level up: for group "main" inside "system"
        // the results are "main" and "system". A top-level group leaves parentName empty.
        if (parentName && info.parent) {
            *parentName = groupName(info.parent, nullptr);
        }
        if (JNIEnv *jni = currentJni(); jni && info.parent) jni->DeleteLocalRef(info.parent);
    }
    return name;
}

// Local reference to the record's thread, or null once the thread ended.
jthread localThread(ThreadInfo *ti) {
    JNIEnv *jni = currentJni();
    if (!jni) return nullptr;
    // threadEnded deletes the global reference under this lock, so it cannot vanish between the
    // test and NewLocalRef.
    std::lock_guard<std::mutex> lock(g_threadsLock);
    return ti->ref ? static_cast<jthread>(jni->NewLocalRef(ti->ref)) : nullptr;
}

// Holds a local reference for the length of a table function. A null record or an ended thread
// gives a null ref, which the users test before calling JVMTI.
struct LocalThread {
    explicit LocalThread(ThreadInfo *ti) : ref(ti ? localThread(ti) : nullptr) {}
    ~LocalThread() {
        if (ref) currentJni()->DeleteLocalRef(ref);
    }
    jthread ref;
};

// ---- table functions
ThreadInfo *knownThread(JNIEnv *env) {
    if (!env) return nullptr;
    if (ThreadInfo *ti = threadByEnv(env)) return ti;
    // An unregistered env can be registered only if it is the caller's own, since currentThread
    // reads the identity of the thread it runs on.
    if (env == currentJni()) return currentThread(env, nullptr);
    return nullptr;
}

// Returns 0 both when the VM lacks the capability and when the call fails.
jlong JNICALL cpuTime() {
    jlong nanos = 0;
    if (!g.caps.can_get_current_thread_cpu_time) return 0;
    if (!check(g.jvmti->GetCurrentThreadCpuTime(&nanos), "GetCurrentThreadCpuTime")) return 0;
    return nanos;
}

void JNICALL suspendThread(JNIEnv *env) {
    LocalThread t(knownThread(env));
    if (t.ref) check(g.jvmti->SuspendThread(t.ref), "SuspendThread");
}

void JNICALL resumeThread(JNIEnv *env) {
    LocalThread t(knownThread(env));
    if (t.ref) check(g.jvmti->ResumeThread(t.ref), "ResumeThread");
}

jint JNICALL threadStatus(JNIEnv *env) {
    LocalThread t(knownThread(env));
    if (!t.ref) return -1;
    jint state = 0;
    if (!check(g.jvmti->GetThreadState(t.ref, &state), "GetThreadState")) return -1;
    // JVMTI gives a set of bits, JVMPI one state plus flags. A thread in neither kind of wait
    // counts as runnable, also in native code; sleeping has the WAITING bit and so counts as a
    // condition wait.
    jint status = JVMPI_THREAD_RUNNABLE;
    if (state & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER)
        status = JVMPI_THREAD_MONITOR_WAIT;
    else if (state & JVMTI_THREAD_STATE_WAITING)
        status = JVMPI_THREAD_CONDVAR_WAIT;
    // Added to the state, not replacing it: a thread suspended in a wait gives
    // JVMPI_THREAD_CONDVAR_WAIT | JVMPI_THREAD_SUSPENDED.
    if (state & JVMTI_THREAD_STATE_SUSPENDED) status |= JVMPI_THREAD_SUSPENDED;
    if (state & JVMTI_THREAD_STATE_INTERRUPTED) status |= JVMPI_THREAD_INTERRUPTED;
    return status;
}

jint JNICALL createSystemThread(const char *name, jint priority, void (*f)(void *), void *arg) {
    if (!f || phase() != Phase::Live) return JNI_ERR;
    JniGuard guard;
    JNIEnv *jni = guard.env();
    if (!jni) return JNI_ERR;
    jclass threadClass = jni->FindClass("java/lang/Thread");
    jmethodID ctor = threadClass ? jni->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V") : nullptr;
    jstring jname = jni->NewStringUTF(name ? name : "kojvmpi system thread");
    jobject thread = ctor && jname ? jni->NewObject(threadClass, ctor, jname) : nullptr;
    // A failed step leaves thread null and perhaps an exception pending, which must not reach the
    // calling code; the result stays JNI_ERR.
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    jint result = JNI_ERR;
    if (thread) {
        jint prio = priority <= JVMPI_MINIMUM_PRIORITY   ? JVMTI_THREAD_MIN_PRIORITY
                    : priority >= JVMPI_MAXIMUM_PRIORITY ? JVMTI_THREAD_MAX_PRIORITY
                                                         : JVMTI_THREAD_NORM_PRIORITY;
        auto *start = new SystemThreadStart{f, arg};
        if (check(g.jvmti->RunAgentThread(thread, runSystemThread, start, prio), "RunAgentThread"))
            result = JNI_OK;
        else
            delete start;
    }
    if (thread) jni->DeleteLocalRef(thread);
    if (jname) jni->DeleteLocalRef(jname);
    if (threadClass) jni->DeleteLocalRef(threadClass);
    return result;
}

void JNICALL setStorage(JNIEnv *env, void *ptr) {
    if (ThreadInfo *ti = knownThread(env)) ti->storage.store(ptr);
}

void *JNICALL getStorage(JNIEnv *env) {
    ThreadInfo *ti = knownThread(env);
    return ti ? ti->storage.load() : nullptr;
}

jobjectID JNICALL threadObject(JNIEnv *env) {
    ThreadInfo *ti = knownThread(env);
    return ti ? KO_JVMPI_OBJ(ti->tag) : nullptr;
}

// Gives null once the thread has ended, as its tag is then out of g_byTag.
JNIEnv *JNICALL threadEnv(jobjectID thread) {
    ThreadInfo *ti = threadByTag(KO_JVMPI_ID32(thread));
    return ti ? ti->env : nullptr;
}

// Thread names can be read only once the VM is live; earlier threads are
// announced with their first event after that.
void announce(JNIEnv *jni, ThreadInfo *ti) {
    if (isEnabled(JVMPI_EVENT_THREAD_START) && phase() == Phase::Live) deliverThreadStart(jni, ti, false);
}

} // namespace

// A thread's id is the ordinary object id of its Thread object, so thread and object events agree
// on it.
uint32_t threadTag(JNIEnv *jni, jthread thread) { return objectId(jni, thread); }

jthread newLocalThreadRef(JNIEnv *jni, JNIEnv *env) {
    if (!jni || !env) return nullptr;
    // Lookup and copy share one hold of the lock, so the thread cannot end in between. jni is the
    // caller's env and owns the new reference; env names the thread wanted.
    std::lock_guard<std::mutex> lock(g_threadsLock);
    auto it = g_byEnv.find(env);
    return it != g_byEnv.end() && it->second->ref ? static_cast<jthread>(jni->NewLocalRef(it->second->ref)) : nullptr;
}

// Calls f with the lock held, so no thread can finish threadEnded meanwhile. f must not call
// anything that takes g_threadsLock, such as threadByEnv, or it deadlocks. The index passed is the
// position in envs, where null entries are skipped.
void forLiveThreads(JNIEnv *const *envs, size_t count, void (*f)(size_t, ThreadInfo *, void *), void *arg) {
    std::lock_guard<std::mutex> lock(g_threadsLock);
    for (size_t i = 0; i < count; ++i) {
        if (!envs[i]) continue;
        auto it = g_byEnv.find(envs[i]);
        if (it != g_byEnv.end() && !it->second->ended) f(i, it->second, arg);
    }
}

// The pointer stays valid after the lock is released, but the thread may end at once, leaving env
// and ref null.
ThreadInfo *threadByEnv(JNIEnv *env) {
    std::lock_guard<std::mutex> lock(g_threadsLock);
    auto it = g_byEnv.find(env);
    return it == g_byEnv.end() ? nullptr : it->second;
}

ThreadInfo *threadByTag(uint32_t tag) {
    std::lock_guard<std::mutex> lock(g_threadsLock);
    auto it = g_byTag.find(tag);
    return it == g_byTag.end() ? nullptr : it->second;
}

ThreadInfo *currentThread(JNIEnv *jni, jthread thread) {
    ThreadInfo *ti = t_thread;
    if (ti && ti->env == jni) {
        // Tried on each call until the start event has gone out, since a thread met before the VM
        // is live cannot be announced yet.
        if (!ti->announced) announce(jni, ti);
        return ti;
    }
    if (!jni) return nullptr;
    ti = threadByEnv(jni);
    if (!ti) {
        jthread local = nullptr;
        if (!thread) {
            if (!check(g.jvmti->GetCurrentThread(&local), "GetCurrentThread") || !local) return nullptr;
            thread = local;
        }
        auto fresh = std::make_unique<ThreadInfo>();
        fresh->env = jni;
        // Only here, on the thread itself, is its kernel id known; the
        // layer's own threads are never signalled.
        if (!t_layerThread) fresh->tid.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_relaxed);
        // The record outlasts this call, and other threads use its reference, so a local one would
        // not do.
        fresh->ref = static_cast<jthread>(jni->NewGlobalRef(thread));
        {
            // threadTag notes the thread in the current scope. A scope of its own keeps that entry
            // out of an outer one, where it would outlive the local reference deleted below.
            EventScope scope(jni);
            fresh->tag = threadTag(jni, thread);
        }
        if (local) jni->DeleteLocalRef(local);
        std::lock_guard<std::mutex> lock(g_threadsLock);
        // The lock was free since threadByEnv looked, so a record may be there by now. The
        // existing one then wins, and the new one is dropped with its global reference.
        auto [it, inserted] = g_byEnv.emplace(jni, fresh.get());
        if (inserted) {
            g_byTag[fresh->tag] = fresh.get();
            fresh.release();
        } else {
            jni->DeleteGlobalRef(fresh->ref);
        }
        ti = it->second;
    }
    // Cached before announcing, so that a call back into currentThread during the start event
    // finds the record at once.
    t_thread = ti;
    if (!ti->announced) announce(jni, ti);
    return ti;
}

void deliverThreadStart(JNIEnv *jni, ThreadInfo *ti, bool requested) {
    LocalThread t(ti);
    if (!t.ref) return;
    jvmtiThreadInfo info{};
    if (!check(g.jvmti->GetThreadInfo(t.ref, &info), "GetThreadInfo")) return;
    std::string name = info.name ? info.name : "";
    freeJvmti(info.name);
    std::string parent;
    std::string group = groupName(info.thread_group, &parent);
    if (info.thread_group) jni->DeleteLocalRef(info.thread_group);
    if (info.context_class_loader) jni->DeleteLocalRef(info.context_class_loader);
    // Set before deliver, so that a table function the profiler calls during the event does not
    // announce the thread again. A requested event does not count as the announcement.
    if (!requested) ti->announced = true;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_THREAD_START | (requested ? JVMPI_REQUESTED_EVENT : 0);
    ev.env_id = jni;
    // These point into the local strings and are good only while deliver runs.
    ev.u.thread_start.thread_name = name.c_str();
    ev.u.thread_start.group_name = group.c_str();
    ev.u.thread_start.parent_name = parent.c_str();
    ev.u.thread_start.thread_id = KO_JVMPI_OBJ(ti->tag);
    // The thread described, which in a requested event may differ from env_id, the thread
    // delivering it.
    ev.u.thread_start.thread_env_id = ti->env;
    EventScope scope(jni);
    // Lets objectById resolve the thread during the event; the scope is destroyed before t
    // releases the reference.
    scope.objects.emplace_back(ti->tag, t.ref);
    deliver(ev);
}

void threadStarted(JNIEnv *jni, jthread thread) { currentThread(jni, thread); }

void threadEnded(JNIEnv *jni, jthread thread) {
    ThreadInfo *ti = currentThread(jni, thread);
    if (!ti) return;
    // An end is reported only for a thread whose start was, and before the record is removed, so
    // the profiler can still reach its storage and object id.
    if (ti->announced && isEnabled(JVMPI_EVENT_THREAD_END)) {
        JVMPI_Event ev{};
        ev.event_type = JVMPI_EVENT_THREAD_END;
        ev.env_id = jni;
        deliver(ev);
    }
    {
        // One hold of the lock covers the whole removal, so forLiveThreads sees the thread either
        // live and complete or not at all. Erasing the env also lets a later thread with the same
        // JNIEnv address get its own record.
        std::lock_guard<std::mutex> lock(g_threadsLock);
        g_byEnv.erase(jni);
        g_byTag.erase(ti->tag);
        asyncThreadEnded(ti);
        jni->DeleteGlobalRef(ti->ref);
        ti->ref = nullptr;
        ti->ended = true;
        ti->env = nullptr;
    }
    // The record stays allocated: another thread may still hold it.
    t_thread = nullptr;
}

void fillThreadFunctions(JVMPI_Interface &t) {
    t.GetCurrentThreadCpuTime = cpuTime;
    t.SuspendThread = suspendThread;
    t.ResumeThread = resumeThread;
    t.GetThreadStatus = threadStatus;
    t.CreateSystemThread = createSystemThread;
    t.SetThreadLocalStorage = setStorage;
    t.GetThreadLocalStorage = getStorage;
    t.GetThreadObject = threadObject;
    t.GetThreadEnv = threadEnv;
}

} // namespace kojvmpi

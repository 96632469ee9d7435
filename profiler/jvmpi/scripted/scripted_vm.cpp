// The scripted VM: the JVMPI-shaped table over a world that tests define.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "ko_jvmpi_scripted.h"

namespace kojvmpi {

namespace {

// Plays the VM side of the profiler interface over a world that a test fills with threads,
// classes, methods and objects. The table holds plain functions without a context argument, so
// they reach the world through g_s, which the constructor sets and the destructor clears. Event
// methods other than deliver first check that the type is enabled; events then go through notify
// to the profiler's NotifyEvent on the calling thread, with the lock released so that handlers can
// call the table again. Events the profiler requests skip the enabled check and carry an extra
// flag.
struct Thread {
    std::string name, group, parent;
    uint32_t id = 0;
    void *storage = nullptr;
    jint status = JVMPI_THREAD_RUNNABLE;
    bool suspended = false;
    std::vector<JVMPI_CallFrame> trace;
};

// methodIds runs parallel to spec.methods: entry i is the id of method i, so the two must keep the
// same length and order.
struct Class {
    ScriptedClass spec;
    std::vector<uint32_t> methodIds;
};

struct Object {
    uint32_t classId;
    jint size, isArray;
};

// A reentrant monitor. The mutex is held only while the fields are examined or changed, not for as
// long as the profiler owns the monitor; ownership is a nonzero count together with owner, which
// means nothing while count is 0. Entering and waiting threads share cv, hence notify_all
// throughout.
struct RawMonitor {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    int count = 0;
};

// Fake JNIEnv: every JNI slot leads here.
[[noreturn]] void noJni() {
    std::fprintf(stderr, "scripted VM: JNI is not available\n");
    std::abort();
}

} // namespace

struct ScriptedVm::State {
    // Not recursive: code that holds it must not call record, enabled or envOfThreadId, which lock
    // it themselves, nor deliver an event.
    mutable std::mutex lock;
    JVMPI_Interface table{};
    JNIInvokeInterface_ invoke{};
    JavaVM vm{};
    JNINativeInterface_ jni{};
    // Threads, classes, methods and objects draw from this one counter, so an id it hands out
    // belongs to a single kind.
    uint32_t nextId = KO_JVMPI_FIRST_ID;
    // Indexed directly by event type with the maximum included, hence the + 1.
    bool enabled[JVMPI_MAX_EVENT_TYPE_VAL + 1] = {};
    // Held by pointer so that each JNIEnv keeps its address when the vector grows; the threads map
    // uses those addresses as keys.
    std::vector<std::unique_ptr<JNIEnv>> envs;
    std::map<JNIEnv *, Thread> threads;
    std::map<uint32_t, Class> classes;
    std::map<uint32_t, uint32_t> methodClass;
    std::map<uint32_t, Object> objects;
    // Indexed by dump level, so callers check the level first.
    std::string heapDump[2];
    std::function<void(jint)> heapDumpHook;
    std::string monitorDump;
    std::vector<ScriptedCall> calls;
    std::vector<std::thread> systemThreads;
    int gcDisabled = 0;
    jint exitCode = -1;
    jlong cpuTime = 1000000;

    // Takes the lock itself, so table functions call it before locking.
    void record(const char *fn, intptr_t a = 0, intptr_t b = 0) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back({fn, a, b});
    }
};

namespace {

ScriptedVm::State *g_s = nullptr;

bool typeOk(jint t) { return t >= 0 && t <= JVMPI_MAX_EVENT_TYPE_VAL; }

// NotifyEvent is read afresh for each event, so the profiler may set it at any point before
// delivery. While it is null the event is dropped, yet the senders still report it as delivered.
// Call this without the lock, or a handler that uses the table would deadlock.
void notify(JVMPI_Event &ev) {
    void (*f)(JVMPI_Event *) = g_s->table.NotifyEvent;
    if (f) f(&ev);
}

// Builds and delivers CLASS_LOAD; false when the class is unknown.
bool sendClassLoad(JNIEnv *env, uint32_t classId, bool requested) {
    std::unique_lock<std::mutex> g(g_s->lock);
    auto it = g_s->classes.find(classId);
    if (it == g_s->classes.end()) return false;
    Class c = it->second; // a copy: the event's strings must outlive the lock
    g.unlock();
    std::vector<JVMPI_Method> methods;
    for (size_t i = 0; i < c.spec.methods.size(); ++i) {
        const auto &m = c.spec.methods[i];
        // These pointers lead into the local copy, so they are valid only until the handler
        // returns; a profiler that keeps the names has to copy them.
        methods.push_back({m.name.c_str(), m.signature.c_str(), m.startLine, m.endLine, KO_JVMPI_MID(c.methodIds[i])});
    }
    std::vector<JVMPI_Field> statics, instances;
    // One counter runs through both loops: two static and three instance fields get 0, 1 and then
    // 2, 3, 4.
    jint fid = 0;
    for (const auto &f : c.spec.statics) statics.push_back({f.name.c_str(), f.signature.c_str(), fid++});
    for (const auto &f : c.spec.instances) instances.push_back({f.name.c_str(), f.signature.c_str(), fid++});
    JVMPI_Event ev{};
    // The flag lets a handler tell the answer to its own request from an event of the running
    // program.
    ev.event_type = JVMPI_EVENT_CLASS_LOAD | (requested ? JVMPI_REQUESTED_EVENT : 0);
    ev.env_id = env;
    auto &u = ev.u.class_load;
    u.class_name = c.spec.name.c_str();
    u.source_name = c.spec.source.c_str();
    u.num_interfaces = c.spec.interfaces;
    u.num_methods = static_cast<jint>(methods.size());
    u.methods = methods.empty() ? nullptr : methods.data();
    u.num_static_fields = static_cast<jint>(statics.size());
    u.statics = statics.empty() ? nullptr : statics.data();
    u.num_instance_fields = static_cast<jint>(instances.size());
    u.instances = instances.empty() ? nullptr : instances.data();
    u.class_id = KO_JVMPI_OBJ(classId);
    notify(ev);
    return true;
}

// An id that was never added, or was removed, gives false, which requestEvent turns into
// JVMPI_FAIL.
bool sendObjectAlloc(JNIEnv *env, uint32_t id, bool requested) {
    std::unique_lock<std::mutex> g(g_s->lock);
    auto it = g_s->objects.find(id);
    if (it == g_s->objects.end()) return false;
    Object o = it->second;
    g.unlock();
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_OBJECT_ALLOC | (requested ? JVMPI_REQUESTED_EVENT : 0);
    ev.env_id = env;
    ev.u.obj_alloc.class_id = KO_JVMPI_OBJ(o.classId);
    ev.u.obj_alloc.is_array = o.isArray;
    ev.u.obj_alloc.size = o.size;
    ev.u.obj_alloc.obj_id = KO_JVMPI_OBJ(id);
    notify(ev);
    return true;
}

// env is the thread being described and on is the thread the event is reported for. They are the
// same for an ordinary start, while a request passes null for on.
bool sendThreadStart(JNIEnv *env, bool requested, JNIEnv *on) {
    std::unique_lock<std::mutex> g(g_s->lock);
    auto it = g_s->threads.find(env);
    if (it == g_s->threads.end()) return false;
    Thread t = it->second;
    g.unlock();
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_THREAD_START | (requested ? JVMPI_REQUESTED_EVENT : 0);
    ev.env_id = on;
    ev.u.thread_start.thread_name = t.name.c_str();
    ev.u.thread_start.group_name = t.group.c_str();
    ev.u.thread_start.parent_name = t.parent.c_str();
    ev.u.thread_start.thread_id = KO_JVMPI_OBJ(t.id);
    ev.u.thread_start.thread_env_id = env;
    notify(ev);
    return true;
}

// A linear search by id. The returned pointer stays valid for the life of the VM, because threads
// are not removed.
JNIEnv *envOfThreadId(uint32_t id) {
    std::lock_guard<std::mutex> g(g_s->lock);
    for (auto &[env, t] : g_s->threads)
        if (t.id == id) return env;
    return nullptr;
}

// ---- the table
jint JNICALL enableEvent(jint type, void *) {
    // Recorded before the range check, so a refused type shows up among the calls too.
    g_s->record("EnableEvent", type);
    if (!typeOk(type)) return JVMPI_NOT_AVAILABLE;
    std::lock_guard<std::mutex> g(g_s->lock);
    g_s->enabled[type] = true;
    return JVMPI_SUCCESS;
}

jint JNICALL disableEvent(jint type, void *) {
    g_s->record("DisableEvent", type);
    if (!typeOk(type)) return JVMPI_NOT_AVAILABLE;
    std::lock_guard<std::mutex> g(g_s->lock);
    g_s->enabled[type] = false;
    return JVMPI_SUCCESS;
}

jint JNICALL requestEvent(jint type, void *arg) {
    g_s->record("RequestEvent", type, reinterpret_cast<intptr_t>(arg));
    // For the first three types the pointer argument is itself an id; for a heap dump it is the
    // address of a JVMPI_HeapDumpArg and this value goes unused.
    uint32_t id = KO_JVMPI_ID32(arg);
    switch (type) {
    case JVMPI_EVENT_CLASS_LOAD: return sendClassLoad(nullptr, id, true) ? JVMPI_SUCCESS : JVMPI_FAIL;
    case JVMPI_EVENT_OBJECT_ALLOC: return sendObjectAlloc(nullptr, id, true) ? JVMPI_SUCCESS : JVMPI_FAIL;
    case JVMPI_EVENT_THREAD_START: {
        JNIEnv *env = envOfThreadId(id);
        return env && sendThreadStart(env, true, nullptr) ? JVMPI_SUCCESS : JVMPI_FAIL;
    }
    case JVMPI_EVENT_HEAP_DUMP: {
        // A null argument selects level 1. The check that follows also keeps the index into
        // heapDump in range.
        jint level = arg ? static_cast<JVMPI_HeapDumpArg *>(arg)->heap_dump_level : JVMPI_DUMP_LEVEL_1;
        if (level != JVMPI_DUMP_LEVEL_0 && level != JVMPI_DUMP_LEVEL_1) return JVMPI_NOT_AVAILABLE;
        std::string bytes;
        std::function<void(jint)> hook;
        {
            std::lock_guard<std::mutex> g(g_s->lock);
            // Dump and hook are copied together so that the hook can run unlocked and call the VM.
            // The bytes are fixed here, so a hook that calls setHeapDump affects the next request
            // and not this one.
            bytes = g_s->heapDump[level];
            hook = g_s->heapDumpHook;
        }
        if (hook) hook(level);
        JVMPI_Event ev{};
        ev.event_type = JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT;
        ev.u.heap_dump.dump_level = level;
        // begin and end point into the local string, so the handler must finish with the dump
        // before it returns.
        ev.u.heap_dump.begin = bytes.data();
        ev.u.heap_dump.end = bytes.data() + bytes.size();
        notify(ev);
        return JVMPI_SUCCESS;
    }
    case JVMPI_EVENT_MONITOR_DUMP: {
        std::string bytes;
        {
            std::lock_guard<std::mutex> g(g_s->lock);
            bytes = g_s->monitorDump;
        }
        JVMPI_Event ev{};
        ev.event_type = JVMPI_EVENT_MONITOR_DUMP | JVMPI_REQUESTED_EVENT;
        ev.u.monitor_dump.begin = bytes.data();
        ev.u.monitor_dump.end = bytes.data() + bytes.size();
        notify(ev);
        return JVMPI_SUCCESS;
    }
    default: return JVMPI_NOT_AVAILABLE;
    }
}

void JNICALL getCallTrace(JVMPI_CallTrace *trace, jint depth) {
    g_s->record("GetCallTrace", reinterpret_cast<intptr_t>(trace ? trace->env_id : nullptr), depth);
    if (!trace) return;
    // Set first, so that an unknown thread or a null frame buffer leaves an empty trace.
    trace->num_frames = 0;
    std::lock_guard<std::mutex> g(g_s->lock);
    auto it = g_s->threads.find(trace->env_id);
    if (it == g_s->threads.end() || !trace->frames) return;
    jint n = 0;
    for (const auto &f : it->second.trace) {
        // The trace is stored innermost first, so a small depth drops the outer frames: five
        // frames at depth 3 yield the three innermost.
        if (n >= depth) break;
        trace->frames[n++] = f;
    }
    trace->num_frames = n;
}

void JNICALL getCallTraces(JVMPI_CallTrace *traces, jint count, jint depth) {
    g_s->record("GetCallTraces", count, depth);
    if (!traces) return;
    // One lock covers the whole batch, so the traces all show the same moment. An entry that can't
    // be filled is left with zero frames and the loop goes on.
    std::lock_guard<std::mutex> g(g_s->lock);
    for (jint i = 0; i < count; ++i) {
        JVMPI_CallTrace &trace = traces[i];
        trace.num_frames = 0;
        auto it = g_s->threads.find(trace.env_id);
        if (it == g_s->threads.end() || !trace.frames) continue;
        jint n = 0;
        for (const auto &f : it->second.trace) {
            if (n >= depth) break;
            trace.frames[n] = f;
            // Line numbers are blanked here, unlike in getCallTrace. The increment belongs to this
            // second statement, so that both statements write the same frame.
            trace.frames[n++].lineno = -1;
        }
        trace.num_frames = n;
    }
}

void JNICALL profilerExit(jint code) {
    g_s->record("ProfilerExit", code);
    std::lock_guard<std::mutex> g(g_s->lock);
    g_s->exitCode = code;
}

// The name is ignored. The profiler owns the monitor until it passes it to RawMonitorDestroy.
JVMPI_RawMonitor JNICALL rawCreate(const char *) {
    g_s->record("RawMonitorCreate");
    return reinterpret_cast<JVMPI_RawMonitor>(new RawMonitor);
}
void JNICALL rawEnter(JVMPI_RawMonitor m) {
    auto *r = reinterpret_cast<RawMonitor *>(m);
    std::unique_lock<std::mutex> g(r->m);
    // The owner only deepens the count; waiting here would block it on itself.
    if (r->count && r->owner == std::this_thread::get_id()) {
        ++r->count;
        return;
    }
    // The condition is needed because a release wakes every waiting thread and only one of them
    // can find the count at 0.
    r->cv.wait(g, [r] { return r->count == 0; });
    r->owner = std::this_thread::get_id();
    r->count = 1;
}
void JNICALL rawExit(JVMPI_RawMonitor m) {
    auto *r = reinterpret_cast<RawMonitor *>(m);
    std::lock_guard<std::mutex> g(r->m);
    // An exit from a thread that does not own the monitor is ignored.
    if (r->count == 0 || r->owner != std::this_thread::get_id()) return;
    // Only the outermost exit releases: after two enters, the first exit leaves the count at 1 and
    // wakes nobody.
    if (--r->count == 0) r->cv.notify_all();
}
void JNICALL rawWait(JVMPI_RawMonitor m, jlong millis) {
    auto *r = reinterpret_cast<RawMonitor *>(m);
    std::unique_lock<std::mutex> g(r->m);
    if (r->count == 0 || r->owner != std::this_thread::get_id()) return;
    // The full depth is saved and given up at once, then restored at the end: a thread that
    // entered twice owns nothing while it sleeps and returns with the count at 2 again.
    int held = r->count;
    r->count = 0;
    r->cv.notify_all();
    // A zero or negative timeout waits without limit. Since cv is shared, a rawExit can also end
    // this wait, so callers recheck their own condition afterwards.
    if (millis > 0)
        r->cv.wait_for(g, std::chrono::milliseconds(millis));
    else
        r->cv.wait(g);
    // Waking is not owning: the thread still has to wait until the monitor is free before it takes
    // it back.
    r->cv.wait(g, [r] { return r->count == 0; });
    r->owner = std::this_thread::get_id();
    r->count = held;
}
// Woken threads leave rawWait only once the monitor is free, so they stay blocked while the
// notifier still owns it.
void JNICALL rawNotifyAll(JVMPI_RawMonitor m) {
    auto *r = reinterpret_cast<RawMonitor *>(m);
    std::lock_guard<std::mutex> g(r->m);
    r->cv.notify_all();
}
// No thread may be inside the monitor or waiting on it by now, since its mutex and condition
// variable go with it.
void JNICALL rawDestroy(JVMPI_RawMonitor m) {
    g_s->record("RawMonitorDestroy");
    delete reinterpret_cast<RawMonitor *>(m);
}

jlong JNICALL cpuTime() {
    std::lock_guard<std::mutex> g(g_s->lock);
    return g_s->cpuTime;
}

// Only sets a flag; no real thread stops. A call for an unknown environment is recorded and
// otherwise ignored.
void setSuspended(JNIEnv *env, bool on, const char *fn) {
    g_s->record(fn, reinterpret_cast<intptr_t>(env));
    std::lock_guard<std::mutex> g(g_s->lock);
    auto it = g_s->threads.find(env);
    if (it != g_s->threads.end()) it->second.suspended = on;
}
void JNICALL suspendThread(JNIEnv *env) { setSuspended(env, true, "SuspendThread"); }
void JNICALL resumeThread(JNIEnv *env) { setSuspended(env, false, "ResumeThread"); }

jint JNICALL threadStatus(JNIEnv *env) {
    std::lock_guard<std::mutex> g(g_s->lock);
    auto it = g_s->threads.find(env);
    if (it == g_s->threads.end()) return -1;
    // The suspended bit is added on reading, so setThreadStatus and suspension can change
    // independently.
    return it->second.status | (it->second.suspended ? JVMPI_THREAD_SUSPENDED : 0);
}

jint JNICALL createSystemThread(const char *name, jint priority, void (*f)(void *), void *arg) {
    g_s->record("CreateSystemThread", priority, reinterpret_cast<intptr_t>(name));
    if (!f) return JNI_ERR;
    std::lock_guard<std::mutex> g(g_s->lock);
    // A real thread, which may run before this call returns; it then waits at the lock if it uses
    // the table. It is kept joinable for the destructor.
    g_s->systemThreads.emplace_back(f, arg);
    return JNI_OK;
}

void JNICALL setStorage(JNIEnv *env, void *ptr) {
    std::lock_guard<std::mutex> g(g_s->lock);
    auto it = g_s->threads.find(env);
    if (it != g_s->threads.end()) it->second.storage = ptr;
}
void *JNICALL getStorage(JNIEnv *env) {
    std::lock_guard<std::mutex> g(g_s->lock);
    auto it = g_s->threads.find(env);
    return it == g_s->threads.end() ? nullptr : it->second.storage;
}

void JNICALL disableGc() {
    g_s->record("DisableGC");
    std::lock_guard<std::mutex> g(g_s->lock);
    ++g_s->gcDisabled;
}
void JNICALL enableGc() {
    g_s->record("EnableGC");
    std::lock_guard<std::mutex> g(g_s->lock);
    // There is no floor, so the depth shows unbalanced calls: two disables and one enable leave 1,
    // a lone enable leaves -1.
    --g_s->gcDisabled;
}
// Nothing is collected and no event follows; the test sends those itself with gcStart and
// gcFinish.
void JNICALL runGc() { g_s->record("RunGC"); }

jobjectID JNICALL threadObject(JNIEnv *env) {
    std::lock_guard<std::mutex> g(g_s->lock);
    auto it = g_s->threads.find(env);
    return it == g_s->threads.end() ? nullptr : KO_JVMPI_OBJ(it->second.id);
}
JNIEnv *JNICALL threadEnv(jobjectID id) { return envOfThreadId(KO_JVMPI_ID32(id)); }

jobjectID JNICALL methodClass(jmethodID m) {
    g_s->record("GetMethodClass", static_cast<intptr_t>(KO_JVMPI_ID32(m)));
    std::lock_guard<std::mutex> g(g_s->lock);
    auto it = g_s->methodClass.find(KO_JVMPI_ID32(m));
    return it == g_s->methodClass.end() ? nullptr : KO_JVMPI_OBJ(it->second);
}

// Objects have no JNI references here: the reference is the id itself.
jobject JNICALL idToObject(jobjectID id) {
    std::lock_guard<std::mutex> g(g_s->lock);
    uint32_t v = KO_JVMPI_ID32(id);
    // Classes count as objects here, while thread and method ids give null.
    bool known = g_s->objects.count(v) || g_s->classes.count(v);
    return known ? reinterpret_cast<jobject>(static_cast<uintptr_t>(v)) : nullptr;
}
jobjectID JNICALL objectToId(jobject o) { return KO_JVMPI_OBJ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o))); }

// ---- the JavaVM
jint JNICALL vmGetEnv(JavaVM *, void **penv, jint version) {
    if (version != JVMPI_VERSION_1) return JNI_EVERSION;
    *penv = &g_s->table;
    return JNI_OK;
}
jint JNICALL vmFail(JavaVM *) { return JNI_ERR; }
jint JNICALL vmAttach(JavaVM *, void **, void *) { return JNI_ERR; }

// Indexes without a range check, so the type must be valid; isEnabled tests typeOk first.
bool enabled(jint type) {
    std::lock_guard<std::mutex> g(g_s->lock);
    return g_s->enabled[type];
}

} // namespace

ScriptedVm::ScriptedVm() : s_(std::make_unique<State>()) {
    if (g_s) {
        std::fprintf(stderr, "scripted VM: only one may exist at a time\n");
        std::abort();
    }
    g_s = s_.get();
    // NotifyEvent is not among the assignments: it stays null until the profiler fills it in.
    JVMPI_Interface &t = s_->table;
    t.version = JVMPI_VERSION_1;
    t.EnableEvent = enableEvent;
    t.DisableEvent = disableEvent;
    t.RequestEvent = requestEvent;
    t.GetCallTrace = getCallTrace;
    t.GetCallTraces = getCallTraces;
    t.ProfilerExit = profilerExit;
    t.RawMonitorCreate = rawCreate;
    t.RawMonitorEnter = rawEnter;
    t.RawMonitorExit = rawExit;
    t.RawMonitorWait = rawWait;
    t.RawMonitorNotifyAll = rawNotifyAll;
    t.RawMonitorDestroy = rawDestroy;
    t.GetCurrentThreadCpuTime = cpuTime;
    t.SuspendThread = suspendThread;
    t.ResumeThread = resumeThread;
    t.GetThreadStatus = threadStatus;
    t.CreateSystemThread = createSystemThread;
    t.SetThreadLocalStorage = setStorage;
    t.GetThreadLocalStorage = getStorage;
    t.DisableGC = disableGc;
    t.EnableGC = enableGc;
    t.RunGC = runGc;
    t.GetThreadObject = threadObject;
    t.GetThreadEnv = threadEnv;
    t.GetMethodClass = methodClass;
    t.jobjectID2jobject = idToObject;
    t.jobject2jobjectID = objectToId;
    s_->invoke.DestroyJavaVM = vmFail;
    s_->invoke.AttachCurrentThread = vmAttach;
    s_->invoke.DetachCurrentThread = vmFail;
    s_->invoke.GetEnv = vmGetEnv;
    s_->invoke.AttachCurrentThreadAsDaemon = vmAttach;
    s_->vm.functions = &s_->invoke;
    // Treats the JNI table as an array of pointers, so every slot, reserved ones included, gets
    // the same function.
    void **slots = reinterpret_cast<void **>(&s_->jni);
    for (size_t i = 0; i < sizeof s_->jni / sizeof(void *); ++i) slots[i] = reinterpret_cast<void *>(&noJni);
}

ScriptedVm::~ScriptedVm() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(s_->lock);
        // The threads are moved out under the lock but joined without it, since one that is still
        // running may need the lock for a table call.
        threads.swap(s_->systemThreads);
    }
    // Blocks until each thread function returns, so a test must first make the profiler's threads
    // finish. g_s is cleared only afterwards because they use it until then.
    for (auto &t : threads) t.join();
    g_s = nullptr;
}

JVMPI_Interface *ScriptedVm::table() { return &s_->table; }
JavaVM *ScriptedVm::javaVm() { return &s_->vm; }
// Runs without the lock, so the agent can already enable events and create monitors. Its result is
// passed back unchanged.
jint ScriptedVm::load(KoJvmpiStartup startup, const char *options) {
    return startup(&s_->vm, const_cast<char *>(options), nullptr);
}

JNIEnv *ScriptedVm::addThread(const std::string &name, const std::string &group, const std::string &parent) {
    std::lock_guard<std::mutex> g(s_->lock);
    auto env = std::make_unique<JNIEnv>();
    // The environments share one function table; only their addresses tell threads apart.
    env->functions = &s_->jni;
    JNIEnv *raw = env.get();
    s_->envs.push_back(std::move(env));
    Thread &t = s_->threads[raw];
    t.name = name;
    t.group = group;
    t.parent = parent;
    t.id = s_->nextId++;
    return raw;
}

uint32_t ScriptedVm::threadId(JNIEnv *env) const {
    std::lock_guard<std::mutex> g(s_->lock);
    auto it = s_->threads.find(env);
    return it == s_->threads.end() ? 0 : it->second.id;
}

// The class takes the next id and its methods the ones right after, so a class with two methods
// uses three consecutive ids. No event is sent; classLoad does that.
uint32_t ScriptedVm::addClass(const ScriptedClass &spec) {
    std::lock_guard<std::mutex> g(s_->lock);
    uint32_t id = s_->nextId++;
    Class &c = s_->classes[id];
    c.spec = spec;
    for (size_t i = 0; i < spec.methods.size(); ++i) {
        uint32_t mid = s_->nextId++;
        c.methodIds.push_back(mid);
        s_->methodClass[mid] = id;
    }
    return id;
}

// With an empty signature the first method of that name in declaration order wins, so overloads
// need the signature.
uint32_t ScriptedVm::methodId(uint32_t classId, const std::string &name, const std::string &signature) const {
    std::lock_guard<std::mutex> g(s_->lock);
    auto it = s_->classes.find(classId);
    if (it == s_->classes.end()) return 0;
    const Class &c = it->second;
    for (size_t i = 0; i < c.spec.methods.size(); ++i)
        if (c.spec.methods[i].name == name && (signature.empty() || c.spec.methods[i].signature == signature))
            return c.methodIds[i];
    return 0;
}

uint32_t ScriptedVm::addObject(uint32_t classId, jint size, jint isArray) {
    std::lock_guard<std::mutex> g(s_->lock);
    uint32_t id = s_->nextId++;
    s_->objects[id] = {classId, size, isArray};
    return id;
}

void ScriptedVm::removeObject(uint32_t id) {
    std::lock_guard<std::mutex> g(s_->lock);
    s_->objects.erase(id);
}

namespace {
// For events that carry nothing but the thread, which is null for gcStart and dataDumpRequest.
bool simple(jint type, JNIEnv *env) {
    if (!enabled(type)) return false;
    JVMPI_Event ev{};
    ev.event_type = type;
    ev.env_id = env;
    notify(ev);
    return true;
}
// The ids are passed on without a lookup, so a test can also report methods it never defined.
bool withMethod(jint type, JNIEnv *env, uint32_t mid, uint32_t receiver) {
    if (!enabled(type)) return false;
    JVMPI_Event ev{};
    ev.event_type = type;
    ev.env_id = env;
    ev.u.method.method_id = KO_JVMPI_MID(mid);
    ev.u.method.obj_id = KO_JVMPI_OBJ(receiver);
    notify(ev);
    return true;
}
// wait selects which union member is filled; timeout is ignored when it is false.
bool withMonitor(jint type, JNIEnv *env, uint32_t object, jlong timeout, bool wait) {
    if (!enabled(type)) return false;
    JVMPI_Event ev{};
    ev.event_type = type;
    ev.env_id = env;
    if (wait) {
        ev.u.monitor_wait.object = KO_JVMPI_OBJ(object);
        ev.u.monitor_wait.timeout = timeout;
    } else {
        ev.u.monitor.object = KO_JVMPI_OBJ(object);
    }
    notify(ev);
    return true;
}
} // namespace

bool ScriptedVm::initDone(JNIEnv *env) { return simple(JVMPI_EVENT_JVM_INIT_DONE, env); }
bool ScriptedVm::shutDown(JNIEnv *env) { return simple(JVMPI_EVENT_JVM_SHUT_DOWN, env); }
bool ScriptedVm::threadStart(JNIEnv *env) {
    // A disabled type ends the test before any lookup; an unknown thread also gives false.
    return enabled(JVMPI_EVENT_THREAD_START) && sendThreadStart(env, false, env);
}
bool ScriptedVm::threadEnd(JNIEnv *env) { return simple(JVMPI_EVENT_THREAD_END, env); }
bool ScriptedVm::classLoad(JNIEnv *env, uint32_t classId) {
    return enabled(JVMPI_EVENT_CLASS_LOAD) && sendClassLoad(env, classId, false);
}
// Only reports the unload: the class stays defined, so methodId and requests still answer for it.
bool ScriptedVm::classUnload(uint32_t classId) {
    if (!enabled(JVMPI_EVENT_CLASS_UNLOAD)) return false;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_CLASS_UNLOAD;
    ev.u.class_unload.class_id = KO_JVMPI_OBJ(classId);
    notify(ev);
    return true;
}
bool ScriptedVm::methodEntry(JNIEnv *env, uint32_t m) { return withMethod(JVMPI_EVENT_METHOD_ENTRY, env, m, 0); }
bool ScriptedVm::methodEntry2(JNIEnv *env, uint32_t m, uint32_t receiver) {
    return withMethod(JVMPI_EVENT_METHOD_ENTRY2, env, m, receiver);
}
bool ScriptedVm::methodExit(JNIEnv *env, uint32_t m) { return withMethod(JVMPI_EVENT_METHOD_EXIT, env, m, 0); }
bool ScriptedVm::objectAlloc(JNIEnv *env, uint32_t id) {
    return enabled(JVMPI_EVENT_OBJECT_ALLOC) && sendObjectAlloc(env, id, false);
}
// The object itself stays known until removeObject is called.
bool ScriptedVm::objectFree(uint32_t id) {
    if (!enabled(JVMPI_EVENT_OBJECT_FREE)) return false;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_OBJECT_FREE;
    ev.u.obj_free.obj_id = KO_JVMPI_OBJ(id);
    notify(ev);
    return true;
}
// While the type is disabled this returns early and the object keeps its old id. Otherwise the
// world changes before the event goes out, so a handler that asks about the new id finds the
// object. An unknown old id is still reported.
bool ScriptedVm::objectMove(uint32_t oldId, uint32_t newId) {
    if (!enabled(JVMPI_EVENT_OBJECT_MOVE)) return false;
    {
        std::lock_guard<std::mutex> g(s_->lock);
        auto it = s_->objects.find(oldId);
        if (it != s_->objects.end()) {
            Object o = it->second;
            s_->objects.erase(it);
            s_->objects[newId] = o;
        }
    }
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_OBJECT_MOVE;
    ev.u.obj_move.obj_id = KO_JVMPI_OBJ(oldId);
    ev.u.obj_move.new_obj_id = KO_JVMPI_OBJ(newId);
    notify(ev);
    return true;
}
bool ScriptedVm::gcStart() { return simple(JVMPI_EVENT_GC_START, nullptr); }
bool ScriptedVm::gcFinish(jlong usedObjects, jlong usedSpace, jlong totalSpace) {
    if (!enabled(JVMPI_EVENT_GC_FINISH)) return false;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_GC_FINISH;
    ev.u.gc_info.used_objects = usedObjects;
    ev.u.gc_info.used_object_space = usedSpace;
    ev.u.gc_info.total_object_space = totalSpace;
    notify(ev);
    return true;
}
bool ScriptedVm::monitorContendedEnter(JNIEnv *env, uint32_t o) {
    return withMonitor(JVMPI_EVENT_MONITOR_CONTENDED_ENTER, env, o, 0, false);
}
bool ScriptedVm::monitorContendedEntered(JNIEnv *env, uint32_t o) {
    return withMonitor(JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, env, o, 0, false);
}
bool ScriptedVm::monitorWait(JNIEnv *env, uint32_t o, jlong timeout) {
    return withMonitor(JVMPI_EVENT_MONITOR_WAIT, env, o, timeout, true);
}
bool ScriptedVm::monitorWaited(JNIEnv *env, uint32_t o, jlong timeout) {
    return withMonitor(JVMPI_EVENT_MONITOR_WAITED, env, o, timeout, true);
}
bool ScriptedVm::dataDumpRequest() { return simple(JVMPI_EVENT_DATA_DUMP_REQUEST, nullptr); }
void ScriptedVm::deliver(JVMPI_Event &event) { notify(event); }

void ScriptedVm::setCallTrace(JNIEnv *env, const std::vector<JVMPI_CallFrame> &frames) {
    std::lock_guard<std::mutex> g(s_->lock);
    auto it = s_->threads.find(env);
    if (it != s_->threads.end()) it->second.trace = frames;
}
void ScriptedVm::setHeapDump(jint level, const std::string &bytes) {
    std::lock_guard<std::mutex> g(s_->lock);
    // Other levels are ignored, which keeps the index within the two stored dumps.
    if (level == JVMPI_DUMP_LEVEL_0 || level == JVMPI_DUMP_LEVEL_1) s_->heapDump[level] = bytes;
}
void ScriptedVm::onHeapDumpRequest(std::function<void(jint level)> hook) {
    std::lock_guard<std::mutex> g(s_->lock);
    s_->heapDumpHook = std::move(hook);
}
void ScriptedVm::setMonitorDump(const std::string &bytes) {
    std::lock_guard<std::mutex> g(s_->lock);
    s_->monitorDump = bytes;
}
void ScriptedVm::setThreadStatus(JNIEnv *env, jint status) {
    std::lock_guard<std::mutex> g(s_->lock);
    auto it = s_->threads.find(env);
    if (it != s_->threads.end()) it->second.status = status;
}
void ScriptedVm::setThreadCpuTime(jlong nanos) {
    std::lock_guard<std::mutex> g(s_->lock);
    s_->cpuTime = nanos;
}

bool ScriptedVm::isEnabled(jint type) const { return typeOk(type) && enabled(type); }
std::vector<ScriptedCall> ScriptedVm::calls() const {
    std::lock_guard<std::mutex> g(s_->lock);
    return s_->calls;
}
// Matches the exact recorded name. Functions that do not call record, such as RawMonitorEnter or
// GetThreadStatus, count as 0 however often they ran.
size_t ScriptedVm::countCalls(const std::string &function) const {
    std::lock_guard<std::mutex> g(s_->lock);
    size_t n = 0;
    for (const auto &c : s_->calls) n += c.function == function ? 1 : 0;
    return n;
}
// Forgets the calls only; enabled types, GC depth, suspensions and the exit code stay as they are.
void ScriptedVm::clearCalls() {
    std::lock_guard<std::mutex> g(s_->lock);
    s_->calls.clear();
}
int ScriptedVm::gcDisabledDepth() const {
    std::lock_guard<std::mutex> g(s_->lock);
    return s_->gcDisabled;
}
bool ScriptedVm::suspended(JNIEnv *env) const {
    std::lock_guard<std::mutex> g(s_->lock);
    auto it = s_->threads.find(env);
    return it != s_->threads.end() && it->second.suspended;
}
jint ScriptedVm::exitCode() const {
    std::lock_guard<std::mutex> g(s_->lock);
    return s_->exitCode;
}

} // namespace kojvmpi

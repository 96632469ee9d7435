// Test agent on the JVMPI-shaped layer: records the events it sees, one line
// each, to the file named by its out= option, and serves the workload's
// KoProbe.point natives (heap dumps, call traces, requests, thread control).
//
// Options: out=<file>,events=<a+b+...>[,prefix=<class prefix>][,fail=<text>]
// events: threads classes methods methods1 alloc free gc monitors datadump
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dump_reader.h"
#include "ko_jvmpi.h"

namespace {

// Turns profiler events into log lines that a test can read afterwards. JVM_OnLoad fetches this
// interface, opens the log and enables events; from then on the layer calls notify, which filters
// and logs them and fills the maps below. When the workload's KoProbe class loads, onClassLoad
// binds its native to point, through which the Java side starts dumps, traces and requests. Those
// call RequestEvent, whose events arrive in notify again, so a lookup that fails can request the
// missing class and then look again.
JVMPI_Interface *g_vm = nullptr;
FILE *g_out = nullptr;
// Also the stem of the heap dump file names made in writeDump.
std::string g_outPath;
// Selects the classes whose methods and fields are logged, and must be the package of KoProbe too,
// as onClassLoad compares the class name with this prefix plus "KoProbe".
std::string g_prefix = "ko/work/";
// Guards the maps, the set of allocated ids, the dump number and each log line. It is released
// before RequestEvent is called, since the handler run by that call takes it as well.
std::recursive_mutex g_lock;
std::unordered_map<uint32_t, std::string> g_classNames; // class id -> name
std::unordered_map<uint32_t, uint32_t> g_methodClass;   // method id -> class id
std::unordered_map<JNIEnv *, std::string> g_threadNames;
std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> g_shapes; // class id -> (interfaces, ref statics)
std::set<uint32_t> g_allocated; // ids whose ALLOC was logged
unsigned long long g_entries = 0, g_exits = 0;
std::atomic<unsigned long long> g_hooks{0}, g_hookBytes{0};
int g_dumps = 0;
// True only while the "request" point makes its two calls. Printed as sync=, it shows that an
// event arrived during the call that asked for it.
bool g_inRequest = false;

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char *fmt, ...) {
    // Held for the whole line, text and newline together, so lines from different threads do not
    // mix.
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!g_out) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(g_out, fmt, ap);
    va_end(ap);
    std::fputc('\n', g_out);
}

// Keeps the low 32 bits, the form in which ids are logged and used as map keys. KO_JVMPI_MID and
// KO_JVMPI_OBJ turn such a number back into an id.
uint32_t id32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A prefix test: with the default, "ko/work/A" passes and "java/lang/A" does not. An empty prefix
// lets every class through.
bool traced(const std::string &className) { return className.compare(0, g_prefix.size(), g_prefix) == 0; }

// Goes by the name stored at the thread's start event, so an env with no such event yet counts as
// not part of the workload.
bool onWorkloadThread(JNIEnv *env) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto it = g_threadNames.find(env);
    return it != g_threadNames.end() && it->second.compare(0, 3, "ko-") == 0;
}

// Class of a method, asking the VM for the class-load event when unknown.
std::string classOfMethod(uint32_t mid) {
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        auto it = g_methodClass.find(mid);
        if (it != g_methodClass.end()) return g_classNames[it->second];
    }
    // The lock has been dropped by now, because the request below leads back into onClassLoad,
    // which fills the maps.
    jobjectID cls = g_vm->GetMethodClass(KO_JVMPI_MID(mid));
    if (!cls) return "";
    // The event's handler stores every method of the class, so the second lookup can succeed where
    // the first one failed. If it still fails, the result is an empty name.
    g_vm->RequestEvent(JVMPI_EVENT_CLASS_LOAD, cls);
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto it = g_methodClass.find(mid);
    return it != g_methodClass.end() ? g_classNames[it->second] : "";
}

// Big-endian whatever the host: bytes 00 00 01 02 give 258. The unsigned bytes keep values from
// 0x80 up from being sign-extended.
uint32_t be32(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}
// Copies the bytes because p may be unaligned. The value is taken in the host's own byte order,
// unlike be32.
uint32_t host32(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The question and answer between the contended-enter handler and onMonitorDump: the handler sets
// the wanted object and clears the owner, and the dump parser fills the owner in. It stays 0 if no
// record matches.
uint32_t g_monitorWanted = 0, g_monitorOwner = 0;
// Set once the contended-enter handler has looked for the monitor's owner:
// the owner holds on until then ("contended" point).
std::mutex g_contendedLock;
std::condition_variable g_contendedChanged;
bool g_contendedSeen = false;

// Walks the dump record by record until the wanted Java monitor turns up. A record is a type byte,
// 4 more bytes for a raw monitor, 12 fixed bytes starting with object and owner, and two lists,
// each a count and that many 4-byte entries. A Java monitor with lists of 1 and 2 entries takes 1
// + 12 + 8 + 12 = 33 bytes. Ids are in host order but counts are big-endian.
void onMonitorDump(const JVMPI_Event &e) {
    const char *p = e.u.monitor_dump.begin, *end = e.u.monitor_dump.end;
    while (p && p < end) {
        int type = static_cast<unsigned char>(*p++);
        if (type != JVMPI_MONITOR_JAVA && type != JVMPI_MONITOR_RAW) continue;
        if (type == JVMPI_MONITOR_RAW) p += 4;
        // The three words must be there in full before any of them is read.
        if (end - p < 12) break;
        uint32_t obj = host32(p), owner = host32(p + 4);
        p += 12;
        for (int list = 0; list < 2 && end - p >= 4; ++list) {
            uint32_t n = be32(p);
            p += 4;
            // Divides what is left instead of multiplying the count: 4 * n is 32-bit, so a count
            // of 0x40000000 would wrap to 0 and pass as fitting.
            if (static_cast<size_t>(end - p) / 4 < n) return;
            p += 4 * n;
        }
        if (type == JVMPI_MONITOR_JAVA && obj == g_monitorWanted) {
            g_monitorOwner = owner;
            return;
        }
    }
}

void writeDump(const JVMPI_Event &e) {
    int n;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        // Taken under the lock, so two dumps at once get different numbers and do not write to the
        // same file. The first dump at level 1 ends in ".heap1.0".
        n = g_dumps++;
    }
    std::string path = g_outPath + ".heap" + std::to_string(e.u.heap_dump.dump_level) + "." + std::to_string(n);
    size_t size = static_cast<size_t>(e.u.heap_dump.end - e.u.heap_dump.begin);
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(e.u.heap_dump.begin, 1, size, f);
        std::fclose(f);
    }
    // Stays "-" for the other levels, which are written out but not parsed.
    std::string check = "-";
    if (e.u.heap_dump.dump_level == JVMPI_DUMP_LEVEL_1) {
        // Read the dump as the profiler does, asking for classes not yet known.
        kojvmpitest::Level1 level1;
        std::string error;
        // Tells the parser how many interfaces and reference statics a class has, which the dump
        // reader needs from outside the dump. A first miss requests the class-load event, whose
        // handler fills g_shapes, and the second round looks again; a second miss reports the
        // class as unknown.
        auto shape = [](uint32_t id, uint32_t &ifaces, uint32_t &statics) {
            for (int attempt = 0; attempt < 2; ++attempt) {
                {
                    std::lock_guard<std::recursive_mutex> lock(g_lock);
                    auto it = g_shapes.find(id);
                    if (it != g_shapes.end()) {
                        ifaces = it->second.first;
                        statics = it->second.second;
                        return true;
                    }
                }
                // Outside the lock's block, for onClassLoad takes the same lock.
                if (attempt == 0) g_vm->RequestEvent(JVMPI_EVENT_CLASS_LOAD, KO_JVMPI_OBJ(id));
            }
            return false;
        };
        bool ok = kojvmpitest::parseLevel1(std::string(e.u.heap_dump.begin, size), shape, level1, &error);
        check = ok ? "ok" : error;
    }
    // Logged after the file is closed, so whoever reads this line finds the dump complete.
    logLine("HEAP level=%d bytes=%zu file=%s parse=%s", e.u.heap_dump.dump_level, size, path.c_str(), check.c_str());
}

// Declared early because onClassLoad takes its address when it binds the native.
void JNICALL point(JNIEnv *env, jclass, jstring jwhat, jobject arg);

// Serves real and requested class loads alike. The maps are filled for every class, traced or not,
// because classOfMethod and the dump parser ask about any of them; only the METHOD and FIELD lines
// are limited to the prefix.
void onClassLoad(const JVMPI_Event &e, bool requested) {
    const auto &c = e.u.class_load;
    std::string name = c.class_name;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        g_classNames[id32(c.class_id)] = name;
        for (jint i = 0; i < c.num_methods; ++i) g_methodClass[id32(c.methods[i].method_id)] = id32(c.class_id);
    }
    uint32_t refStatics = 0;
    // Counts the statics that hold references: "Ljava/lang/String;" and "[I" count, "I" does not.
    for (jint i = 0; i < c.num_static_fields; ++i)
        if (c.statics[i].field_signature[0] == 'L' || c.statics[i].field_signature[0] == '[') ++refStatics;
    {
        std::lock_guard<std::recursive_mutex> lock(g_lock);
        g_shapes[id32(c.class_id)] = {static_cast<uint32_t>(c.num_interfaces), refStatics};
    }
    logLine("CLASS id=%u name=%s src=%s ifaces=%d methods=%d statics=%d instances=%d refstatics=%u req=%d sync=%d",
            id32(c.class_id), c.class_name, c.source_name, c.num_interfaces, c.num_methods, c.num_static_fields,
            c.num_instance_fields, refStatics, requested ? 1 : 0, g_inRequest ? 1 : 0);
    if (!traced(name)) return;
    for (jint i = 0; i < c.num_methods; ++i)
        logLine("METHOD class=%u id=%u name=%s sig=%s lines=%d-%d", id32(c.class_id), id32(c.methods[i].method_id),
                c.methods[i].method_name, c.methods[i].method_signature, c.methods[i].start_lineno,
                c.methods[i].end_lineno);
    for (jint i = 0; i < c.num_static_fields; ++i)
        logLine("FIELD class=%u kind=s id=%d name=%s sig=%s", id32(c.class_id), c.statics[i].field_id,
                c.statics[i].field_name, c.statics[i].field_signature);
    for (jint i = 0; i < c.num_instance_fields; ++i)
        logLine("FIELD class=%u kind=i id=%d name=%s sig=%s", id32(c.class_id), c.instances[i].field_id,
                c.instances[i].field_name, c.instances[i].field_signature);
    // Only the real load binds the native. A requested event tells of the same class again later,
    // when it is already bound.
    if (name == g_prefix + "KoProbe" && !requested) {
        // The workload's probe class: bind its natives.
        jclass cls = static_cast<jclass>(g_vm->jobjectID2jobject(c.class_id));
        // The casts are needed where the JNI header declares these fields as plain char pointers;
        // the strings are not written to.
        JNINativeMethod m{const_cast<char *>("point"), const_cast<char *>("(Ljava/lang/String;Ljava/lang/Object;)V"),
                          reinterpret_cast<void *>(point)};
        if (!cls || e.env_id->RegisterNatives(cls, &m, 1) != 0) logLine("PROBE_BIND_FAILED");
        if (cls) e.env_id->DeleteLocalRef(cls);
    }
}

// Called by the layer for every event, on the thread it concerns or the one that requested it. The
// requested flag is a bit in the type, so it is masked off before the switch and both kinds share
// a case. Reads go through the const reference e, and only the class-load hook writes through
// event.
void notify(JVMPI_Event *event) {
    const JVMPI_Event &e = *event;
    bool requested = (e.event_type & JVMPI_REQUESTED_EVENT) != 0;
    switch (e.event_type & ~JVMPI_REQUESTED_EVENT) {
    case JVMPI_EVENT_JVM_INIT_DONE: logLine("INIT_DONE"); break;
    case JVMPI_EVENT_JVM_SHUT_DOWN:
        // The entry and exit totals cover all methods, as they are counted before the prefix
        // filter is applied.
        logLine("COUNTS entries=%llu exits=%llu hooks=%llu hookbytes=%llu", g_entries, g_exits, g_hooks.load(),
                g_hookBytes.load());
        logLine("SHUT_DOWN");
        break;
    case JVMPI_EVENT_THREAD_START: {
        const auto &t = e.u.thread_start;
        {
            std::lock_guard<std::recursive_mutex> lock(g_lock);
            // Requested starts are stored too, so a thread that was running before can also become
            // known to onWorkloadThread.
            g_threadNames[t.thread_env_id] = t.thread_name;
        }
        logLine("THREAD_START env=%p tid=%u name=%s group=%s parent=%s req=%d", static_cast<void *>(t.thread_env_id),
                id32(t.thread_id), t.thread_name, t.group_name, t.parent_name, requested ? 1 : 0);
        break;
    }
    case JVMPI_EVENT_THREAD_END: logLine("THREAD_END env=%p", static_cast<void *>(e.env_id)); break;
    case JVMPI_EVENT_CLASS_LOAD: onClassLoad(e, requested); break;
    case JVMPI_EVENT_METHOD_ENTRY:
    // Both kinds are counted and logged alike. Only ENTRY2 carries the receiver object, so recv is
    // 0 for the plain kind.
    case JVMPI_EVENT_METHOD_ENTRY2: {
        ++g_entries;
        uint32_t mid = id32(e.u.method.method_id);
        // May request a class load on the first call of a method, so the CLASS and METHOD lines
        // come before the ENTRY line that needs them.
        if (traced(classOfMethod(mid)))
            logLine("ENTRY env=%p mid=%u recv=%u", static_cast<void *>(e.env_id), mid,
                    (e.event_type & ~JVMPI_REQUESTED_EVENT) == JVMPI_EVENT_METHOD_ENTRY2 ? id32(e.u.method.obj_id) : 0);
        break;
    }
    case JVMPI_EVENT_METHOD_EXIT: {
        ++g_exits;
        uint32_t mid = id32(e.u.method.method_id);
        if (traced(classOfMethod(mid))) logLine("EXIT env=%p mid=%u", static_cast<void *>(e.env_id), mid);
        break;
    }
    case JVMPI_EVENT_OBJECT_ALLOC: {
        const auto &a = e.u.obj_alloc;
        // A requested event is always logged, whatever the thread, since somebody asked for that
        // very object.
        if (!requested && !onWorkloadThread(e.env_id)) break;
        {
            std::lock_guard<std::recursive_mutex> lock(g_lock);
            // Remembered so that the FREE case can pass over objects that never had an ALLOC line.
            g_allocated.insert(id32(a.obj_id));
        }
        logLine("ALLOC env=%p id=%u class=%u arr=%d size=%d req=%d sync=%d", static_cast<void *>(e.env_id),
                id32(a.obj_id), id32(a.class_id), a.is_array, a.size, requested ? 1 : 0, g_inRequest ? 1 : 0);
        break;
    }
    case JVMPI_EVENT_OBJECT_FREE: {
        uint32_t id = id32(e.u.obj_free.obj_id);
        bool known;
        {
            std::lock_guard<std::recursive_mutex> lock(g_lock);
            // Erasing is the test and the clean-up in one: the id is forgotten, so a later object
            // with the same id is logged as freed only if its own ALLOC was.
            known = g_allocated.erase(id) > 0;
        }
        if (known) logLine("FREE id=%u", id);
        break;
    }
    case JVMPI_EVENT_CLASS_UNLOAD: logLine("CLASS_UNLOAD id=%u", id32(e.u.class_unload.class_id)); break;
    case JVMPI_EVENT_GC_START: logLine("GC_START"); break;
    case JVMPI_EVENT_GC_FINISH:
        logLine("GC_FINISH objs=%lld used=%lld total=%lld", static_cast<long long>(e.u.gc_info.used_objects),
                static_cast<long long>(e.u.gc_info.used_object_space),
                static_cast<long long>(e.u.gc_info.total_object_space));
        break;
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTER: {
        if (!onWorkloadThread(e.env_id)) break;
        uint32_t obj = id32(e.u.monitor.object);
        // Both must be set before the request, because onMonitorDump reads the first and fills in
        // the second before the log line below uses it.
        g_monitorWanted = obj;
        g_monitorOwner = 0;
        g_vm->RequestEvent(JVMPI_EVENT_MONITOR_DUMP, nullptr);
        logLine("MON_ENTER env=%p obj=%u owner=%u", static_cast<void *>(e.env_id), obj, g_monitorOwner);
        // Asks for the monitor object's ALLOC event, so that the log holds its class next to its
        // id.
        g_vm->RequestEvent(JVMPI_EVENT_OBJECT_ALLOC, e.u.monitor.object);
        {
            std::lock_guard<std::mutex> lock(g_contendedLock);
            // Set under the lock, so a waiter cannot check the flag and then miss the
            // notification. It comes after the dump, for which the owner must still hold the
            // monitor.
            g_contendedSeen = true;
        }
        g_contendedChanged.notify_all();
        break;
    }
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTERED:
        if (onWorkloadThread(e.env_id))
            logLine("MON_ENTERED env=%p obj=%u", static_cast<void *>(e.env_id), id32(e.u.monitor.object));
        break;
    case JVMPI_EVENT_MONITOR_WAIT:
    case JVMPI_EVENT_MONITOR_WAITED:
        if (onWorkloadThread(e.env_id))
            logLine("%s env=%p obj=%u timeout=%lld",
                    (e.event_type & ~JVMPI_REQUESTED_EVENT) == JVMPI_EVENT_MONITOR_WAIT ? "WAIT" : "WAITED",
                    static_cast<void *>(e.env_id), id32(e.u.monitor_wait.object),
                    static_cast<long long>(e.u.monitor_wait.timeout));
        break;
    case JVMPI_EVENT_MONITOR_DUMP: onMonitorDump(e); break;
    case JVMPI_EVENT_HEAP_DUMP: writeDump(e); break;
    case JVMPI_EVENT_DATA_DUMP_REQUEST: logLine("DATA_DUMP"); break;
    case JVMPI_EVENT_CLASS_LOAD_HOOK: {
        // Hands back an identical copy: the class must load from the copy.
        const auto &h = e.u.class_load_hook;
        ++g_hooks;
        g_hookBytes += static_cast<unsigned long long>(h.class_data_len);
        // Allocated with the event's own malloc_f, so that the layer gets memory of the kind it
        // expects. If this fails, the new data fields are left as they came.
        auto *copy = static_cast<unsigned char *>(h.malloc_f(static_cast<unsigned int>(h.class_data_len)));
        if (copy) {
            std::memcpy(copy, h.class_data, static_cast<size_t>(h.class_data_len));
            event->u.class_load_hook.new_class_data = copy;
            event->u.class_load_hook.new_class_data_len = h.class_data_len;
        }
        break;
    }
    default: break;
    }
}

// The workload's way into the agent: the Java side passes the name of an action and, for some, an
// object or thread to work on. Each branch does its action on the calling thread and logs the
// outcome for the test to compare. A name that matches no branch gives a PROBE_UNKNOWN line.
void JNICALL point(JNIEnv *env, jclass, jstring jwhat, jobject arg) {
    const char *w = env->GetStringUTFChars(jwhat, nullptr);
    std::string what = w ? w : "";
    if (w) env->ReleaseStringUTFChars(jwhat, w);
    if (what == "contended") {
        // The contended thread shows BLOCKED while its enter event may still
        // be in the handler: the owner waits for the handler (bounded).
        std::unique_lock<std::mutex> lock(g_contendedLock);
        // Returns at once if the handler has already run, and gives up after 20 seconds so a
        // missing event cannot hang the workload. The flag is not cleared again, so it serves one
        // contention per run.
        g_contendedChanged.wait_for(lock, std::chrono::seconds(20), [] { return g_contendedSeen; });
    } else if (what == "heap0" || what == "heap1") {
        JVMPI_HeapDumpArg a{what == "heap0" ? JVMPI_DUMP_LEVEL_0 : JVMPI_DUMP_LEVEL_1};
        jint rc = g_vm->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &a);
        logLine("HEAP_REQUEST level=%d rc=%d", a.heap_dump_level, rc);
    } else if (what == "trace") {
        // The size must agree with the 32 passed to GetCallTrace, which limits how many frames are
        // written.
        JVMPI_CallFrame frames[32];
        JVMPI_CallTrace trace{env, 0, frames};
        g_vm->GetCallTrace(&trace, 32);
        std::string line = "TRACE n=" + std::to_string(trace.num_frames);
        for (jint i = 0; i < trace.num_frames; ++i) {
            uint32_t mid = id32(frames[i].method_id);
            classOfMethod(mid); // makes sure the method is named in the log
            line += " " + std::to_string(mid) + ":" + std::to_string(frames[i].lineno);
        }
        logLine("%s", line.c_str());
    } else if (what == "request") {
        jobjectID id = g_vm->jobject2jobjectID(arg);
        // Turns the id back into a reference, which must be the same object as arg for
        // roundtrip=1.
        jobject back = g_vm->jobjectID2jobject(id);
        logLine("REQUEST obj=%u roundtrip=%d", id32(id), back && env->IsSameObject(back, arg) ? 1 : 0);
        if (back) env->DeleteLocalRef(back);
        // Raised around the two requests only, so that their ALLOC and CLASS lines read sync=1 if
        // the events come before the calls return.
        g_inRequest = true;
        jint rc1 = g_vm->RequestEvent(JVMPI_EVENT_OBJECT_ALLOC, id);
        jclass cls = env->GetObjectClass(arg);
        jobjectID cid = g_vm->jobject2jobjectID(cls);
        jint rc2 = g_vm->RequestEvent(JVMPI_EVENT_CLASS_LOAD, cid);
        g_inRequest = false;
        env->DeleteLocalRef(cls);
        logLine("REQUEST_DONE class=%u rc=%d,%d", id32(cid), rc1, rc2);
    } else if (what == "status") {
        jobjectID tid = g_vm->jobject2jobjectID(arg);
        JNIEnv *target = g_vm->GetThreadEnv(tid);
        jint before = g_vm->GetThreadStatus(target);
        // The status is read before, during and after the suspension. The trace is taken in
        // between, while the stack stands still, and the target is resumed before the last
        // reading.
        g_vm->SuspendThread(target);
        jint suspended = g_vm->GetThreadStatus(target);
        // A suspended thread's stack, as a sampler reads it.
        JVMPI_CallFrame frames[16];
        JVMPI_CallTrace trace{target, 0, frames};
        g_vm->GetCallTrace(&trace, 16);
        // An empty trace has no frame 0 to read, so top is left empty.
        std::string top = trace.num_frames > 0 ? classOfMethod(id32(frames[0].method_id)) : "";
        logLine("OTHER_TRACE n=%d top=%s", trace.num_frames, top.c_str());
        g_vm->ResumeThread(target);
        jint resumed = g_vm->GetThreadStatus(target);
        logLine("STATUS found=%d before=%d suspended=%d resumed=%d", target ? 1 : 0, before, suspended, resumed);
    } else if (what == "misc") {
        jlong cpu = g_vm->GetCurrentThreadCpuTime();
        // Only its address matters: it is stored and compared, and cleared again before the
        // variable goes out of scope.
        int slot = 42;
        g_vm->SetThreadLocalStorage(env, &slot);
        bool tls = g_vm->GetThreadLocalStorage(env) == &slot;
        g_vm->SetThreadLocalStorage(env, nullptr);
        JVMPI_RawMonitor m = g_vm->RawMonitorCreate("kotestagent");
        g_vm->RawMonitorEnter(m);
        // The monitor must be owned to wait on it. Nobody else notifies it, so the wait of 1 ms
        // ends by timeout.
        g_vm->RawMonitorWait(m, 1);
        g_vm->RawMonitorNotifyAll(m);
        g_vm->RawMonitorExit(m);
        g_vm->RawMonitorDestroy(m);
        logLine("MISC cpu=%d tls=%d thread=%u", cpu > 0 ? 1 : 0, tls ? 1 : 0, id32(g_vm->GetThreadObject(env)));
        jint rc = g_vm->RequestEvent(JVMPI_EVENT_THREAD_START, g_vm->GetThreadObject(env));
        // Static because the new thread may still write to it after this call has given up waiting
        // and returned.
        static std::atomic<int> ran{0};
        jint created = g_vm->CreateSystemThread("ko-system", JVMPI_NORMAL_PRIORITY,
                                                [](void *flag) { static_cast<std::atomic<int> *>(flag)->store(1); },
                                                &ran);
        // Polls up to 200 times with pauses of 10 ms, so about 2 seconds at most.
        for (int i = 0; i < 200 && !ran.load(); ++i) usleep(10000);
        logLine("MISC2 request=%d created=%d ran=%d", rc, created, ran.load());
    } else if (what == "exit") {
        g_vm->ProfilerExit(3);
        // Reached only if ProfilerExit comes back, so this line in the log tells a test that the
        // process did not end there.
        logLine("EXIT_RETURNED");
    } else {
        logLine("PROBE_UNKNOWN %s", what.c_str());
    }
}

// Enables the events of each group named in a list joined by '+'. For "threads+gc" the first '+'
// is at 7, so the first name is "threads" and the search goes on at 8 with "gc". An unknown name
// or an event that cannot be enabled gives false, and JVM_OnLoad then refuses to start.
bool enableList(const std::string &list) {
    struct Group {
        const char *name;
        std::vector<jint> events;
    };
    static const Group groups[] = {
        {"threads", {JVMPI_EVENT_THREAD_START, JVMPI_EVENT_THREAD_END}},
        {"classes", {JVMPI_EVENT_CLASS_LOAD}},
        {"methods", {JVMPI_EVENT_METHOD_ENTRY2, JVMPI_EVENT_METHOD_EXIT}},
        {"methods1", {JVMPI_EVENT_METHOD_ENTRY, JVMPI_EVENT_METHOD_EXIT}},
        {"alloc", {JVMPI_EVENT_OBJECT_ALLOC}},
        {"free", {JVMPI_EVENT_OBJECT_FREE}},
        {"unload", {JVMPI_EVENT_CLASS_UNLOAD}},
        {"hook", {JVMPI_EVENT_CLASS_LOAD_HOOK}},
        {"gc", {JVMPI_EVENT_GC_START, JVMPI_EVENT_GC_FINISH}},
        {"monitors",
         {JVMPI_EVENT_MONITOR_CONTENDED_ENTER, JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, JVMPI_EVENT_MONITOR_WAIT,
          JVMPI_EVENT_MONITOR_WAITED, JVMPI_EVENT_MONITOR_DUMP}},
        {"datadump", {JVMPI_EVENT_DATA_DUMP_REQUEST}},
    };
    size_t start = 0;
    // Runs at least once even for an empty list, as 0 <= 0 holds; the single empty item is
    // accepted and enables nothing.
    while (start <= list.size()) {
        size_t plus = list.find('+', start);
        std::string item = list.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        bool found = item.empty();
        for (const Group &gr : groups) {
            if (item != gr.name) continue;
            found = true;
            for (jint ev : gr.events)
                if (g_vm->EnableEvent(ev, nullptr) != JVMPI_SUCCESS) return false;
        }
        if (!found) return false;
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return true;
}

} // namespace

// The agent's start-up routine, run by the layer's Agent_OnLoad.
extern "C" jint JVM_OnLoad(JavaVM *vm, char *options, void *) {
    // Parses everything first, so a bad option ends the start before a file is opened or an event
    // enabled. The agent starts with 0 and refuses with -1.
    std::string opts = options ? options : "";
    std::string events;
    size_t start = 0;
    while (start < opts.size()) {
        size_t comma = opts.find(',', start);
        std::string item = opts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        // Splits at the first '=', so a value may contain further ones but no comma. An item
        // without '=' is all key and has an empty value.
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "out") {
            g_outPath = value;
        } else if (key == "events") {
            events = value;
        } else if (key == "prefix") {
            g_prefix = value;
        } else if (key == "fail") {
            // Lets a test see how a refused start is handled, with a text it chose itself on
            // stderr.
            std::fprintf(stderr, "kotestagent: refusing to start: %s\n", value.c_str());
            return -1;
        } else {
            std::fprintf(stderr, "kotestagent: Bad option \"%s\"\n", item.c_str());
            return -1;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (vm->GetEnv(reinterpret_cast<void **>(&g_vm), JVMPI_VERSION_1) != JNI_OK || !g_vm) {
        std::fprintf(stderr, "kotestagent: no JVMPI interface\n");
        return -1;
    }
    // Opened before any event is enabled, since logLine drops every line while there is no file.
    if (g_outPath.empty() || !(g_out = std::fopen(g_outPath.c_str(), "w"))) {
        std::fprintf(stderr, "kotestagent: cannot open the output file \"%s\"\n", g_outPath.c_str());
        return -1;
    }
    // Line buffered, so each finished line leaves the buffer even though the file is not closed at
    // exit.
    std::setvbuf(g_out, nullptr, _IOLBF, 0);
    // Set before the first EnableEvent, so no enabled event can arrive without a handler.
    g_vm->NotifyEvent = notify;
    g_vm->EnableEvent(JVMPI_EVENT_JVM_INIT_DONE, nullptr);
    g_vm->EnableEvent(JVMPI_EVENT_JVM_SHUT_DOWN, nullptr);
    g_vm->EnableEvent(JVMPI_EVENT_CLASS_LOAD, nullptr); // the probe natives are bound on class load
    if (!enableList(events)) {
        std::fprintf(stderr, "kotestagent: cannot enable events \"%s\"\n", events.c_str());
        return -1;
    }
    logLine("LOADED options=%s", opts.c_str());
    return 0;
}

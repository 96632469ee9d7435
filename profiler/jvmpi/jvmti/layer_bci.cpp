// JVMTI layer: method entry and exit by bytecode instrumentation. Classes
// with methods the profiler's verdict includes are rewritten at load (or
// retransformed) so that those methods call the static natives of the hook
// class kojvmpi/Hook, which the layer defines on the bootstrap loader at VM
// init; the natives deliver METHOD_ENTRY, METHOD_ENTRY2 and METHOD_EXIT.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "classfile.h"
#include "layer.h"
#include "layer_bci.h"
#include "rewriter.h"

namespace kojvmpi {

namespace {

constexpr const char *kHookClass = "kojvmpi/Hook";

using Verdict = jint (*)(const char *, const char *, const char *);
std::atomic<Verdict> g_verdict{nullptr};
std::atomic<bool> g_hookReady{false};

std::mutex g_idLock;
std::unordered_map<std::string, uint32_t> g_idByKey;    // "class.name(sig)" -> method id
std::unordered_set<uint32_t> g_instrumentedIds;         // methods that call the hooks
std::unordered_set<std::string> g_instrumentedClasses;  // internal names
// Included methods the rewriter left as they were (too large), per class:
// their events come from breakpoints (layer_fallback.cpp).
std::unordered_map<std::string, std::vector<std::string>> g_leftAlone;

// The hook class's natives, once defined.
std::atomic<jmethodID> g_hookMethods[5]{};

// Constructors entered whose super(...)/this(...) call has not returned:
// their receiver is known only after it (the whole chain of them shares
// it), so with receivers wanted their entries wait (delivered false). No
// handler may cover that call, so a constructor whose call throws sends
// no exit: the next event of the thread finds it gone from the stack.
struct OpenCtor {
    uint32_t id;
    bool delivered;
};
thread_local std::vector<OpenCtor> t_pendingCtors;
constexpr jint kCtorSearchFrames = 256;

// What every hook looks at first, in the static TLS block (no call to
// reach it): whether constructors wait (t_pendingCtors, whose own access
// goes through its initialisation check, is not empty), and the thread's
// record once it is announced (records stay allocated; env is cleared when
// the thread ends).
struct HookThread {
    JNIEnv *env;
    ThreadInfo *thread;
    bool pendingCtors;
};
thread_local HookThread t_hook __attribute__((tls_model("initial-exec"))) = {nullptr, nullptr, false};

void syncPendingCtors() { t_hook.pendingCtors = !t_pendingCtors.empty(); }

uint32_t idForKey(const std::string &key) {
    std::lock_guard<std::mutex> lock(g_idLock);
    auto it = g_idByKey.find(key);
    if (it != g_idByKey.end()) return it->second;
    uint32_t id = newId();
    if (id) g_idByKey.emplace(key, id);
    return id;
}

void deliverMethod(JNIEnv *jni, jint type, uint32_t id, jobject receiver) {
    JVMPI_Event ev{};
    ev.event_type = type;
    ev.env_id = jni;
    ev.u.method.method_id = KO_JVMPI_MID(id);
    if (receiver && type == JVMPI_EVENT_METHOD_ENTRY2) ev.u.method.obj_id = KO_JVMPI_OBJ(objectId(jni, receiver));
    deliver(ev);
}

void deliverEntry(JNIEnv *jni, uint32_t id, jobject receiver) {
    bool withReceiver = isEnabled(JVMPI_EVENT_METHOD_ENTRY2), plain = isEnabled(JVMPI_EVENT_METHOD_ENTRY);
    if (!withReceiver && !plain) return;
    EventScope scope(jni);
    if (withReceiver) deliverMethod(jni, JVMPI_EVENT_METHOD_ENTRY2, id, receiver);
    if (plain) deliverMethod(jni, JVMPI_EVENT_METHOD_ENTRY, id, nullptr);
}

// Delivers the entries still waiting (with the receiver, when known).
void deliverWaiting(JNIEnv *jni, jobject receiver) {
    for (OpenCtor &c : t_pendingCtors)
        if (!c.delivered) {
            c.delivered = true;
            deliverEntry(jni, c.id, receiver);
        }
}

// Which open constructors are still on the stack (nested: the innermost
// nearest the top), looking at `depth` frames; false when one was not found.
bool findOpenCtors(JNIEnv *jni, jint depth, std::vector<bool> &alive) {
    std::vector<jvmtiFrameInfo> frames(static_cast<size_t>(depth));
    jint n = 0;
    if (!check(g.jvmti->GetStackTrace(nullptr, 0, depth, frames.data(), &n), "GetStackTrace")) n = 0;
    alive.assign(t_pendingCtors.size(), false);
    bool all = true;
    jint from = 0;
    for (size_t k = t_pendingCtors.size(); k-- > 0;) {
        for (jint p = from; p < n && !alive[k]; ++p) {
            MethodInfo *mi = methodFor(jni, frames[static_cast<size_t>(p)].method);
            if (mi && mi->id == t_pendingCtors[k].id) {
                alive[k] = true;
                from = p + 1;
            }
        }
        all = all && alive[k];
    }
    return all;
}

// Settles the open constructors at an event other than their receiver's:
// those gone from the stack (their super(...) call threw) get their entry
// and an exit, innermost exit first; the entries of those still on it are
// delivered too (receiver unknown) when `deliver`, or when one was gone.
void flushPending(JNIEnv *jni, bool deliver = true) {
    std::vector<bool> alive;
    if (!findOpenCtors(jni, 8, alive) && !findOpenCtors(jni, kCtorSearchFrames, alive)) deliver = true;
    if (!deliver) return;
    deliverWaiting(jni, nullptr);
    std::vector<OpenCtor> open;
    for (size_t k = t_pendingCtors.size(); k-- > 0;)
        if (!alive[k] && isEnabled(JVMPI_EVENT_METHOD_EXIT)) {
            EventScope scope(jni);
            deliverMethod(jni, JVMPI_EVENT_METHOD_EXIT, t_pendingCtors[k].id, nullptr);
        }
    for (size_t k = 0; k < t_pendingCtors.size(); ++k)
        if (alive[k]) open.push_back(t_pendingCtors[k]);
    t_pendingCtors.swap(open);
    syncPendingCtors();
}

// The layer's own threads and events before the live phase send nothing.
// A thread's first hook finds (and announces) its record.
bool ready(JNIEnv *jni) {
    // With no method event on (sampling, collection stopped) the hooks do
    // nothing: no constructor waits, so none is looked for on the stack.
    if (!isEnabled(JVMPI_EVENT_METHOD_ENTRY) && !isEnabled(JVMPI_EVENT_METHOD_ENTRY2) &&
        !isEnabled(JVMPI_EVENT_METHOD_EXIT))
        return false;
    HookThread &h = t_hook;
    if (h.env == jni && jni && h.thread->env == jni && h.thread->announced && phase() == Phase::Live) return true;
    if (t_layerThread || phase() != Phase::Live) return false;
    ThreadInfo *ti = currentThread(jni, nullptr);
    if (ti && ti->announced && ti->env == jni) {
        h.env = jni;
        h.thread = ti;
    }
    return true;
}

void JNICALL hookEnter(JNIEnv *jni, jclass, jint id) {
    if (!ready(jni)) return;
    if (t_hook.pendingCtors) flushPending(jni);
    deliverEntry(jni, static_cast<uint32_t>(id), nullptr);
}

void JNICALL hookEnterThis(JNIEnv *jni, jclass, jobject self, jint id) {
    if (!ready(jni)) return;
    if (t_hook.pendingCtors) flushPending(jni);
    deliverEntry(jni, static_cast<uint32_t>(id), self);
}

void JNICALL hookEnterCtor(JNIEnv *jni, jclass, jint id) {
    if (!ready(jni)) return;
    // A chain of constructors (or one called for a super(...) argument)
    // waits together; only those gone from the stack are settled first.
    if (t_hook.pendingCtors) flushPending(jni, false);
    // Without receivers wanted the entry need not wait.
    const bool now = !isEnabled(JVMPI_EVENT_METHOD_ENTRY2);
    t_pendingCtors.push_back({static_cast<uint32_t>(id), now});
    syncPendingCtors();
    if (now) deliverEntry(jni, static_cast<uint32_t>(id), nullptr);
}

void JNICALL hookCtorThis(JNIEnv *jni, jclass, jobject self, jint id) {
    if (!ready(jni)) return;
    bciConstructed(jni, self); // a new object's allocation comes before its constructors' entries
    deliverWaiting(jni, self);
    // This constructor's call returned: it is open no more (its outer ones
    // are, until their own calls return).
    for (size_t k = t_pendingCtors.size(); k-- > 0;)
        if (t_pendingCtors[k].id == static_cast<uint32_t>(id)) {
            t_pendingCtors.erase(t_pendingCtors.begin() + static_cast<std::ptrdiff_t>(k), t_pendingCtors.end());
            syncPendingCtors();
            break;
        }
}

void JNICALL hookExit(JNIEnv *jni, jclass, jint id) {
    if (!ready(jni)) return;
    if (t_hook.pendingCtors) flushPending(jni);
    if (!isEnabled(JVMPI_EVENT_METHOD_EXIT)) return;
    EventScope scope(jni);
    deliverMethod(jni, JVMPI_EVENT_METHOD_EXIT, static_cast<uint32_t>(id), nullptr);
}

bool defineHookClass(JNIEnv *jni) {
    JNINativeMethod natives[] = {
        {const_cast<char *>("enter"), const_cast<char *>("(I)V"), reinterpret_cast<void *>(hookEnter)},
        {const_cast<char *>("enterThis"), const_cast<char *>("(Ljava/lang/Object;I)V"),
         reinterpret_cast<void *>(hookEnterThis)},
        {const_cast<char *>("enterCtor"), const_cast<char *>("(I)V"), reinterpret_cast<void *>(hookEnterCtor)},
        {const_cast<char *>("ctorThis"), const_cast<char *>("(Ljava/lang/Object;I)V"),
         reinterpret_cast<void *>(hookCtorThis)},
        {const_cast<char *>("exit"), const_cast<char *>("(I)V"), reinterpret_cast<void *>(hookExit)},
    };
    return bciDefineNativeClass(jni, kHookClass, natives, 5, g_hookMethods);
}

} // namespace

bool bciDefineNativeClass(JNIEnv *jni, const char *name, const JNINativeMethod *natives, size_t count,
                          std::atomic<jmethodID> *ids) {
    // public final, with one public static native per entry
    kobci::ClassFile cf;
    cf.major = 52;
    cf.access = 0x0001 | 0x0010 | 0x0020; // public final super
    cf.thisClass = cf.cp.addClass(name);
    cf.superClass = cf.cp.addClass("java/lang/Object");
    for (size_t i = 0; i < count; ++i) {
        kobci::Member m;
        m.access = 0x0001 | 0x0008 | 0x0100; // public static native
        m.name = cf.cp.addUtf8(natives[i].name);
        m.desc = cf.cp.addUtf8(natives[i].signature);
        cf.methods.push_back(m);
    }
    kobci::Bytes bytes;
    kobci::writeClass(cf, bytes);
    jclass hook = jni->DefineClass(name, nullptr, reinterpret_cast<const jbyte *>(bytes.data()),
                                   static_cast<jsize>(bytes.size()));
    if (!hook) {
        jni->ExceptionDescribe();
        jni->ExceptionClear();
        return false;
    }
    bool ok = jni->RegisterNatives(hook, natives, static_cast<jint>(count)) == 0;
    if (!ok) {
        jni->ExceptionDescribe();
        jni->ExceptionClear();
    }
    for (size_t i = 0; ok && i < count; ++i)
        ids[i].store(jni->GetStaticMethodID(hook, natives[i].name, natives[i].signature));
    jni->DeleteLocalRef(hook);
    return ok;
}

namespace {

jint JNICALL setInstrumentation(Verdict verdict) {
    const char *env = std::getenv("KO_JVMPI_INSTRUMENT");
    if (env && (!std::strcmp(env, "off") || !std::strcmp(env, "0"))) return JVMPI_NOT_AVAILABLE;
    if (!verdict || !g.caps.can_retransform_classes || phase() != Phase::OnLoad) return JVMPI_NOT_AVAILABLE;
    if (!check(g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr),
               "SetEventNotificationMode(ClassFileLoadHook)"))
        return JVMPI_FAIL;
    // Frames of excluded classes that the profiler takes from the stack
    // report their return through frame-pop events (WatchFrame).
    if (g.caps.can_generate_frame_pop_events)
        check(g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_FRAME_POP, nullptr),
              "SetEventNotificationMode(FramePop)");
    watchHiddenClasses();
    enableFallback();
    g_verdict.store(verdict);
    // Method events enabled before now stop coming from the VM.
    g.jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr);
    g.jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_METHOD_EXIT, nullptr);
    return JVMPI_SUCCESS;
}

jint JNICALL isInstrumented(jmethodID method) {
    return bciActive() && bciInstrumented(KO_JVMPI_ID32(method)) ? 1 : 0;
}

// Frames of hooks on top of the calling thread's stack: call traces leave
// them out, so their depths start below them.
jint hookFramesOnTop() {
    jvmtiFrameInfo top[4];
    jint n = 0;
    if (!check(g.jvmti->GetStackTrace(nullptr, 0, 4, top, &n), "GetStackTrace")) return -1;
    jint skip = 0;
    while (skip < n && bciIsHook(top[skip].method)) ++skip;
    return skip;
}

jint JNICALL watchFrame(JNIEnv *env, jint depth, jobjectID *receiver) {
    if (receiver) *receiver = nullptr;
    if (!bciActive() || !g.caps.can_generate_frame_pop_events || depth < 0 || phase() != Phase::Live)
        return JVMPI_NOT_AVAILABLE;
    JNIEnv *jni = currentJni();
    if (!jni || jni != env || t_layerThread) return JVMPI_NOT_AVAILABLE;
    jint skip = hookFramesOnTop();
    if (skip < 0) return JVMPI_FAIL;
    jint at = skip + depth;
    jmethodID method = nullptr;
    jlocation location = 0;
    if (!check(g.jvmti->GetFrameLocation(nullptr, at, &method, &location), "GetFrameLocation",
               {JVMTI_ERROR_NO_MORE_FRAMES}))
        return JVMPI_FAIL;
    jboolean native = JNI_FALSE;
    if (!check(g.jvmti->IsMethodNative(method, &native), "IsMethodNative") || native) return JVMPI_NOT_AVAILABLE;
    jvmtiError err = g.jvmti->NotifyFramePop(nullptr, at);
    // A frame the profiler took again (its stack was discarded meanwhile)
    // is watched already: it still reports once.
    if (err != JVMTI_ERROR_NONE && err != JVMTI_ERROR_DUPLICATE) {
        check(err, "NotifyFramePop", {JVMTI_ERROR_OPAQUE_FRAME});
        return JVMPI_NOT_AVAILABLE;
    }
    if (receiver && isEnabled(JVMPI_EVENT_METHOD_ENTRY2)) {
        MethodInfo *mi = methodFor(jni, method);
        jobject self = nullptr;
        // The local reference lives on with the hook's call: requests for
        // the object made while the event is handled find it in the scope.
        if (mi && !mi->isStatic &&
            check(g.jvmti->GetLocalInstance(nullptr, at, &self), "GetLocalInstance", {JVMTI_ERROR_OPAQUE_FRAME}) &&
            self)
            *receiver = KO_JVMPI_OBJ(objectId(jni, self));
    }
    return JVMPI_SUCCESS;
}

} // namespace

void bciDeliverEntry(JNIEnv *jni, uint32_t id, jobject receiver) {
    if (t_hook.pendingCtors) flushPending(jni);
    deliverEntry(jni, id, receiver);
}

bool bciIsHook(jmethodID method) {
    if (bciIsArrayHook(method)) return true;
    for (auto &h : g_hookMethods)
        if (method && h.load(std::memory_order_relaxed) == method) return true;
    return false;
}

void bciThreadEnd(JNIEnv *jni) {
    if (t_hook.pendingCtors && !t_layerThread && phase() == Phase::Live) flushPending(jni);
}

void bciFramePop(JNIEnv *jni, jthread thread, jmethodID method) {
    if (t_layerThread || phase() != Phase::Live || !bciActive()) return;
    fallbackFramePop(thread);
    if (t_hook.pendingCtors) flushPending(jni);
    if (!isEnabled(JVMPI_EVENT_METHOD_EXIT)) return;
    currentThread(jni, thread);
    MethodInfo *mi = methodFor(jni, method);
    if (!mi) return;
    EventScope scope(jni);
    deliverMethod(jni, JVMPI_EVENT_METHOD_EXIT, mi->id, nullptr);
}

bool bciActive() { return g_verdict.load(std::memory_order_relaxed) != nullptr; }

bool bciInstrumented(uint32_t methodId) {
    std::lock_guard<std::mutex> lock(g_idLock);
    return g_instrumentedIds.count(methodId) != 0;
}

uint32_t bciMethodId(const std::string &className, jmethodID method) {
    char *name = nullptr, *sig = nullptr;
    if (!check(g.jvmti->GetMethodName(method, &name, &sig, nullptr), "GetMethodName")) return newId();
    std::string member = std::string(name) + sig;
    freeJvmti(name);
    freeJvmti(sig);
    if (uint32_t id = hiddenMethodId(className, member)) return id;
    return idForKey(className + "." + member);
}

bool bciRewrite(const std::string &cls, const unsigned char *data, size_t len, kobci::Bytes &out, MemberIds *fresh) {
    Verdict verdict = g_verdict.load();
    if (!verdict || !g_hookReady.load() || t_layerThread) return false;
    if (cls.empty() || cls == kHookClass) return false;
    kobci::RewriteStats stats;
    auto r = kobci::instrumentClass(
        data, len, kHookClass,
        [&](std::string_view method, std::string_view desc) -> uint32_t {
            std::string m(method), d(desc);
            if (!verdict(cls.c_str(), m.c_str(), d.c_str())) return 0;
            if (!fresh) return idForKey(cls + "." + m + d);
            uint32_t id = newId();
            if (id) (*fresh)[m + d] = id;
            return id;
        },
        out, &stats, bciArrayHookClass());
    std::lock_guard<std::mutex> lock(g_idLock);
    if (!fresh) g_leftAlone.erase(cls);
    if (!stats.leftAlone.empty() && !fresh && fallbackAvailable()) {
        // Reported by breakpoints instead: they count as instrumented.
        auto &members = g_leftAlone[cls];
        for (const auto &[member, id] : stats.leftAlone) {
            members.push_back(member);
            g_instrumentedIds.insert(id);
        }
    }
    if (r != kobci::RewriteResult::Rewritten) {
        if (!fresh) g_instrumentedClasses.erase(cls);
        if (!stats.error.empty()) std::fprintf(stderr, "kojvmpi: %s not instrumented: %s\n", cls.c_str(), stats.error.c_str());
        return false;
    }
    if (!fresh) g_instrumentedClasses.insert(cls);
    // Native and abstract methods, and those left as they were, send no
    // events: only the rewritten ones count as instrumented.
    g_instrumentedIds.insert(stats.ids.begin(), stats.ids.end());
    return true;
}

bool bciTransform(const char *name, const unsigned char *data, jint len, kobci::Bytes &out) {
    std::string cls = name ? std::string(name) : kobci::classNameOf(data, static_cast<size_t>(len));
    return bciRewrite(cls, data, static_cast<size_t>(len), out, nullptr);
}

bool bciClassInstrumented(const std::string &className) {
    std::lock_guard<std::mutex> lock(g_idLock);
    return g_instrumentedClasses.count(className) != 0;
}

void bciMarkInstrumented(const std::string &className) {
    std::lock_guard<std::mutex> lock(g_idLock);
    g_instrumentedClasses.insert(className);
}

// Method records for every method of an instrumented class, so that the ids
// the hooks send resolve (GetMethodClass, class requests) before any other
// way met the methods.
void bciRegisterMethods(JNIEnv *jni, jclass klass) {
    jint n = 0;
    jmethodID *methods = nullptr;
    if (!check(g.jvmti->GetClassMethods(klass, &n, &methods), "GetClassMethods", {JVMTI_ERROR_CLASS_NOT_PREPARED}))
        return;
    for (jint k = 0; k < n; ++k) methodFor(jni, methods[k]);
    freeJvmti(methods);
}

// The breakpoints of a class's methods left as they were, when it has any.
void setFallbacks(JNIEnv *jni, jclass klass, const std::string &name) {
    std::vector<std::string> members;
    {
        std::lock_guard<std::mutex> lock(g_idLock);
        auto it = g_leftAlone.find(name);
        if (it == g_leftAlone.end()) return;
        members = it->second;
    }
    bciRegisterMethods(jni, klass);
    fallbackWatch(klass, members);
}

void bciClassPrepared(JNIEnv *jni, jclass klass, const ClassInfo *ci) {
    if (!ci || !bciActive()) return;
    hiddenClassPrepared(ci->name);
    setFallbacks(jni, klass, ci->name);
    {
        std::lock_guard<std::mutex> lock(g_idLock);
        if (!g_instrumentedClasses.count(ci->name)) return;
    }
    bciRegisterMethods(jni, klass);
}

// Classes whose verdict and instrumentation differ are retransformed; the
// hook decides again from their original bytes.
void bciRetransform(JNIEnv *jni) {
    Verdict verdict = g_verdict.load();
    if (!verdict || !g_hookReady.load()) return;
    jint count = 0;
    jclass *classes = nullptr;
    if (!check(g.jvmti->GetLoadedClasses(&count, &classes), "GetLoadedClasses")) return;
    std::vector<jclass> todo;
    for (jint i = 0; i < count; ++i) {
        jboolean modifiable = JNI_FALSE;
        char *sig = nullptr;
        bool take = false;
        if (check(g.jvmti->IsModifiableClass(classes[i], &modifiable), "IsModifiableClass") && modifiable &&
            check(g.jvmti->GetClassSignature(classes[i], &sig, nullptr), "GetClassSignature") && sig &&
            sig[0] == 'L') {
            std::string name(sig + 1, std::strlen(sig) - 2);
            bool wanted = false;
            if (ClassInfo *ci = classFor(jni, classes[i])) {
                (void)ci;
                jint n = 0;
                jmethodID *methods = nullptr;
                if (check(g.jvmti->GetClassMethods(classes[i], &n, &methods), "GetClassMethods", {JVMTI_ERROR_CLASS_NOT_PREPARED})) {
                    for (jint k = 0; k < n && !wanted; ++k) {
                        char *mn = nullptr, *ms = nullptr;
                        if (check(g.jvmti->GetMethodName(methods[k], &mn, &ms, nullptr), "GetMethodName")) {
                            wanted = verdict(name.c_str(), mn, ms) != 0;
                            freeJvmti(mn);
                            freeJvmti(ms);
                        }
                    }
                    freeJvmti(methods);
                }
            }
            bool instrumented;
            {
                std::lock_guard<std::mutex> lock(g_idLock);
                instrumented = g_instrumentedClasses.count(name) != 0;
            }
            take = wanted || instrumented;
        }
        freeJvmti(sig);
        if (take)
            todo.push_back(classes[i]);
        else
            jni->DeleteLocalRef(classes[i]);
    }
    freeJvmti(classes);
    if (!todo.empty())
        check(g.jvmti->RetransformClasses(static_cast<jint>(todo.size()), todo.data()), "RetransformClasses");
    for (jclass c : todo) {
        bciRegisterMethods(jni, c);
        if (ClassInfo *ci = classFor(jni, c)) setFallbacks(jni, c, ci->name); // retransforming cleared them
        jni->DeleteLocalRef(c);
    }
}

void bciVmInit(JNIEnv *jni) {
    if (!g_verdict.load()) return;
    if (!defineHookClass(jni)) {
        std::fprintf(stderr, "kojvmpi: the hook class could not be defined; method events come from the VM\n");
        g_verdict.store(nullptr);
        return;
    }
    bciDefineArrayHook(jni);
    g_hookReady.store(true);
    bciRetransform(jni); // the classes loaded before now
}

void JNICALL reinstrument() {
    if (phase() != Phase::Live) return;
    JniGuard guard;
    if (guard.env()) bciRetransform(guard.env());
}

void fillBciFunctions(JVMPI_Interface &t) {
    t.SetInstrumentation = setInstrumentation;
    t.Reinstrument = reinstrument;
    t.IsInstrumented = isInstrumented;
    t.WatchFrame = watchFrame;
}

} // namespace kojvmpi

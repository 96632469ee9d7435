// JVMTI layer core: state, capabilities, the JavaVM shim and layer start-up.
#include <cstdio>
#include <cstring>

#include "layer.h"
#include "layer_bci.h"

namespace kojvmpi {

// The one state of the layer, shared by callbacks on any thread and by the JVMPI table functions.
Layer g;
// True on threads that belong to the layer; most event callbacks return at once when they see it.
// The initial-exec model reads the variable at a fixed offset instead of through a lookup call. A
// library loaded at run time takes that room from a small static reserve, so such variables have
// to stay few and small.
thread_local bool t_layerThread __attribute__((tls_model("initial-exec"))) = false;

namespace {
thread_local EventScope *t_scope __attribute__((tls_model("initial-exec"))) = nullptr; // read on every event
// Static, because the start-up function receives a pointer to g_shimVm and may go on using it
// after loading.
JNIInvokeInterface_ g_shimFunctions;
JavaVM g_shimVm;
} // namespace

// Reports a failed JVMTI call on stderr and returns whether it succeeded. Without an environment,
// or when the name cannot be had, the bare error number is printed.
bool check(jvmtiError err, const char *what) {
    if (err == JVMTI_ERROR_NONE) return true;
    char *name = nullptr;
    if (g.jvmti && g.jvmti->GetErrorName(err, &name) == JVMTI_ERROR_NONE && name) {
        std::fprintf(stderr, "kojvmpi: %s failed: %s\n", what, name);
        g.jvmti->Deallocate(reinterpret_cast<unsigned char *>(name));
    } else {
        std::fprintf(stderr, "kojvmpi: %s failed: error %d\n", what, static_cast<int>(err));
    }
    return false;
}

// An expected error is only kept off stderr: the result is still false, and the caller must not
// use the call's output.
bool check(jvmtiError err, const char *what, std::initializer_list<jvmtiError> expected) {
    for (jvmtiError e : expected)
        if (err == e) return false;
    return check(err, what);
}

// Hands out ids for objects, classes and methods from one counter, so no two of them share a
// number. Returns 0 when none is left, which callers must treat as "no id".
uint32_t newId() {
    uint32_t id = g.nextId.fetch_add(1, std::memory_order_relaxed);
    if (id < KO_JVMPI_FIRST_ID) { // wrapped: the 32-bit id space is used up
        // Past 0xFFFFFFFF the counter starts again at 0. Putting it back to 0 on each such call
        // keeps it from climbing to KO_JVMPI_FIRST_ID and handing out ids that are already in use.
        g.nextId.store(0, std::memory_order_relaxed);
        // The exchange lets only the first thread print the message.
        if (!g.idsExhausted.exchange(true))
            std::fprintf(stderr, "kojvmpi: 32-bit id space exhausted; new objects get no id\n");
        return 0;
    }
    return id;
}

void deliver(JVMPI_Event &event) {
    // Read once, so that the pointer tested is the pointer called even if unloading clears the
    // field in between.
    void (*notify)(JVMPI_Event *) = g.table.NotifyEvent;
    if (notify) notify(&event);
}

// Null on a thread that is not attached to the VM. It does not attach one; that is the task of
// JniGuard.
JNIEnv *currentJni() {
    if (!g.realVm) return nullptr;
    JNIEnv *env = nullptr;
    if (g.realVm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return nullptr;
    return env;
}

// Uses the thread's own JNIEnv if it has one and attaches the thread only in the live phase. env()
// can therefore still be null afterwards, and users have to test it.
JniGuard::JniGuard(bool quiet) : wasLayerThread_(t_layerThread) {
    env_ = currentJni();
    if (env_ || phase() != Phase::Live) return;
    // The attaching thread delivers its own ThreadStart (and allocates its
    // Thread object): marked first, those are no events.
    if (quiet) t_layerThread = true;
    // Attached as a daemon, so that this thread does not hold up the VM's shutdown.
    JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char *>("kojvmpi"), nullptr};
    if (g.realVm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env_), &args) == JNI_OK)
        attached_ = true;
    else
        env_ = nullptr;
    // After a failed attach the mark has to go back, or the thread's later events would be dropped
    // as those of a layer thread.
    if (!attached_) t_layerThread = wasLayerThread_;
}

// Detaches only what the constructor attached; a thread that came with its own JNIEnv stays
// attached.
JniGuard::~JniGuard() {
    if (!attached_) return;
    g.realVm->DetachCurrentThread();
    // Restored after the detach, because detaching raises the thread's ThreadEnd, which
    // onThreadEnd skips only while the mark is set.
    t_layerThread = wasLayerThread_;
}

void freeJvmti(void *p) {
    if (p) g.jvmti->Deallocate(static_cast<unsigned char *>(p));
}

// Scopes form a stack per thread, so an event raised while another is being delivered gets its own
// scope and then returns to the outer one. They must end in reverse order, which local variables
// ensure.
EventScope::EventScope(JNIEnv *env) : jni(env), prev(t_scope) { t_scope = this; }
EventScope::~EventScope() { t_scope = prev; }
EventScope *currentScope() { return t_scope; }

namespace {

// ---- the JavaVM handed to the start-up: GetEnv(JVMPI_VERSION_1) answers
// with the table; everything else goes to the real VM.
jint JNICALL shimDestroy(JavaVM *) { return g.realVm->DestroyJavaVM(); }
jint JNICALL shimAttach(JavaVM *, void **penv, void *args) { return g.realVm->AttachCurrentThread(penv, args); }
jint JNICALL shimDetach(JavaVM *) { return g.realVm->DetachCurrentThread(); }
jint JNICALL shimAttachDaemon(JavaVM *, void **penv, void *args) {
    return g.realVm->AttachCurrentThreadAsDaemon(penv, args);
}
// Returns the address of g.table itself, not a copy, so a NotifyEvent stored there is the one
// deliver calls.
jint JNICALL shimGetEnv(JavaVM *, void **penv, jint version) {
    if (version == JVMPI_VERSION_1) {
        *penv = &g.table;
        return JNI_OK;
    }
    return g.realVm->GetEnv(penv, version);
}

bool addCapabilities() {
    jvmtiCapabilities potential{};
    if (!check(g.jvmti->GetPotentialCapabilities(&potential), "GetPotentialCapabilities")) return false;
    jvmtiCapabilities want{};
    want.can_tag_objects = 1;
    want.can_generate_method_entry_events = 1;
    want.can_generate_method_exit_events = 1;
    want.can_generate_object_free_events = 1;
    want.can_generate_sampled_object_alloc_events = 1;
    want.can_generate_vm_object_alloc_events = 1;
    want.can_generate_garbage_collection_events = 1;
    want.can_generate_monitor_events = 1;
    want.can_suspend = 1;
    want.can_get_current_thread_cpu_time = 1;
    want.can_get_thread_cpu_time = 1;
    want.can_access_local_variables = 1;
    want.can_get_line_numbers = 1;
    want.can_get_source_file_name = 1;
    want.can_get_owned_monitor_info = 1;
    want.can_get_monitor_info = 1;
    want.can_generate_all_class_hook_events = 1;
    want.can_retransform_classes = 1;
    want.can_generate_frame_pop_events = 1;
    want.can_generate_native_method_bind_events = 1;
    want.can_generate_breakpoint_events = 1;
    // Take what this VM offers; events whose capability is missing answer
    // JVMPI_NOT_AVAILABLE later.
    const auto *w = reinterpret_cast<const unsigned char *>(&want);
    const auto *p = reinterpret_cast<const unsigned char *>(&potential);
    jvmtiCapabilities take{};
    auto *t = reinterpret_cast<unsigned char *>(&take);
    // jvmtiCapabilities is a struct of single-bit fields, so wish and offer can be combined
    // bytewise: wanted bits 1011 and offered bits 0110 leave 0010. Asking for a capability that is
    // not offered would make AddCapabilities fail as a whole.
    for (size_t i = 0; i < sizeof take; ++i) t[i] = static_cast<unsigned char>(w[i] & p[i]);
    if (!check(g.jvmti->AddCapabilities(&take), "AddCapabilities")) return false;
    // setEventEnabled and the start-up code test g.caps, so it holds what was granted, not what
    // was wished for.
    return check(g.jvmti->GetCapabilities(&g.caps), "GetCapabilities");
}

} // namespace

} // namespace kojvmpi

using namespace kojvmpi;

// Sets up the layer and then runs the profiler's own start-up. The order matters: capabilities
// before the events that need them, callbacks before events are enabled, and the full table before
// startup, which may ask for it at once. Returns -1 if a required step fails, else the result of
// startup.
extern "C" jint ko_jvmpiJvmtiLoad(JavaVM *vm, char *options, void *reserved, KoJvmpiStartup startup) {
    g.realVm = vm;
    if (vm->GetEnv(reinterpret_cast<void **>(&g.jvmti), JVMTI_VERSION_11) != JNI_OK || !g.jvmti) {
        std::fprintf(stderr, "kojvmpi: this VM offers no JVMTI environment\n");
        return -1;
    }
    if (!addCapabilities()) return -1;

    jvmtiEventCallbacks callbacks{};
    fillEventCallbacks(callbacks);
    if (!check(g.jvmti->SetEventCallbacks(&callbacks, sizeof callbacks), "SetEventCallbacks")) return -1;
    // An interval of 0 makes the VM sample every allocation instead of one per so many bytes.
    if (g.caps.can_generate_sampled_object_alloc_events)
        check(g.jvmti->SetHeapSamplingInterval(0), "SetHeapSamplingInterval");

    // Events the layer itself always needs: life cycle, threads, classes,
    // and frees of tagged objects (ids, class unloads, the live count).
    const jvmtiEvent always[] = {JVMTI_EVENT_VM_START, JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH,
                                 JVMTI_EVENT_THREAD_START, JVMTI_EVENT_THREAD_END,
                                 JVMTI_EVENT_CLASS_PREPARE};
    for (jvmtiEvent e : always)
        if (!check(g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, e, nullptr), "SetEventNotificationMode"))
            return -1;
    if (g.caps.can_generate_object_free_events)
        check(g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr),
              "SetEventNotificationMode(ObjectFree)");

    g.table.version = JVMPI_VERSION_1;
    fillCoreFunctions(g.table);
    fillThreadFunctions(g.table);
    fillMonitorFunctions(g.table);
    fillBciFunctions(g.table);
    fillSamplingFunctions(g.table);

    // The whole table is copied first so that its reserved entries carry over. The replacements
    // ignore the JavaVM they are given and pass on g.realVm, since the shim is not a VM of its
    // own.
    std::memcpy(&g_shimFunctions, vm->functions, sizeof g_shimFunctions);
    g_shimFunctions.DestroyJavaVM = shimDestroy;
    g_shimFunctions.AttachCurrentThread = shimAttach;
    g_shimFunctions.DetachCurrentThread = shimDetach;
    g_shimFunctions.GetEnv = shimGetEnv;
    g_shimFunctions.AttachCurrentThreadAsDaemon = shimAttachDaemon;
    g_shimVm.functions = &g_shimFunctions;

    return startup(&g_shimVm, options, reserved);
}

extern "C" void ko_jvmpiJvmtiUnload(void) {
    // The flags go off first: callbacks still arriving find their event disabled, and deliver does
    // nothing once NotifyEvent is null.
    for (auto &e : g.enabled) e.store(false);
    g.table.NotifyEvent = nullptr;
}

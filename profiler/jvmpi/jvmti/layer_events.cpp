// JVMTI layer: JVMTI callbacks turned into JVMPI events, event enabling,
// requests, call traces and the remaining table functions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layer.h"
#include "layer_async_traces.h"
#include "layer_bci.h"

namespace kojvmpi {

namespace {

// ---- life cycle
void JNICALL onVmStart(jvmtiEnv *, JNIEnv *) { g.phase.store(static_cast<int>(Phase::Start)); }

// Makes the layer live and sends what had to wait until now. Classes loaded earlier are announced
// before JVM_INIT_DONE, which comes last, when the instrumentation and the GC reporter have been
// started.
void JNICALL onVmInit(jvmtiEnv *, JNIEnv *jni, jthread thread) {
    // Set before any event goes out: a receiver may call back for a stack trace or a request, and
    // both are refused outside the live phase.
    g.phase.store(static_cast<int>(Phase::Live));
    registerLoadedClasses(jni, true);
    currentThread(jni, thread);
    bciVmInit(jni);
    startGcReporter(jni);
    if (isEnabled(JVMPI_EVENT_JVM_INIT_DONE)) {
        JVMPI_Event ev{};
        ev.event_type = JVMPI_EVENT_JVM_INIT_DONE;
        ev.env_id = jni;
        EventScope scope(jni);
        deliver(ev);
    }
}

// Sends the shutdown event and ends the live phase.
void JNICALL onVmDeath(jvmtiEnv *, JNIEnv *jni) {
    stopGcReporter();
    if (std::getenv("KO_JVMPI_STATS")) {
        std::fprintf(stderr, "kojvmpi: %llu callbacks for events switched off\n",
                     static_cast<unsigned long long>(g.strayCallbacks.load()));
        printSamplerStats();
    }
    // The exchange lets only one caller send the event, even if this code is reached twice.
    if (!g.shutDownDelivered.exchange(true) && isEnabled(JVMPI_EVENT_JVM_SHUT_DOWN)) {
        JVMPI_Event ev{};
        ev.event_type = JVMPI_EVENT_JVM_SHUT_DOWN;
        ev.env_id = jni;
        EventScope scope(jni);
        deliver(ev);
    }
    // Set last, so that the receiver of JVM_SHUT_DOWN can still make requests, which need the live
    // phase.
    g.phase.store(static_cast<int>(Phase::Dead));
}

// Runs on the new thread itself. A thread is the layer's own if JniGuard marked it before
// attaching or if isLayerThread recognises it. The mark is then kept in the thread-local flag, so
// later callbacks need no lookup.
void JNICALL onThreadStart(jvmtiEnv *, JNIEnv *jni, jthread thread) {
    if (t_layerThread || isLayerThread(jni, thread))
        t_layerThread = true;
    else
        threadStarted(jni, thread);
}
void JNICALL onThreadEnd(jvmtiEnv *, JNIEnv *jni, jthread thread) {
    if (t_layerThread) return;
    bciThreadEnd(jni);
    threadEnded(jni, thread);
}

// ---- classes
void JNICALL onClassPrepare(jvmtiEnv *, JNIEnv *jni, jthread thread, jclass klass) {
    ClassInfo *ci = classFor(jni, klass);
    bciClassPrepared(jni, klass, ci);
    asyncClassPrepared(klass);
    // The instrumentation and the sampler have been told by now, whether or not the profiler wants
    // class loads. The announced flag covers a class that registerLoadedClasses has already
    // reported.
    if (!ci || !isEnabled(JVMPI_EVENT_CLASS_LOAD) || ci->announced.load()) return;
    if (!t_layerThread) currentThread(jni, thread);
    deliverClassLoad(jni, ci, klass, false);
}

// The VM frees replaced class bytes with JVMTI's Deallocate, so they have to come from Allocate.
// The profiler gets this function as malloc_f for the same reason.
void *hookMalloc(unsigned int size) {
    unsigned char *p = nullptr;
    return g.jvmti->Allocate(size, &p) == JVMTI_ERROR_NONE ? p : nullptr;
}

void JNICALL onClassFileLoadHook(jvmtiEnv *, JNIEnv *jni, jclass, jobject, const char *name, jobject, jint len,
                                 const unsigned char *data, jint *newLen, unsigned char **newData) {
    // The instrumentation first; the profiler's hook sees the result.
    kobci::Bytes rewritten;
    if (bciActive() && bciTransform(name, data, len, rewritten)) {
        // The VM takes over the buffer behind newData, while rewritten is gone when this function
        // returns, so the bytes have to be copied. If the allocation fails, the class loads
        // without the instrumentation's changes.
        auto *copy = static_cast<unsigned char *>(hookMalloc(static_cast<unsigned int>(rewritten.size())));
        if (copy) {
            std::memcpy(copy, rewritten.data(), rewritten.size());
            *newData = copy;
            *newLen = static_cast<jint>(rewritten.size());
            // From here on the event shows the rewritten bytes, so a further change by the
            // profiler builds on the instrumentation instead of discarding it.
            data = copy;
            len = *newLen;
        }
    }
    if (!isEnabled(JVMPI_EVENT_CLASS_LOAD_HOOK)) return;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
    ev.env_id = jni;
    ev.u.class_load_hook.class_data = data;
    ev.u.class_load_hook.class_data_len = len;
    ev.u.class_load_hook.malloc_f = hookMalloc;
    ev.u.class_load_hook.class_name = name;
    EventScope scope(jni);
    deliver(ev);
    if (ev.u.class_load_hook.new_class_data && ev.u.class_load_hook.new_class_data_len > 0) {
        // The VM takes only one buffer. The instrumented copy is replaced by the profiler's
        // version and would leak if it were not freed.
        if (*newData) g.jvmti->Deallocate(*newData);
        *newData = ev.u.class_load_hook.new_class_data;
        *newLen = ev.u.class_load_hook.new_class_data_len;
    }
}

// ---- methods
void JNICALL onMethodEntry(jvmtiEnv *, JNIEnv *jni, jthread thread, jmethodID method) {
    if (t_layerThread) return;
    // Both JVMPI entry events come from this one JVMTI callback. With both enabled the profiler
    // gets ENTRY2 first and then the plain ENTRY.
    bool plain = isEnabled(JVMPI_EVENT_METHOD_ENTRY), withReceiver = isEnabled(JVMPI_EVENT_METHOD_ENTRY2);
    if (!plain && !withReceiver) {
        // A callback for an event that is switched off is counted; onVmDeath prints the total when
        // statistics are asked for.
        stray();
        return;
    }
    currentThread(jni, thread);
    MethodInfo *mi = methodFor(jni, method);
    // Without an id the event could not name its method, so it is not sent.
    if (!mi) return;
    EventScope scope(jni);
    JVMPI_Event ev{};
    ev.env_id = jni;
    ev.u.method.method_id = KO_JVMPI_MID(mi->id);
    if (withReceiver) {
        jobject receiver = nullptr;
        // Native methods have no readable frame, and locals cannot be read
        // before the VM is live: the receiver stays 0 then.
        if (!mi->isStatic && phase() == Phase::Live &&
            check(g.jvmti->GetLocalInstance(thread, 0, &receiver), "GetLocalInstance", {JVMTI_ERROR_OPAQUE_FRAME}) &&
            receiver)
            ev.u.method.obj_id = KO_JVMPI_OBJ(objectId(jni, receiver));
        ev.event_type = JVMPI_EVENT_METHOD_ENTRY2;
        deliver(ev);
        if (receiver) jni->DeleteLocalRef(receiver);
    }
    if (plain) {
        ev.event_type = JVMPI_EVENT_METHOD_ENTRY;
        // The same event struct is used for both deliveries. Without this reset the plain entry
        // would carry the receiver id that was set for ENTRY2.
        ev.u.method.obj_id = nullptr;
        deliver(ev);
    }
}

// The flag for an exit by exception and the return value are not passed on: a method left by an
// exception is reported like one that returns normally.
void JNICALL onMethodExit(jvmtiEnv *, JNIEnv *jni, jthread thread, jmethodID method, jboolean, jvalue) {
    if (t_layerThread) return;
    if (!isEnabled(JVMPI_EVENT_METHOD_EXIT)) {
        stray();
        return;
    }
    currentThread(jni, thread);
    MethodInfo *mi = methodFor(jni, method);
    if (!mi) return;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_METHOD_EXIT;
    ev.env_id = jni;
    ev.u.method.method_id = KO_JVMPI_MID(mi->id);
    EventScope scope(jni);
    deliver(ev);
}

void JNICALL onFramePop(jvmtiEnv *, JNIEnv *jni, jthread thread, jmethodID method, jboolean) {
    bciFramePop(jni, thread, method);
}

// ---- objects
void JNICALL onObjectAlloc(jvmtiEnv *, JNIEnv *jni, jthread thread, jobject object, jclass klass, jlong size) {
    if (t_layerThread) return;
    if (!isEnabled(JVMPI_EVENT_OBJECT_ALLOC)) {
        stray();
        return;
    }
    currentThread(jni, thread);
    deliverObjectAlloc(jni, object, klass, size, false);
}

// The VM's own allocations (reflection, clone, JNI): while instrumented
// code reports the allocations, only those of instrumented classes.
void JNICALL onVmObjectAlloc(jvmtiEnv *jvmti, JNIEnv *jni, jthread thread, jobject object, jclass klass, jlong size) {
    // While no hooks report allocations, both kinds take the same path. A layer thread goes that
    // way too and is dropped there.
    if (t_layerThread || !allocFromHooks()) {
        onObjectAlloc(jvmti, jni, thread, object, klass, size);
        return;
    }
    currentThread(jni, thread);
    bciVmAllocated(jni, object, klass, size);
}

// Runs while the VM permits no JNI and hardly any JVMTI calls. It therefore gets no JNIEnv, opens
// no EventScope and works only on the layer's own records; the events go out with a null env_id.
void JNICALL onObjectFree(jvmtiEnv *, jlong tag) {
    g.liveTagged.fetch_sub(1, std::memory_order_relaxed);
    // Tags are ids from newId and fit in 32 bits, so the cast loses nothing.
    uint32_t id = static_cast<uint32_t>(tag);
    bool isClass = classByTag(id) != nullptr;
    if (isClass) markClassUnloaded(id);
    JVMPI_Event ev{};
    if (isEnabled(JVMPI_EVENT_OBJECT_FREE)) {
        ev.event_type = JVMPI_EVENT_OBJECT_FREE;
        ev.u.obj_free.obj_id = KO_JVMPI_OBJ(id);
        deliver(ev);
    }
    // A freed class is reported twice, first as an object and then as a class. With both events
    // enabled, a class tagged 500 gives OBJECT_FREE for 500 and then CLASS_UNLOAD for 500.
    if (isClass && isEnabled(JVMPI_EVENT_CLASS_UNLOAD)) {
        // Cleared because the union still holds the data of the OBJECT_FREE event.
        ev = JVMPI_Event{};
        ev.event_type = JVMPI_EVENT_CLASS_UNLOAD;
        ev.u.class_unload.class_id = KO_JVMPI_OBJ(id);
        deliver(ev);
    }
}

// ---- monitors
void monitorEvent(jint type, JNIEnv *jni, jthread thread, jobject object, jlong timeout, bool wait) {
    if (t_layerThread) return;
    if (!isEnabled(type)) {
        stray();
        return;
    }
    currentThread(jni, thread);
    EventScope scope(jni);
    JVMPI_Event ev{};
    ev.event_type = type;
    ev.env_id = jni;
    // The flag picks the union member: wait events carry a timeout beside the object, contention
    // events only the object.
    if (wait) {
        ev.u.monitor_wait.object = KO_JVMPI_OBJ(objectId(jni, object));
        ev.u.monitor_wait.timeout = timeout;
    } else {
        ev.u.monitor.object = KO_JVMPI_OBJ(objectId(jni, object));
    }
    deliver(ev);
}

void JNICALL onContendedEnter(jvmtiEnv *, JNIEnv *jni, jthread thread, jobject object) {
    monitorEvent(JVMPI_EVENT_MONITOR_CONTENDED_ENTER, jni, thread, object, 0, false);
}
void JNICALL onContendedEntered(jvmtiEnv *, JNIEnv *jni, jthread thread, jobject object) {
    monitorEvent(JVMPI_EVENT_MONITOR_CONTENDED_ENTERED, jni, thread, object, 0, false);
}
void JNICALL onMonitorWait(jvmtiEnv *, JNIEnv *jni, jthread thread, jobject object, jlong timeout) {
    // Kept in the thread's record for onMonitorWaited: JVMTI tells that callback whether the wait
    // timed out, but not the timeout that was asked for.
    if (ThreadInfo *ti = currentThread(jni, thread)) ti->waitTimeout = timeout;
    monitorEvent(JVMPI_EVENT_MONITOR_WAIT, jni, thread, object, timeout, true);
}
void JNICALL onMonitorWaited(jvmtiEnv *, JNIEnv *jni, jthread thread, jobject object, jboolean) {
    ThreadInfo *ti = currentThread(jni, thread);
    // A thread without a record reports a timeout of 0.
    monitorEvent(JVMPI_EVENT_MONITOR_WAITED, jni, thread, object, ti ? ti->waitTimeout : 0, true);
}

void JNICALL onDataDump(jvmtiEnv *) {
    if (!isEnabled(JVMPI_EVENT_DATA_DUMP_REQUEST)) return;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_DATA_DUMP_REQUEST;
    // This callback is given no JNIEnv, so the current thread's own is used; it is null if the
    // thread is not attached.
    ev.env_id = currentJni();
    EventScope scope(ev.env_id);
    deliver(ev);
}

// ---- enabling
bool setJvmti(jvmtiEvent e, bool on) {
    // In the live phase the VM takes this call only from a thread attached
    // to it; the controller's commands arrive on one that is not, and is
    // attached for the call without becoming a traced thread.
    JniGuard attached(true);
    return check(g.jvmti->SetEventNotificationMode(on ? JVMTI_ENABLE : JVMTI_DISABLE, e, nullptr),
                 "SetEventNotificationMode");
}

// The VM's sampled allocations make every allocation take the slow path:
// they stay off while instrumented code reports the allocations.
bool syncAllocEvents() {
    // Works out both allocation events afresh from the current state, so it can be called after
    // any change that affects them. With the event on and hooks reporting, sampling is off and the
    // VM's own allocations stay on; without hooks both are on.
    const bool on = isEnabled(JVMPI_EVENT_OBJECT_ALLOC);
    bool ok = setJvmti(JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, on && !allocFromHooks());
    // setJvmti stands before "&& ok" so that the second switch is made even when the first one
    // failed.
    if (g.caps.can_generate_vm_object_alloc_events) ok = setJvmti(JVMTI_EVENT_VM_OBJECT_ALLOC, on) && ok;
    return ok;
}

jint JNICALL enableEvent(jint type, void *) { return setEventEnabled(type, true); }
jint JNICALL disableEvent(jint type, void *) { return setEventEnabled(type, false); }
jint JNICALL requestEventFn(jint type, void *arg) { return requestEvent(type, arg); }

void JNICALL callTrace(JVMPI_CallTrace *trace, jint depth) {
    if (!trace) return;
    // Set before any test, so that each early return leaves an empty trace and not the caller's
    // old count.
    trace->num_frames = 0;
    if (!trace->env_id || depth <= 0 || !trace->frames || phase() != Phase::Live) return;
    JniGuard guard;
    JNIEnv *jni = guard.env();
    if (!jni) return;
    jthread thread = nullptr;
    // A null thread means the current one to GetStackTrace. Only for another thread's env is its
    // record looked up. The local reference keeps the thread object alive during the call and is
    // null if that object is already gone.
    if (trace->env_id != jni) {
        ThreadInfo *ti = threadByEnv(trace->env_id);
        if (!ti) return;
        thread = static_cast<jthread>(jni->NewLocalRef(ti->ref));
        if (!thread) return;
    }
    // The array hook's frame (on top while an allocation is reported) is
    // left out without counting: the caller still gets `depth` frames.
    const jint want = bciActive() ? depth + 1 : depth;
    std::vector<jvmtiFrameInfo> frames(static_cast<size_t>(want));
    jint count = 0;
    jvmtiError err = g.jvmti->GetStackTrace(thread, 0, want, frames.data(), &count);
    if (thread) jni->DeleteLocalRef(thread);
    if (!check(err, "GetStackTrace", {JVMTI_ERROR_THREAD_NOT_ALIVE})) return;
    jint n = 0, budget = depth;
    // Budget counts frames against the depth asked for, n the slots filled. With depth 3 under
    // instrumentation, 4 frames are fetched: array hook, A, B, C gives A, B, C, since the array
    // hook is free. Another kind of hook in its place uses up one, leaving A and B.
    for (jint i = 0; i < count && budget > 0; ++i) {
        // Under instrumentation the trace is the VM's real stack without
        // the hooks; IsInstrumented tells the frames that send events.
        if (bciActive() && bciIsHook(frames[i].method)) {
            if (!bciIsArrayHook(frames[i].method)) --budget;
            continue;
        }
        --budget;
        MethodInfo *mi = methodFor(jni, frames[i].method);
        // A method without a record uses up budget but fills no slot, so the frames written stay
        // without gaps.
        if (!mi) continue;
        trace->frames[n].method_id = KO_JVMPI_MID(mi->id);
        // Native methods have the location -1 and get the line number -1.
        trace->frames[n].lineno = frames[i].location >= 0 ? lineFor(mi, frames[i].location) : -1;
        ++n;
    }
    trace->num_frames = n;
}

void JNICALL profilerExit(jint code) {
    // A null argument flushes all open output streams, before any exit path is taken.
    std::fflush(nullptr);
    if (phase() == Phase::Live) {
        JniGuard guard;
        if (JNIEnv *jni = guard.env()) {
            // System.exit runs the VM's shutdown, so JVM_SHUT_DOWN still arrives.
            jclass system = jni->FindClass("java/lang/System");
            jmethodID exitMethod = system ? jni->GetStaticMethodID(system, "exit", "(I)V") : nullptr;
            if (exitMethod) jni->CallStaticVoidMethod(system, exitMethod, code);
            if (jni->ExceptionCheck()) jni->ExceptionClear();
        }
    }
    // Reached when the VM is not live, when no JNIEnv can be had, or when System.exit came back
    // with an exception.
    std::exit(code);
}

// A count and not a flag, so that nested calls balance: after two disables and one enable it still
// stands at 1.
void JNICALL disableGc() { g.gcDisabled.fetch_add(1); }
void JNICALL enableGc() { g.gcDisabled.fetch_sub(1); }

void JNICALL runGc() {
    if (phase() != Phase::Live) return;
    JniGuard guard;
    // Testing env() makes sure the thread is attached, which JVMTI requires for this call.
    if (guard.env()) check(g.jvmti->ForceGarbageCollection(), "ForceGarbageCollection");
}

// Despite its type, the argument is the compact id from the events and not a jmethodID of the VM,
// so it is looked up with methodById. An unknown id gives null.
jobjectID JNICALL methodClass(jmethodID method) {
    MethodInfo *mi = methodById(KO_JVMPI_ID32(method));
    return mi ? KO_JVMPI_OBJ(mi->classTag) : nullptr;
}

jobject JNICALL idToObject(jobjectID id) { return objectById(currentJni(), KO_JVMPI_ID32(id)); }

jobjectID JNICALL objectToId(jobject object) {
    // Assigning an id may need JNI, so a thread that is not attached gets null.
    JNIEnv *jni = currentJni();
    return jni ? KO_JVMPI_OBJ(objectId(jni, object)) : nullptr;
}

} // namespace

// Only names the handlers. A callback arrives once its event is enabled, either at load or later
// through setEventEnabled.
void fillEventCallbacks(jvmtiEventCallbacks &cb) {
    cb.VMStart = onVmStart;
    cb.VMInit = onVmInit;
    cb.VMDeath = onVmDeath;
    cb.ThreadStart = onThreadStart;
    cb.ThreadEnd = onThreadEnd;
    cb.ClassPrepare = onClassPrepare;
    cb.ClassLoad = asyncOnClassLoad; // enabled only for the sampler's traces
    cb.ClassFileLoadHook = onClassFileLoadHook;
    cb.MethodEntry = onMethodEntry;
    cb.MethodExit = onMethodExit;
    cb.FramePop = onFramePop;
    cb.NativeMethodBind = onNativeMethodBind;
    cb.Breakpoint = onBreakpoint;
    cb.SampledObjectAlloc = onObjectAlloc;
    cb.VMObjectAlloc = onVmObjectAlloc;
    cb.ObjectFree = onObjectFree;
    cb.GarbageCollectionStart = onGcStart;
    cb.GarbageCollectionFinish = onGcFinish;
    cb.MonitorContendedEnter = onContendedEnter;
    cb.MonitorContendedEntered = onContendedEntered;
    cb.MonitorWait = onMonitorWait;
    cb.MonitorWaited = onMonitorWaited;
    cb.DataDumpRequest = onDataDump;
}

// Switches one JVMPI event. The flag in g.enabled decides whether callbacks deliver, and the JVMTI
// mode whether the VM calls them at all. A missing capability gives JVMPI_NOT_AVAILABLE and leaves
// the flag alone. JVMPI_FAIL means the VM refused the switch after the flag had been stored.
jint setEventEnabled(jint type, bool on) {
    // The type is used as an index into g.enabled, so it has to be in range before anything else.
    if (type < 0 || type > JVMPI_MAX_EVENT_TYPE_VAL) return JVMPI_NOT_AVAILABLE;
    const jvmtiCapabilities &c = g.caps;
    bool ok = true;
    switch (type) {
    case JVMPI_EVENT_METHOD_ENTRY:
    case JVMPI_EVENT_METHOD_ENTRY2: {
        if (!c.can_generate_method_entry_events) return JVMPI_NOT_AVAILABLE;
        if (type == JVMPI_EVENT_METHOD_ENTRY2 && !c.can_access_local_variables) return JVMPI_NOT_AVAILABLE;
        // ENTRY and ENTRY2 share one JVMTI event. Turning one off must leave that event on while
        // the other still needs it.
        jint other = type == JVMPI_EVENT_METHOD_ENTRY ? JVMPI_EVENT_METHOD_ENTRY2 : JVMPI_EVENT_METHOD_ENTRY;
        g.enabled[type].store(on);
        // Under instrumentation the inserted hooks report the entries, so the VM's own event stays
        // off whatever the flags say.
        ok = setJvmti(JVMTI_EVENT_METHOD_ENTRY, !bciActive() && (on || isEnabled(other)));
        if (type == JVMPI_EVENT_METHOD_ENTRY2 && c.can_generate_sampled_object_alloc_events)
            ok = syncAllocEvents() && ok;
        break;
    }
    case JVMPI_EVENT_METHOD_EXIT:
        if (!c.can_generate_method_exit_events) return JVMPI_NOT_AVAILABLE;
        g.enabled[type].store(on);
        ok = setJvmti(JVMTI_EVENT_METHOD_EXIT, on && !bciActive());
        break;
    case JVMPI_EVENT_OBJECT_ALLOC:
        if (!c.can_generate_sampled_object_alloc_events) return JVMPI_NOT_AVAILABLE;
        g.enabled[type].store(on);
        ok = syncAllocEvents();
        break;
    case JVMPI_EVENT_OBJECT_FREE:
    case JVMPI_EVENT_CLASS_UNLOAD:
        if (!c.can_generate_object_free_events) return JVMPI_NOT_AVAILABLE;
        // Only the flag changes. The JVMTI event has been on since loading and stays on, as the
        // layer needs it for its class records and its live count.
        g.enabled[type].store(on);
        break;
    case JVMPI_EVENT_CLASS_LOAD_HOOK:
        g.enabled[type].store(on);
        ok = setJvmti(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, on);
        break;
    case JVMPI_EVENT_GC_START:
    case JVMPI_EVENT_GC_FINISH: {
        if (!c.can_generate_garbage_collection_events) return JVMPI_NOT_AVAILABLE;
        jint other = type == JVMPI_EVENT_GC_START ? JVMPI_EVENT_GC_FINISH : JVMPI_EVENT_GC_START;
        g.enabled[type].store(on);
        // The two GC callbacks are switched together: both stay on as long as either JVMPI event
        // is wanted.
        bool any = on || isEnabled(other);
        ok = setJvmti(JVMTI_EVENT_GARBAGE_COLLECTION_START, any) &&
             setJvmti(JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, any);
        break;
    }
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTER:
    case JVMPI_EVENT_MONITOR_CONTENDED_ENTERED:
    case JVMPI_EVENT_MONITOR_WAIT:
    case JVMPI_EVENT_MONITOR_WAITED: {
        if (!c.can_generate_monitor_events) return JVMPI_NOT_AVAILABLE;
        static const jvmtiEvent map[] = {JVMTI_EVENT_MONITOR_CONTENDED_ENTER, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED,
                                         JVMTI_EVENT_MONITOR_WAIT, JVMTI_EVENT_MONITOR_WAITED};
        g.enabled[type].store(on);
        ok = setJvmti(map[type - JVMPI_EVENT_MONITOR_CONTENDED_ENTER], on);
        break;
    }
    case JVMPI_EVENT_DATA_DUMP_REQUEST:
        g.enabled[type].store(on);
        ok = setJvmti(JVMTI_EVENT_DATA_DUMP_REQUEST, on);
        break;
    case JVMPI_EVENT_OBJECT_MOVE: // tags never move: accepted, never delivered
    case JVMPI_EVENT_CLASS_LOAD:
    case JVMPI_EVENT_THREAD_START:
    case JVMPI_EVENT_THREAD_END:
    case JVMPI_EVENT_JVM_INIT_DONE:
    case JVMPI_EVENT_JVM_SHUT_DOWN:
    case JVMPI_EVENT_HEAP_DUMP:
    case JVMPI_EVENT_MONITOR_DUMP:
        // There is no JVMTI mode to change for these. The thread, class and life-cycle callbacks
        // have been on since loading, and the dumps are made by requestEvent.
        g.enabled[type].store(on);
        break;
    default:
        return JVMPI_NOT_AVAILABLE;
    }
    return ok ? JVMPI_SUCCESS : JVMPI_FAIL;
}

// Produces an event at the profiler's request. This does not depend on the event being enabled: no
// flag is tested here.
jint requestEvent(jint type, void *arg) {
    if (phase() != Phase::Live) return JVMPI_NOT_AVAILABLE;
    JniGuard guard;
    JNIEnv *jni = guard.env();
    if (!jni) return JVMPI_FAIL;
    // The meaning of arg depends on the type: an object id for class, allocation and thread
    // requests, a pointer to a struct for a heap dump. The id is used only in the first three
    // cases.
    uint32_t id = KO_JVMPI_ID32(arg);
    switch (type) {
    case JVMPI_EVENT_CLASS_LOAD: {
        // The caller may be native code that does not return to Java for a long time. The frame
        // releases all local references made below in one step.
        if (jni->PushLocalFrame(16) != JNI_OK) return JVMPI_FAIL;
        ClassInfo *ci = classByTag(id);
        jclass klass = ci ? classRef(jni, ci) : nullptr;
        if (!ci) { // an id handed out as a plain object that is in fact a class
            jobject o = objectById(jni, id);
            jclass cc = o ? jni->FindClass("java/lang/Class") : nullptr;
            // The test comes before the cast, because a plain object must not be treated as a
            // class. classFor then registers the class under the tag it already has, so the event
            // carries the id that was asked for.
            if (cc && jni->IsInstanceOf(o, cc)) {
                klass = static_cast<jclass>(o);
                ci = classFor(jni, klass);
            }
        }
        jint rc = JVMPI_FAIL;
        // Fails for an unknown id, for an object that is no class and for a class that has already
        // been collected.
        if (ci && klass) {
            deliverClassLoad(jni, ci, klass, true);
            rc = JVMPI_SUCCESS;
        }
        jni->PopLocalFrame(nullptr);
        return rc;
    }
    case JVMPI_EVENT_OBJECT_ALLOC: {
        if (jni->PushLocalFrame(16) != JNI_OK) return JVMPI_FAIL;
        jint rc = requestObjectAlloc(jni, id);
        jni->PopLocalFrame(nullptr);
        return rc;
    }
    case JVMPI_EVENT_THREAD_START: {
        ThreadInfo *ti = threadByTag(id);
        if (!ti) return JVMPI_FAIL;
        deliverThreadStart(jni, ti, true);
        return JVMPI_SUCCESS;
    }
    case JVMPI_EVENT_HEAP_DUMP: {
        // Without an argument the dump is made at level 1.
        jint level = arg ? static_cast<JVMPI_HeapDumpArg *>(arg)->heap_dump_level : JVMPI_DUMP_LEVEL_1;
        return requestHeapDump(jni, level);
    }
    case JVMPI_EVENT_MONITOR_DUMP:
        return requestMonitorDump(jni);
    default:
        return JVMPI_NOT_AVAILABLE;
    }
}

// Fills the general part of the JVMPI table; the thread, monitor, instrumentation and sampling
// functions are added by their own fill calls. NotifyEvent is not set here, and deliver stays
// silent until it is.
void fillCoreFunctions(JVMPI_Interface &t) {
    t.EnableEvent = enableEvent;
    t.DisableEvent = disableEvent;
    t.RequestEvent = requestEventFn;
    t.GetCallTrace = callTrace;
    t.ProfilerExit = profilerExit;
    t.DisableGC = disableGc;
    t.EnableGC = enableGc;
    t.RunGC = runGc;
    t.GetMethodClass = methodClass;
    t.jobjectID2jobject = idToObject;
    t.jobject2jobjectID = objectToId;
}

} // namespace kojvmpi

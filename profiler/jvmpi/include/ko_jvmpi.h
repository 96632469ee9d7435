/* ko_jvmpi.h: the profiler's view of the virtual machine, a JVMPI-shaped
 * interface of this system's own (event types and records, the function
 * table, heap and monitor dump layouts) plus the entry of the JVMTI layer.
 *
 * Two implementations exist: the JVMTI layer (libkojvmpi_jvmti.a, for real
 * JVMs) and the scripted VM used by tests (libkojvmpi_scripted.a).
 *
 * Ids. Every object, class, method and thread-object id handed out fits in
 * 32 bits and is unique among all ids of the run (objects and classes are
 * JVMTI tags, methods get a compact id of their own; one counter serves all
 * and starts at KO_JVMPI_FIRST_ID, so no id collides with the primitive
 * array type codes 4..11). Ids travel as pointer-sized values (jobjectID,
 * jmethodID) but only the low 32 bits are ever set; write them to 4-byte
 * fields with KO_JVMPI_ID32(). A method id is NOT a JNI method id: never pass
 * it to JNI. Threads are named by their JNIEnv pointer (env_id) in events and
 * calls, and by their thread object's id inside heap and monitor dumps.
 */
#ifndef KO_JVMPI_H
#define KO_JVMPI_H

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version that GetEnv of the JavaVM handed to the start-up answers with the
 * function table. */
#define JVMPI_VERSION_1 ((jint)0x10000001)

/* Opaque ids: the pointer value is the 32-bit id. */
typedef struct _jobjectID *jobjectID;
typedef struct _JVMPI_RawMonitor *JVMPI_RawMonitor;

#define KO_JVMPI_FIRST_ID 16u
#define KO_JVMPI_ID32(id) ((uint32_t)(uintptr_t)(id))
#define KO_JVMPI_OBJ(id32) ((jobjectID)(uintptr_t)(uint32_t)(id32))
#define KO_JVMPI_MID(id32) ((jmethodID)(uintptr_t)(uint32_t)(id32))

/* ------------------------------------------------------------ results */
#define JVMPI_SUCCESS ((jint)0)
#define JVMPI_NOT_AVAILABLE ((jint)1)
#define JVMPI_FAIL ((jint)-1)

/* ---------------------------------------------------------- event types
 * All fit in 0..JVMPI_MAX_EVENT_TYPE_VAL, the index range of a 61-entry
 * handler table. */
#define JVMPI_EVENT_METHOD_ENTRY ((jint)1)
#define JVMPI_EVENT_METHOD_ENTRY2 ((jint)2)
#define JVMPI_EVENT_METHOD_EXIT ((jint)3)
#define JVMPI_EVENT_OBJECT_ALLOC ((jint)4)
#define JVMPI_EVENT_OBJECT_FREE ((jint)5)
#define JVMPI_EVENT_OBJECT_MOVE ((jint)6)
#define JVMPI_EVENT_CLASS_LOAD ((jint)7)
#define JVMPI_EVENT_CLASS_UNLOAD ((jint)8)
#define JVMPI_EVENT_CLASS_LOAD_HOOK ((jint)9)
#define JVMPI_EVENT_THREAD_START ((jint)10)
#define JVMPI_EVENT_THREAD_END ((jint)11)
#define JVMPI_EVENT_JVM_INIT_DONE ((jint)12)
#define JVMPI_EVENT_JVM_SHUT_DOWN ((jint)13)
#define JVMPI_EVENT_GC_START ((jint)14)
#define JVMPI_EVENT_GC_FINISH ((jint)15)
#define JVMPI_EVENT_HEAP_DUMP ((jint)16)
#define JVMPI_EVENT_MONITOR_CONTENDED_ENTER ((jint)17)
#define JVMPI_EVENT_MONITOR_CONTENDED_ENTERED ((jint)18)
#define JVMPI_EVENT_MONITOR_WAIT ((jint)19)
#define JVMPI_EVENT_MONITOR_WAITED ((jint)20)
#define JVMPI_EVENT_MONITOR_DUMP ((jint)21)
#define JVMPI_EVENT_DATA_DUMP_REQUEST ((jint)22)
#define JVMPI_MAX_EVENT_TYPE_VAL ((jint)60)

/* Set in event_type when the event answers RequestEvent (delivered
 * synchronously, on the requesting thread, before RequestEvent returns). */
#define JVMPI_REQUESTED_EVENT ((jint)0x10000000)

/* ------------------------------------------------- object kinds (is_array)
 * The primitive codes are the array type codes of the class-file format. */
#define JVMPI_NORMAL_OBJECT ((jint)0)
#define JVMPI_CLASS ((jint)2) /* array of objects */
#define JVMPI_BOOLEAN ((jint)4)
#define JVMPI_CHAR ((jint)5)
#define JVMPI_FLOAT ((jint)6)
#define JVMPI_DOUBLE ((jint)7)
#define JVMPI_BYTE ((jint)8)
#define JVMPI_SHORT ((jint)9)
#define JVMPI_INT ((jint)10)
#define JVMPI_LONG ((jint)11)

/* ------------------------------------------------------------- records */
typedef struct {
    const char *method_name;
    const char *method_signature;
    jint start_lineno; /* -1 when the method has no line numbers */
    jint end_lineno;
    jmethodID method_id;
} JVMPI_Method;

typedef struct {
    const char *field_name;
    const char *field_signature;
    jint field_id; /* index of the field within its declaring class */
} JVMPI_Field;

typedef struct {
    jint lineno; /* -1 when unknown */
    jmethodID method_id;
} JVMPI_CallFrame;

typedef struct {
    JNIEnv *env_id;
    jint num_frames;
    JVMPI_CallFrame *frames; /* innermost first */
} JVMPI_CallTrace;

/* Argument of RequestEvent(JVMPI_EVENT_HEAP_DUMP, ...); null means level 1. */
typedef struct {
    jint heap_dump_level;
} JVMPI_HeapDumpArg;

#define JVMPI_DUMP_LEVEL_0 ((jint)0)
#define JVMPI_DUMP_LEVEL_1 ((jint)1)

/* One event. Pointers inside are valid only during the notification. */
typedef struct {
    jint event_type;
    JNIEnv *env_id; /* thread the event happened on; null for collector
                       and object-free events */
    union {
        struct { jmethodID method_id; jobjectID obj_id; } method; /* obj_id: ENTRY2 receiver, 0 for static methods */
        struct { jint arena_id; jobjectID class_id; jint is_array; jint size; jobjectID obj_id; } obj_alloc;
        struct { jobjectID obj_id; } obj_free;
        struct { jint arena_id; jobjectID obj_id; jint new_arena_id; jobjectID new_obj_id; } obj_move;
        struct {
            const char *class_name; /* "java/lang/String", arrays as "[I" */
            const char *source_name; /* "" when unknown */
            jint num_interfaces;
            jint num_methods;
            JVMPI_Method *methods;
            jint num_static_fields;
            JVMPI_Field *statics;
            jint num_instance_fields;
            JVMPI_Field *instances; /* in the order of the heap dump's values */
            jobjectID class_id;
        } class_load;
        struct { jobjectID class_id; } class_unload;
        struct {
            const unsigned char *class_data;
            jint class_data_len;
            unsigned char *new_class_data; /* set by the handler, from malloc_f */
            jint new_class_data_len;
            void *(*malloc_f)(unsigned int);
            const char *class_name; /* internal form ("a/b/C"); null when the VM gave none */
        } class_load_hook;
        struct {
            const char *thread_name;
            const char *group_name;
            const char *parent_name;
            jobjectID thread_id;
            JNIEnv *thread_env_id;
        } thread_start;
        struct { jlong used_objects; jlong used_object_space; jlong total_object_space; } gc_info;
        struct { jint dump_level; char *begin; char *end; jint num_traces; JVMPI_CallTrace *traces; } heap_dump;
        struct { jobjectID object; } monitor;
        struct { jobjectID object; jlong timeout; } monitor_wait;
        struct { char *begin; char *end; jint num_traces; JVMPI_CallTrace *traces; jint *threads_status; } monitor_dump;
    } u;
} JVMPI_Event;

/* Thread status of GetThreadStatus. */
#define JVMPI_THREAD_RUNNABLE ((jint)1)
#define JVMPI_THREAD_MONITOR_WAIT ((jint)2)
#define JVMPI_THREAD_CONDVAR_WAIT ((jint)3)
#define JVMPI_THREAD_SUSPENDED ((jint)0x8000)
#define JVMPI_THREAD_INTERRUPTED ((jint)0x4000)

/* Thread priorities of CreateSystemThread. */
#define JVMPI_MINIMUM_PRIORITY ((jint)1)
#define JVMPI_NORMAL_PRIORITY ((jint)5)
#define JVMPI_MAXIMUM_PRIORITY ((jint)10)

/* ------------------------------------------------------ heap dump layout
 * Level 0: a sequence of 5-byte entries: u1 kind (JVMPI_NORMAL_OBJECT,
 * JVMPI_CLASS or a primitive code), 4-byte object id.
 * Level 1: a sequence of records, each a u1 type and the fields below. Ids
 * are 4 bytes in host order; u2/u4 counts are big-endian.
 *   0xFF UNKNOWN          id
 *   0x01 JNI_GLOBAL       id, u4 global reference (0 here)
 *   0x02 JNI_LOCAL        id, thread, u4 frame depth
 *   0x03 JAVA_FRAME       id, thread, u4 frame depth
 *   0x04 NATIVE_STACK     id, thread
 *   0x05 STICKY_CLASS     class id
 *   0x06 THREAD_BLOCK     id, thread
 *   0x07 MONITOR_USED     id
 *   0x20 CLASS_DUMP       class, super, loader, signers, protection domain,
 *                         name (0), reserved (0), u4 instance size, one id per
 *                         interface, u2 constant pool count, per entry
 *                         u2 index, u1 type and its value (here only the
 *                         resolved entries that are heap objects: type
 *                         JVMPI_CLASS for a class, JVMPI_NORMAL_OBJECT for
 *                         a string, then the id), one id per static field
 *                         whose signature starts with 'L' or '['
 *                         (class-load order)
 *   0x21 INSTANCE_DUMP    id, class id, u4 byte count, the reference-typed
 *                         instance fields of the class then of each
 *                         superclass, class-load order, 4 bytes each
 *   0x22 OBJ_ARRAY_DUMP   id, u4 element count, element class id, elements
 *   0x23 PRIM_ARRAY_DUMP  id, u4 element count, u1 element type
 * "thread" is the thread object's id. */
#define JVMPI_GC_ROOT_UNKNOWN 0xff
#define JVMPI_GC_ROOT_JNI_GLOBAL 0x01
#define JVMPI_GC_ROOT_JNI_LOCAL 0x02
#define JVMPI_GC_ROOT_JAVA_FRAME 0x03
#define JVMPI_GC_ROOT_NATIVE_STACK 0x04
#define JVMPI_GC_ROOT_STICKY_CLASS 0x05
#define JVMPI_GC_ROOT_THREAD_BLOCK 0x06
#define JVMPI_GC_ROOT_MONITOR_USED 0x07
#define JVMPI_GC_CLASS_DUMP 0x20
#define JVMPI_GC_INSTANCE_DUMP 0x21
#define JVMPI_GC_OBJ_ARRAY_DUMP 0x22
#define JVMPI_GC_PRIM_ARRAY_DUMP 0x23

/* Monitor dump layout: records, each a u1 type:
 *   1 JAVA_MONITOR  object id, owner thread (0 none), u4 entry count,
 *                   u4 n + n threads waiting to enter,
 *                   u4 m + m threads waiting for notification
 *   2 RAW_MONITOR   name, monitor id, owner, u4 entry count, the same lists
 * Ids and threads are 4 bytes in host order, counts big-endian. */
#define JVMPI_MONITOR_JAVA 0x01
#define JVMPI_MONITOR_RAW 0x02

/* -------------------------------------------------------- function table
 * All functions may be called from any thread attached to the VM; calls
 * that need JNI attach a non-attached caller for their duration. A handler
 * of GC_START, GC_FINISH, OBJECT_FREE or CLASS_UNLOAD runs while the VM
 * restricts what may be called: it must not call into the VM at all (no
 * JNI, no function of this table except the raw monitors). */
typedef struct JVMPI_Interface {
    jint version; /* JVMPI_VERSION_1 */

    /* Set by the profiler: receives every enabled or requested event. */
    void (*NotifyEvent)(JVMPI_Event *event);

    /* Enable or disable delivery of an event type; JVMPI_NOT_AVAILABLE for a
     * type this VM cannot deliver. arg is unused. Over JVMTI, METHOD_ENTRY2
     * costs a VM operation per instance-method entry (see README.md). */
    jint (*EnableEvent)(jint event_type, void *arg);
    jint (*DisableEvent)(jint event_type, void *arg);
    /* Deliver one event now, on the calling thread, with
     * JVMPI_REQUESTED_EVENT set: CLASS_LOAD (arg = class id), OBJECT_ALLOC
     * (arg = object id), THREAD_START (arg = thread object id), HEAP_DUMP
     * (arg = JVMPI_HeapDumpArg*, forces a collection first), MONITOR_DUMP. */
    jint (*RequestEvent)(jint event_type, void *arg);

    /* Fills trace->frames (room for depth frames) with the call stack of
     * trace->env_id, innermost first; num_frames 0 when none is known. */
    void (*GetCallTrace)(JVMPI_CallTrace *trace, jint depth);
    /* Makes the VM exit with the code (shutdown events are delivered when
     * the VM is running). Does not return. */
    void (*ProfilerExit)(jint code);

    JVMPI_RawMonitor (*RawMonitorCreate)(const char *name);
    void (*RawMonitorEnter)(JVMPI_RawMonitor monitor);
    void (*RawMonitorExit)(JVMPI_RawMonitor monitor);
    void (*RawMonitorWait)(JVMPI_RawMonitor monitor, jlong millis);
    void (*RawMonitorNotifyAll)(JVMPI_RawMonitor monitor);
    void (*RawMonitorDestroy)(JVMPI_RawMonitor monitor);

    /* CPU time of the calling thread in nanoseconds. */
    jlong (*GetCurrentThreadCpuTime)(void);
    void (*SuspendThread)(JNIEnv *env);
    void (*ResumeThread)(JNIEnv *env);
    /* JVMPI_THREAD_* plus the SUSPENDED and INTERRUPTED bits; -1 unknown. */
    jint (*GetThreadStatus)(JNIEnv *env);
    /* Starts a daemon VM thread named name that runs f(arg). */
    jint (*CreateSystemThread)(const char *name, jint priority, void (*f)(void *), void *arg);

    /* One pointer-sized slot per thread for the profiler. */
    void (*SetThreadLocalStorage)(JNIEnv *env, void *ptr);
    void *(*GetThreadLocalStorage)(JNIEnv *env);

    /* The collector cannot be disabled on every VM; where not, these count
     * nesting only (object ids never change, so nothing depends on it). */
    void (*DisableGC)(void);
    void (*EnableGC)(void);
    void (*RunGC)(void);

    jobjectID (*GetThreadObject)(JNIEnv *env);
    /* Thread (env) whose thread object has this id; null when not known. */
    JNIEnv *(*GetThreadEnv)(jobjectID thread);
    /* Class id of the class declaring the method; 0 when unknown. */
    jobjectID (*GetMethodClass)(jmethodID method);
    /* Local reference to the object (null when it is gone) and back. */
    jobject (*jobjectID2jobject)(jobjectID id);
    jobjectID (*jobject2jobjectID)(jobject object);

    /* Method entry and exit by bytecode instrumentation (README.md). With a
     * verdict installed, METHOD_ENTRY, METHOD_ENTRY2 and METHOD_EXIT come
     * from hooks compiled into the methods the verdict includes (class name
     * in internal form, method name, signature); other methods send none.
     * Call during start-up. JVMPI_SUCCESS when instrumentation serves the
     * method events; JVMPI_NOT_AVAILABLE when it is off (KO_JVMPI_INSTRUMENT=off
     * in the environment, or a VM that cannot retransform), and the method
     * events then come from the VM as without a verdict. Null where the VM
     * side has no instrumentation. */
    jint (*SetInstrumentation)(jint (*verdict)(const char *class_name, const char *method_name,
                                               const char *method_signature));
    /* Asks the verdict again for every loaded class and re-instruments those
     * whose verdict changed; effective for each method's next call. */
    void (*Reinstrument)(void);
    /* With instrumentation serving the method events, GetCallTrace lists
     * the VM's real stack (every Java frame, the hooks left out), so that
     * callers of excluded classes can be found there. IsInstrumented tells
     * whether a method's events come from instrumented code (1) or not (0).
     * WatchFrame, for the calling thread's frame at the depth GetCallTrace
     * gives it, delivers METHOD_EXIT with the frame's method when the frame
     * returns or unwinds, and stores its receiver's id (0 for static
     * methods, or when METHOD_ENTRY2 is off) in *receiver when not null;
     * JVMPI_NOT_AVAILABLE for a native frame or another thread. Null where
     * the VM side has no instrumentation. */
    jint (*IsInstrumented)(jmethodID method);
    jint (*WatchFrame)(JNIEnv *env_id, jint depth, jobjectID *receiver);

    /* Call traces of several threads taken together in one call (instead
     * of a suspension and a walk per thread), for samplers: traces[i].env_id
     * names a thread and traces[i].frames has room for depth frames;
     * num_frames is set for each (0 for a thread that has ended, has no
     * Java frames, or gave no trace this time). Frames innermost first, with
     * lineno -1 (lines are not looked up). Null where the VM side cannot. */
    void (*GetCallTraces)(JVMPI_CallTrace *traces, jint count, jint depth);
    /* As GetCallTraces, for a sampler calling it once per period; weights[i]
     * (0 when no trace) tells how many periods traces[i] stands for: a
     * thread that got no processor while it was asked answers at a later
     * call, from where it stood all that time. Null where every call gives
     * each thread's trace of the moment. */
    void (*GetWeightedCallTraces)(JVMPI_CallTrace *traces, jint *weights, jint count, jint depth);
} JVMPI_Interface;

/* Start-up routine of an agent built on a layer: called once with a JavaVM
 * whose GetEnv(JVMPI_VERSION_1) yields the layer's table; its result is the
 * agent's load result (non-zero refuses the VM's start). */
typedef jint (*KoJvmpiStartup)(JavaVM *vm, char *options, void *reserved);

/* JVMTI layer: builds the table over the VM's JVMTI and runs startup with
 * the same options and reserved pointer; returns its result, or -1 (with a
 * message on standard error) when the layer cannot be built. Called from
 * the agent's Agent_OnLoad only (see vm_entry.cpp). */
jint ko_jvmpiJvmtiLoad(JavaVM *vm, char *options, void *reserved, KoJvmpiStartup startup);

/* Releases what the layer holds when the agent is unloaded. */
void ko_jvmpiJvmtiUnload(void);

#ifdef __cplusplus
}
#endif

#endif /* KO_JVMPI_H */

// ko_jvmpi_scripted.h: a scripted VM behind the JVMPI-shaped table, for
// tests that drive a profiler deterministically without a JVM: the test
// defines threads, classes, methods and objects, delivers events on chosen
// threads in a chosen order, and sets the answers of call traces and heap
// and monitor dumps; every table call the profiler makes is recorded.
//
// One ScriptedVm may exist at a time (the table has no context pointer).
// The state is guarded by a lock; events are delivered on the calling
// thread without the lock held, so handlers may call back into the table.
// JNIEnv pointers are distinct fake environments: any JNI call through them
// prints "scripted VM: JNI is not available" and aborts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ko_jvmpi.h"

namespace kojvmpi {

struct ScriptedMethod {
    std::string name, signature;
    jint startLine = -1, endLine = -1;
};

struct ScriptedField {
    std::string name, signature;
};

// A class: static fields get field ids 0..n-1, instance fields follow.
struct ScriptedClass {
    std::string name; // "pkg/Name" or "[I"
    std::string source;
    jint interfaces = 0;
    std::vector<ScriptedMethod> methods;
    std::vector<ScriptedField> statics, instances;
};

// One call the profiler made into the table.
struct ScriptedCall {
    std::string function; // e.g. "RequestEvent", "SuspendThread", "DisableGC"
    intptr_t a = 0, b = 0;
};

class ScriptedVm {
public:
    ScriptedVm();
    ~ScriptedVm(); // joins the system threads the profiler created
    ScriptedVm(const ScriptedVm &) = delete;
    ScriptedVm &operator=(const ScriptedVm &) = delete;

    JVMPI_Interface *table();
    // A JavaVM whose GetEnv(JVMPI_VERSION_1) answers table(); every other
    // version answers JNI_EVERSION, and its other functions fail.
    JavaVM *javaVm();
    // Runs an agent's start-up routine with javaVm() and the options.
    jint load(KoJvmpiStartup startup, const char *options);

    // ---- the world
    JNIEnv *addThread(const std::string &name, const std::string &group = "main",
                      const std::string &parent = "system");
    uint32_t threadId(JNIEnv *env) const;
    uint32_t addClass(const ScriptedClass &spec);
    // Method id by name (and signature when several share the name); 0 if none.
    uint32_t methodId(uint32_t classId, const std::string &name, const std::string &signature = "") const;
    uint32_t addObject(uint32_t classId, jint size, jint isArray = JVMPI_NORMAL_OBJECT);
    // Forgets an object, as after a collection; requests for it then fail.
    void removeObject(uint32_t id);

    // ---- events: delivered when the profiler enabled the type; true if delivered
    bool initDone(JNIEnv *env);
    bool shutDown(JNIEnv *env);
    bool threadStart(JNIEnv *env);
    bool threadEnd(JNIEnv *env);
    bool classLoad(JNIEnv *env, uint32_t classId);
    bool classUnload(uint32_t classId);
    bool methodEntry(JNIEnv *env, uint32_t methodId);
    bool methodEntry2(JNIEnv *env, uint32_t methodId, uint32_t receiver);
    bool methodExit(JNIEnv *env, uint32_t methodId);
    bool objectAlloc(JNIEnv *env, uint32_t objectId);
    bool objectFree(uint32_t objectId);
    bool objectMove(uint32_t oldId, uint32_t newId);
    bool gcStart();
    bool gcFinish(jlong usedObjects, jlong usedSpace, jlong totalSpace);
    bool monitorContendedEnter(JNIEnv *env, uint32_t object);
    bool monitorContendedEntered(JNIEnv *env, uint32_t object);
    bool monitorWait(JNIEnv *env, uint32_t object, jlong timeout);
    bool monitorWaited(JNIEnv *env, uint32_t object, jlong timeout);
    bool dataDumpRequest();
    // Any event, enabled or not (the caller fills it in).
    void deliver(JVMPI_Event &event);

    // ---- answers
    void setCallTrace(JNIEnv *env, const std::vector<JVMPI_CallFrame> &framesInnermostFirst);
    void setHeapDump(jint level, const std::string &bytes);
    // Called on the requesting thread, without the lock, each time a heap
    // dump is requested, before the dump is delivered (empty: none).
    void onHeapDumpRequest(std::function<void(jint level)> hook);
    void setMonitorDump(const std::string &bytes);
    void setThreadStatus(JNIEnv *env, jint status);
    void setThreadCpuTime(jlong nanos);

    // ---- observations
    bool isEnabled(jint type) const;
    std::vector<ScriptedCall> calls() const;
    size_t countCalls(const std::string &function) const;
    void clearCalls();
    int gcDisabledDepth() const;
    bool suspended(JNIEnv *env) const;
    // Exit code of the last ProfilerExit (which returns here), or -1.
    jint exitCode() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// Builds heap dumps in the layout of ko_jvmpi.h (ids host order, counts
// big-endian).
class HeapDumpBuilder {
public:
    // Level 0
    HeapDumpBuilder &object(jint kind, uint32_t id);
    // Level 1
    HeapDumpBuilder &rootUnknown(uint32_t id);
    HeapDumpBuilder &rootJniGlobal(uint32_t id, uint32_t ref);
    HeapDumpBuilder &rootJniLocal(uint32_t id, uint32_t thread, uint32_t depth);
    HeapDumpBuilder &rootJavaFrame(uint32_t id, uint32_t thread, uint32_t depth);
    HeapDumpBuilder &rootNativeStack(uint32_t id, uint32_t thread);
    HeapDumpBuilder &rootStickyClass(uint32_t classId);
    HeapDumpBuilder &rootThreadBlock(uint32_t id, uint32_t thread);
    HeapDumpBuilder &rootMonitorUsed(uint32_t id);
    // Constant pool entries: (index, type, value bytes).
    struct PoolEntry {
        uint16_t index;
        char type;
        std::string value;
    };
    HeapDumpBuilder &classDump(uint32_t classId, uint32_t super, const std::vector<uint32_t> &interfaces,
                               const std::vector<uint32_t> &refStatics, uint32_t instanceSize = 0,
                               const std::vector<PoolEntry> &pool = {});
    HeapDumpBuilder &instanceDump(uint32_t id, uint32_t classId, const std::vector<uint32_t> &refFields);
    HeapDumpBuilder &objArrayDump(uint32_t id, uint32_t elementClass, const std::vector<uint32_t> &elements);
    HeapDumpBuilder &primArrayDump(uint32_t id, uint32_t count, jint type);
    HeapDumpBuilder &raw(const std::string &bytes);
    const std::string &bytes() const { return b_; }

private:
    void id(uint32_t v);
    void u4(uint32_t v);
    void u2(uint16_t v);
    void u1(uint8_t v);
    std::string b_;
};

// Builds monitor dumps in the layout of ko_jvmpi.h.
class MonitorDumpBuilder {
public:
    MonitorDumpBuilder &javaMonitor(uint32_t object, uint32_t owner, uint32_t entryCount,
                                    const std::vector<uint32_t> &waiters = {},
                                    const std::vector<uint32_t> &notifyWaiters = {});
    MonitorDumpBuilder &rawMonitor(uint32_t name, uint32_t id, uint32_t owner, uint32_t entryCount,
                                   const std::vector<uint32_t> &waiters = {},
                                   const std::vector<uint32_t> &notifyWaiters = {});
    const std::string &bytes() const { return b_; }

private:
    void list(const std::vector<uint32_t> &ids);
    std::string b_;
};

} // namespace kojvmpi

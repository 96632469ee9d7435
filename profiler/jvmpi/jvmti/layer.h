// Internal state and helpers of the JVMTI layer behind the JVMPI-shaped table.
#pragma once

#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "id_map.h"
#include "ko_jvmpi.h"

namespace kojvmpi {

// Phases of the VM as the layer sees them.
enum class Phase : int { OnLoad = 0, Start = 1, Live = 2, Dead = 3 };

struct MethodInfo {
    jmethodID jmid = nullptr;
    uint32_t id = 0;
    uint32_t classTag = 0;
    bool isStatic = false;
    std::once_flag detailsOnce; // name, signature and line table
    std::string name, signature;
    jint startLine = -1, endLine = -1;
    std::vector<jvmtiLineNumberEntry> lines;
};

struct FieldInfo {
    std::string name, signature;
    jint fieldId = 0;  // index in the class's own field list
    bool isStatic = false;
    bool isRef = false; // signature starts with 'L' or '['
};

struct ClassInfo {
    uint32_t tag = 0;
    jweak ref = nullptr;      // weak global reference to the class
    jint kind = JVMPI_NORMAL_OBJECT; // or JVMPI_CLASS / primitive code for arrays, -1 primitive type
    uint32_t elementTag = 0;  // element class of an array of objects
    std::string name;         // "java/lang/String", "[I"
    std::atomic<bool> announced{false};
    std::atomic<bool> dead{false};
    std::atomic<jint> instanceSize{0};

    // Filled once by ensureFields (needs a live class).
    std::mutex fieldsLock;
    bool fieldsReady = false;
    bool isInterface = false;
    uint32_t superTag = 0;
    std::vector<FieldInfo> fields; // the class's own fields, JVMTI order
    std::vector<int> refStatics;   // indices into fields
    std::vector<int> refInstances; // indices into fields
    jint numInterfaces = 0;
    std::vector<uint32_t> interfaceTags;

    // Heap-dump layout, filled once by layoutFor (layer_heapdump.cpp):
    // JVMTI field index -> value slot, -1 for fields without a value.
    bool layoutReady = false;
    std::vector<int> instanceSlotByIndex, staticSlotByIndex;
    size_t instanceSlots = 0; // reference-typed instance fields incl. superclasses
};

struct ThreadInfo {
    JNIEnv *env = nullptr;
    jthread ref = nullptr; // global reference
    uint32_t tag = 0;
    std::atomic<void *> storage{nullptr};
    bool announced = false;
    bool ended = false;
    jlong waitTimeout = 0;
    // Kernel thread id, recorded on the thread itself (0 unknown or ended),
    // and the sampler slot whose signal the thread has not answered yet
    // (layer_async_traces.cpp; -1 none).
    std::atomic<int> tid{0};
    std::atomic<int> asyncSlot{-1};
};

struct Layer {
    JavaVM *realVm = nullptr;
    jvmtiEnv *jvmti = nullptr;
    jvmtiCapabilities caps{};
    JVMPI_Interface table{};
    std::atomic<bool> enabled[JVMPI_MAX_EVENT_TYPE_VAL + 1]{};
    std::atomic<uint32_t> nextId{KO_JVMPI_FIRST_ID};
    std::atomic<int> phase{0};
    std::atomic<bool> shutDownDelivered{false};
    std::atomic<int64_t> liveTagged{0};
    std::atomic<int> gcDisabled{0};
    std::atomic<bool> idsExhausted{false};
    // JVMTI callbacks that arrived for a JVMPI event switched off: a few
    // race with a disable, many mean the VM still posts what nobody wants.
    // Printed at VM death when KO_JVMPI_STATS is set.
    std::atomic<uint64_t> strayCallbacks{0};
};

extern Layer g;

// ---- basics (layer_core.cpp)
// Prints "kojvmpi: <what> failed: <error name>" on stderr when err is not
// JVMTI_ERROR_NONE; returns err == JVMTI_ERROR_NONE.
bool check(jvmtiError err, const char *what);
// As check, but the errors listed are expected answers: false without a message.
bool check(jvmtiError err, const char *what, std::initializer_list<jvmtiError> expected);
// Next unique 32-bit id; 0 when the id space is exhausted (warns once).
uint32_t newId();
inline Phase phase() { return static_cast<Phase>(g.phase.load(std::memory_order_acquire)); }
inline bool isEnabled(jint type) { return g.enabled[type].load(std::memory_order_relaxed); }
// Counts a callback that found its event switched off.
inline void stray() { g.strayCallbacks.fetch_add(1, std::memory_order_relaxed); }
// Hands the event to the profiler's notification function.
void deliver(JVMPI_Event &event);
// The calling thread's JNIEnv, or null when it is not attached.
JNIEnv *currentJni();
// Attaches the calling thread for the guard's life when it is not attached
// (in the live phase). A quiet guard attaches it as one of the layer's own
// threads: its start, its end and what the attachment allocates are no
// events, so a caller that is not a Java thread shows up nowhere.
class JniGuard {
public:
    explicit JniGuard(bool quiet = false);
    ~JniGuard();
    JNIEnv *env() const { return env_; }
    JniGuard(const JniGuard &) = delete;
    JniGuard &operator=(const JniGuard &) = delete;
private:
    JNIEnv *env_ = nullptr;
    bool attached_ = false;
    bool wasLayerThread_ = false;
};
void freeJvmti(void *p);

// True on threads the layer runs for itself: no events come from them.
extern thread_local bool t_layerThread __attribute__((tls_model("initial-exec")));

// The objects of one scope: a few inline, more on the heap. Most events
// hand out one or two (a receiver, a thread), and a heap vector would make
// every such event allocate and free.
class ScopeObjects {
public:
    using Entry = std::pair<uint32_t, jobject>;
    void emplace_back(uint32_t id, jobject object) {
        if (heap_.empty() && size_ < kInline) {
            inline_[size_++] = Entry(id, object);
            return;
        }
        if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
        heap_.emplace_back(id, object);
    }
    const Entry *begin() const { return heap_.empty() ? inline_ : heap_.data(); }
    const Entry *end() const { return heap_.empty() ? inline_ + size_ : heap_.data() + heap_.size(); }

private:
    static constexpr size_t kInline = 4;
    Entry inline_[kInline];
    size_t size_ = 0;
    std::vector<Entry> heap_;
};

// Objects (with their ids) that the current callback handed out; requests
// made from inside the callback resolve them without scanning the heap.
struct EventScope {
    explicit EventScope(JNIEnv *jni);
    ~EventScope();
    EventScope(const EventScope &) = delete;
    EventScope &operator=(const EventScope &) = delete;
    JNIEnv *jni;
    EventScope *prev;
    ScopeObjects objects;
};
EventScope *currentScope();

// ---- classes and methods (layer_classes.cpp)
// Class record for a live class, registering (and tagging) it when new.
ClassInfo *classFor(JNIEnv *jni, jclass klass);
ClassInfo *classByTag(uint32_t tag);
// Local reference to the class of a record (null when unloaded).
jclass classRef(JNIEnv *jni, const ClassInfo *ci);
// Reads fields, interfaces and superclass once.
void ensureFields(JNIEnv *jni, ClassInfo *ci, jclass klass);
MethodInfo *methodFor(JNIEnv *jni, jmethodID method);
MethodInfo *methodById(uint32_t id);
void ensureMethodDetails(MethodInfo *mi);
// Builds and delivers CLASS_LOAD for the class (requested or not).
void deliverClassLoad(JNIEnv *jni, ClassInfo *ci, jclass klass, bool requested);
void registerLoadedClasses(JNIEnv *jni, bool announce);
std::vector<ClassInfo *> allClasses();
void markClassUnloaded(uint32_t tag);
jint lineFor(MethodInfo *mi, jlocation location);

// ---- objects (layer_objects.cpp)
// Id of the object, tagging it when untagged; registers it in the scope.
uint32_t objectId(JNIEnv *jni, jobject object);
// Tags an untagged heap object from a heap callback (no JNI allowed).
uint32_t tagFromHeap(jlong *tagPtr);
void deliverObjectAlloc(JNIEnv *jni, jobject object, jclass klass, jlong size, bool requested);
// OBJECT_ALLOC (unrequested) for an object not tagged yet, with its actual
// class and size; nothing for one already known.
void deliverNewObject(JNIEnv *jni, jobject object);
jint requestObjectAlloc(JNIEnv *jni, uint32_t id);
jobject objectById(JNIEnv *jni, uint32_t id);

// Information about an object learned during a heap dump, so that requests
// made while the profiler handles the dump need no heap scan.
struct DumpObject {
    uint32_t classTag;
    jint size;
    jint length; // -1 for non-arrays
};
void setDumpCache(const std::unordered_map<uint32_t, DumpObject> *cache);
void deliverAllocFromDump(JNIEnv *jni, uint32_t id, const DumpObject &info, bool requested);

// ---- threads (layer_threads.cpp)
// Record of the current thread, created (and announced when THREAD_START is
// enabled) on first sight.
ThreadInfo *currentThread(JNIEnv *jni, jthread thread);
ThreadInfo *threadByEnv(JNIEnv *env);
ThreadInfo *threadByTag(uint32_t tag);
void threadStarted(JNIEnv *jni, jthread thread);
void threadEnded(JNIEnv *jni, jthread thread);
void deliverThreadStart(JNIEnv *jni, ThreadInfo *ti, bool requested);
uint32_t threadTag(JNIEnv *jni, jthread thread);
void fillThreadFunctions(JVMPI_Interface &t);
// Local reference to the thread of env (a thread the layer knows and that
// has not ended), or null.
jthread newLocalThreadRef(JNIEnv *jni, JNIEnv *env);
// Calls f(i, record, arg) for each envs[i] whose thread the layer knows and
// has not seen end, all under the thread lock: none of them ends meanwhile.
void forLiveThreads(JNIEnv *const *envs, size_t count, void (*f)(size_t i, ThreadInfo *ti, void *arg), void *arg);
// ---- samplers (layer_sampling.cpp)
void fillSamplingFunctions(JVMPI_Interface &t);

// ---- events (layer_events.cpp)
void fillEventCallbacks(jvmtiEventCallbacks &cb);
jint setEventEnabled(jint type, bool on);
jint requestEvent(jint type, void *arg);
void fillCoreFunctions(JVMPI_Interface &t);

// ---- collector (layer_gc.cpp)
void JNICALL onGcStart(jvmtiEnv *);
void JNICALL onGcFinish(jvmtiEnv *);
void startGcReporter(JNIEnv *jni);
bool isLayerThread(JNIEnv *jni, jthread thread);
void stopGcReporter();

// ---- dumps (layer_heapdump.cpp, layer_monitors.cpp)
jint requestHeapDump(JNIEnv *jni, jint level);
jint requestMonitorDump(JNIEnv *jni);
void fillMonitorFunctions(JVMPI_Interface &t);

// Big-endian and host-order writers for dump buffers.
inline void putU1(std::vector<char> &b, uint8_t v) { b.push_back(static_cast<char>(v)); }
inline void putU2(std::vector<char> &b, uint16_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
}
inline void putU4(std::vector<char> &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
inline void putId(std::vector<char> &b, uint32_t id) {
    const char *p = reinterpret_cast<const char *>(&id);
    b.insert(b.end(), p, p + 4);
}

} // namespace kojvmpi

// tables.h: the agent's identity tables. Four lock-free hash tables map the
// VM's identifiers (class, method and object ids, and the JNIEnv of a
// thread) to the agent's records for them, which also carry the agent's own
// static ids and the collation value of their creation.
//
// Concurrency. Every walk of a bucket happens between bucketEnter and
// bucketLeave; a removed entry is unlinked and freed only by the last thread
// to leave its bucket, and only when no other thread entered meanwhile, so a
// node reached inside a bucket stays readable until the walker leaves. Find,
// insert, remove, re-key and for-each take no lock and never block; find
// allocates nothing. The payload fields are written without synchronisation
// by the thread that handles the event for that entity.
//
// A node found and then used after the walk (the usual case) must not be
// freed meanwhile: the VM's event order guarantees that for objects (an
// object is not freed while a thread uses it); a thread's record, which a
// handler of another thread may find (a monitor's owner), and the record of
// a Class object, which its class points to, are freed only once every
// handler running at their removal has finished; and what the end of a
// trace removes is freed only once the handlers that may hold it are done
// (events_quiesce.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace jtracer {

// ------------------------------------------------------------------ kinds

enum TableKind : uint32_t {
    kClassTable = 0,
    kMethodTable = 1,
    kObjectTable = 2,
    kThreadTable = 3,
    kTableCount = 4
};

// Bucket counts (primes: threads are few, objects many). A lookup walks one
// chain of separately allocated links, a cache miss each, and most object
// lookups miss (every allocation and every free of an object the filters
// leave out looks first): chains must stay short with hundreds of thousands
// of live objects and tens of thousands of methods. The bucket arrays are
// allocated zero-filled and untouched, so their pages are committed only as
// buckets are used.
inline constexpr uint32_t kClassBuckets = 4999;
inline constexpr uint32_t kMethodBuckets = 65521;
inline constexpr uint32_t kObjectBuckets = 1048573;
inline constexpr uint32_t kThreadBuckets = 101;

// -------------------------------------------------------------- node flags

inline constexpr uint32_t kNodeDefined = 1u << 0;  // definition written to the current trace
inline constexpr uint32_t kNodeHidden = 1u << 1;   // unloaded class: kept, never found again
inline constexpr uint32_t kNodeDefining = 1u << 2; // a thread is writing the definition now
inline constexpr uint32_t kNodeRetained = 1u << 3; // removed while handlers may still hold it: kept, not freed

// ----------------------------------------------------------- payload flags

// Class record flags.
inline constexpr uint32_t kClassIncluded = 1u << 0;     // filter verdict
inline constexpr uint32_t kClassAlwaysDefine = 1u << 1; // primitive-array classes
// Method record flags (bit 0 verdict; the modifier bits are filled when
// method details are gathered, kMethodDetailsKnown then set).
inline constexpr uint32_t kMethodIncluded = 1u << 0;
inline constexpr uint32_t kMethodPublic = 1u << 1;
inline constexpr uint32_t kMethodProtected = 1u << 2;
inline constexpr uint32_t kMethodPrivate = 1u << 3;
inline constexpr uint32_t kMethodAbstract = 1u << 4;
inline constexpr uint32_t kMethodNative = 1u << 5;
inline constexpr uint32_t kMethodSynchronized = 1u << 6;
inline constexpr uint32_t kMethodStatic = 1u << 7;
inline constexpr uint32_t kMethodDetailsKnown = 1u << 8;
// Object record flags.
inline constexpr uint32_t kObjectIncluded = 1u << 0; // copied from its class
inline constexpr uint32_t kObjectIsArray = 1u << 16;
// Thread record flags.
inline constexpr uint32_t kThreadStarted = 1u << 0;     // thread-start event seen
inline constexpr uint32_t kThreadStackValid = 1u << 1;  // shadow stack matches the VM's
inline constexpr uint32_t kThreadAgentRequest = 1u << 2; // agent-requested collection/heap dump on this thread
inline constexpr uint32_t kThreadIgnore = 1u << 3;      // the agent itself calls Java on this thread
// Stack frame flags.
inline constexpr uint32_t kFrameEntryWritten = 1u << 0;
inline constexpr uint32_t kFrameTrigger = 1u << 1;
inline constexpr uint32_t kFrameChargeOverhead = 1u << 2;
inline constexpr uint32_t kFrameReceiverKept = 1u << 3;   // receiverId and the record bit below hold
inline constexpr uint32_t kFrameReceiverRecord = 1u << 4; // the receiver has an object record (receiverStatic)

// Sizes.
inline constexpr uint32_t kRecordBufferSize = 1024;  // each thread's record buffer
inline constexpr uint32_t kInitialStackFrames = 40;
inline constexpr uint32_t kStackGrowth = 20;

// ---------------------------------------------------------------- records

struct IdNode;

// One field of a class (static or instance).
struct FieldInfo {
    char *name;
    char *signature;
    int32_t fieldId; // the VM's id of the field within its class
};

// Strings are malloc'd, owned by the record, NUL-terminated (null = empty);
// set them with setRecordString. Every record is zero-filled when created.
struct ClassRecord {
    uint32_t flags;
    uintptr_t classId; // the VM's class id (the Class object's id); 0 for primitive-array classes
    uint32_t staticId;
    int32_t numInterfaces;
    int32_t numMethods;
    int32_t numStaticFields;
    int32_t numInstanceFields;
    IdNode *classObject; // object node of the java/lang/Class instance, when known
    IdNode *superClass;  // superclass record, linked by a heap dump's class dump
    char *name;
    char *sourceName;
    char *classLoader;    // class-load details: the loader's class name
    char *superclass;     // class-load details: the superclass name
    char *interfaceNames; // class-load details: joined by ','
    FieldInfo *staticFields;   // numStaticFields entries
    FieldInfo *instanceFields; // numInstanceFields entries
    IdNode **methods;          // numMethods method nodes (may hold nulls)
    uint64_t loadTime;         // clock ticks of the load (0 = never set)
    uint32_t collation;
};

struct MethodRecord {
    uint32_t flags;
    uint32_t staticId;
    uint32_t entryCount; // frames pushed for the method
    IdNode *classNode;
    char *exceptions; // method details: declared exceptions joined by ','
    char *name;
    char *signature;
    int32_t startLine; // -1 unknown
    int32_t endLine;   // -1 unknown
    uintptr_t methodId;
    uint32_t triggerCount;
    uint32_t collation;
};

struct ObjectRecord {
    uint32_t flags;
    IdNode *classNode; // element class for arrays; primitive-array class for primitive arrays
    uint32_t size;
    uint32_t staticId;
    uint32_t collation;
    uint8_t heapMark;   // number (mod 256) of the heap dump that marked or first met it
    uint8_t sweepState; // heap sweep: bit 0 seen, bits 1-4 miss count
};

struct ThreadRecord;

// The receiver's object may be collected while its method still runs: its
// node is then freed. So the frame keeps what its records name of it
// (kFrameReceiverKept), and `receiver` is the node only while the handler
// that pushed the frame runs (null afterwards).
struct StackFrame {
    uint32_t ticket;
    uint32_t receiverStatic; // the receiver's static id (kFrameReceiverRecord)
    IdNode *receiver;        // object node of the receiver, when known (see above)
    uintptr_t receiverId;    // the receiver's VM id at entry (kFrameReceiverKept; 0: none)
    uint64_t cpuTime;   // thread CPU time at entry, 100-ns units
    uint64_t timestamp; // clock ticks at entry (when TIMESTAMPS is on)
    IdNode *method;
    uint32_t boundaryDepth; // remaining boundary depth
    uint32_t flags;
    ThreadRecord *thread;
    uint64_t overhead; // agent overhead charged to the frame, clock ticks
};

struct ThreadRecord {
    uint32_t flags;
    uintptr_t threadObjectId; // the VM's id of the thread object
    uint32_t staticId;
    uint32_t stackCapacity;
    uint32_t depth;
    uint32_t ticketCounter;
    char *buffer; // kRecordBufferSize bytes from kotransport_allocBuffer
    char *threadName;
    char *groupName;
    char *parentName;
    void *env; // JNIEnv of the thread; null for the agent's own record
    StackFrame *frames;
    uint32_t collation;
    uintptr_t monitorWaited; // object id of the monitor last waited to enter
    uintptr_t monitorOwner;  // its owner found by a monitor dump (0 none)
    void *extension;         // one word for an extension library
    IdNode *node;            // this record's node in the thread table
    uint32_t stackEpoch;     // stop generation the owner thread last saw (events_dispatch.cpp)
    // The whole seconds of the thread's last method-record time and their
    // text with the point ("1797871829."): times within the same second
    // reuse it (records_method.cpp; only the owner thread uses it).
    int64_t timeSecondNanos;
    uint8_t timeTextLength; // 0: nothing cached
    char timeText[23];
};

// ------------------------------------------------------------ table nodes

// One link of a bucket chain: a key pointing at a node. A node has one
// current link; re-keying to another bucket gives it a new link and retires
// the old one, so node pointers held elsewhere stay valid.
struct IdLink {
    std::atomic<uintptr_t> key;
    std::atomic<uint32_t> mark; // kLinkLive, kLinkRemoved (frees node too), kLinkMoved (frees link only)
    std::atomic<IdLink *> next;
    IdLink *nextRemoved;
    IdNode *node;
};
inline constexpr uint32_t kLinkLive = 0;
inline constexpr uint32_t kLinkRemoved = 1;
inline constexpr uint32_t kLinkMoved = 2;

struct IdNode {
    std::atomic<uintptr_t> key; // the VM id (or JNIEnv) the node is found by
    std::atomic<uint32_t> flags; // kNodeDefined, kNodeHidden, kNodeDefining
    std::atomic<uint32_t> removed; // 0, or 1 once removed
    std::atomic<IdLink *> link;  // current link
    std::atomic<uint32_t> links; // links that point here; the node goes with the last
    TableKind kind;
    void *payload; // ClassRecord, MethodRecord, ObjectRecord or ThreadRecord
};

inline ClassRecord *classOf(const IdNode *n) { return n ? static_cast<ClassRecord *>(n->payload) : nullptr; }
inline MethodRecord *methodOf(const IdNode *n) { return n ? static_cast<MethodRecord *>(n->payload) : nullptr; }
inline ObjectRecord *objectOf(const IdNode *n) { return n ? static_cast<ObjectRecord *>(n->payload) : nullptr; }
inline ThreadRecord *threadOf(const IdNode *n) { return n ? static_cast<ThreadRecord *>(n->payload) : nullptr; }
// The node's current VM id (its transient id in the trace).
inline uintptr_t nodeKey(const IdNode *n) { return n ? n->key.load(std::memory_order_acquire) : 0; }

struct Bucket {
    std::atomic<int32_t> inside{0};       // threads currently inside
    std::atomic<IdLink *> head{nullptr};   // chain
    std::atomic<IdLink *> removed{nullptr}; // unlinked-later list, freed by the last leaver
};

struct IdTable {
    uint32_t bucketCount;
    std::atomic<int32_t> elementCount; // exact (atomic)
    TableKind kind;
    Bucket *buckets;
};

// ------------------------------------------------------------ operations

// Creates the four tables (idempotent) and, when first created, the
// primitive-array classes. Not thread-safe against other table calls.
void tablesCreate();
// Frees every node of every table and the tables themselves (tests and
// unload; nothing may use the tables meanwhile).
void tablesDestroy();
IdTable *table(TableKind kind);

inline uint32_t bucketIndex(const IdTable *t, uintptr_t key) {
    return static_cast<uint32_t>(key % t->bucketCount);
}
void bucketEnter(Bucket *bucket);
// Leaves; the last leaver unlinks removed entries and, when freeing is
// asked for and no thread entered meanwhile, frees them.
void bucketLeave(Bucket *bucket, TableKind kind, bool freeRemoved = true);

// The live node for key, or null (hidden and removed nodes are skipped).
// Enters and leaves the bucket; no lock, no allocation. Class and method
// finds are first answered from a cache of earlier finds, with loads only;
// removed class and method nodes stay allocated until the tables have been
// emptied once more, so a find racing a removal never reads freed memory.
IdNode *tableFind(TableKind kind, uintptr_t key);
// Inserts a node for key holding payload (ownership passes to the table)
// and returns it. Does not look for an existing node first.
IdNode *tableInsert(TableKind kind, uintptr_t key, void *payload);
// Removes the node; only the first of concurrent removers does it. The
// node and its payload are freed once every walker has left its bucket.
// Returns true for the remover that won.
bool tableRemove(IdNode *node);
// Makes the node found by newKey instead of its current key. A node is not
// re-keyed and removed by two threads at the same time (the VM reports the
// move and the free of one object in order).
void tableRekey(IdNode *node, uintptr_t newKey);
// Marks a class node hidden: it is kept but no longer found.
void tableHide(IdNode *node);
// Calls visitor for every live node of the table, bucket by bucket; a
// non-zero result ends the walk (and is returned). Hidden nodes are
// visited too (visitors check kNodeHidden when it matters).
using NodeVisitor = int (*)(IdNode *node, void *arg);
int tableForEach(TableKind kind, NodeVisitor visitor, void *arg);
// Clears kNodeDefined (and kNodeDefining) on every node of every table, so
// a new trace defines everything again.
void tablesClearDefined();
// Removes every node of the object, class and method tables (in that
// order) and creates the primitive-array classes anew. With keepRemoved
// (handlers that may still hold entries are running), nothing is freed:
// the removed nodes, with their payloads, and the nodes still waiting in
// the graveyard are kept in a retired list, freed at the next emptying
// without keepRemoved (or by tablesDestroy). Without it, the nodes of
// earlier retired lists go too, at the end of the emptying.
void tablesEmpty(bool keepRemoved = false);
// Nodes in the retired list now (tests).
size_t tablesRetainedCount();
// Removed thread records (and records of Class objects) not freed yet:
// they go once every handler that was running when they were let go has
// finished (tests).
size_t tablesDeferredCount();
int32_t tableElementCount(TableKind kind);

// ------------------------------------------------------------- definitions

// Claims the right to write the node's definition. Returns true when the
// caller must write it now (and then call markDefined); false when it is
// already defined. When another thread is writing it, waits until it is.
bool claimDefinition(IdNode *node);
void markDefined(IdNode *node);
// Gives a claim up without defining (the record did not go out): the next
// use claims it again.
void abandonDefinition(IdNode *node);
inline bool isDefined(const IdNode *n) {
    return n && (n->flags.load(std::memory_order_acquire) & kNodeDefined) != 0;
}

// ---------------------------------------------------------------- records

// Allocates a zero-filled payload record with the next collation value (and,
// for classes, methods and objects, the next static id).
ClassRecord *newClassRecord();
MethodRecord *newMethodRecord();
ObjectRecord *newObjectRecord();
// Replaces *slot with a malloc'd copy of text (null text: empty).
void setRecordString(char **slot, const char *text);
// Replaces every '<' and '>' of the string in place by '-'.
void replaceAngleBrackets(char *text);

// Inserts a new thread record for env (null: the agent's own record) with
// the next thread id, its record buffer and a 40-frame stack.
ThreadRecord *createThreadRecord(void *env);
// The record for env, or null.
ThreadRecord *findThreadRecord(void *env);
// The record for env, created when absent.
ThreadRecord *ensureThreadRecord(void *env);
// Pushes a frame (growing the stack by 20 when full) and returns it, zeroed
// but for its ticket (the thread's next) and its thread; the caller fills
// the rest. Frame pointers stay valid only until the next push. Only the
// owning thread (or a thread that suspended it) calls this.
StackFrame *pushFrame(ThreadRecord *thread);
// The thread's own record buffer is freed with the record (tableRemove).

// The eight primitive-array classes, indexed by VM array type code 4..11
// (boolean, char, float, double, byte, short, int, long).
inline constexpr int kFirstPrimitiveType = 4;
inline constexpr int kLastPrimitiveType = 11;
IdNode *primitiveArrayClass(int typeCode);
// Decides the include verdict of a class by name; used for the
// primitive-array classes each time they are created. May be null (all
// included).
using ClassVerdictFn = bool (*)(const char *className);
void setPrimitiveClassVerdict(ClassVerdictFn verdict);
void createPrimitiveArrayClasses();

// Prints "FATAL ERROR:  Out of memory...JVM Exiting" and makes the VM exit
// with -1 (the process when no VM is known).
[[noreturn]] void fatalOutOfMemory();
// calloc that never returns null (fatalOutOfMemory instead).
void *zeroAlloc(size_t count, size_t size);

// ------------------------------------------------------------- counters

// Static ids of classes, methods and objects: one process-wide counter
// from 1, never reset. Threads: their own counter from 1.
uint32_t nextStaticId();
uint32_t nextThreadId();
// The collation counter: process-wide, reset at load and at trace start.
uint32_t nextCollation();
void resetCollation();
uint32_t currentCollation();

} // namespace jtracer

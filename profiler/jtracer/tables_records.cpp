// tables_records.cpp: the payload records of the identity tables: creation
// with their ids and collation values, thread records with their record
// buffers and stacks, the primitive-array classes, and the counters.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kotransport.h"
#include "tables.h"

namespace jtracer {
namespace {

// Builds the records that the identity tables hold and hands out the numbers stored in them.
// Class, method and object records draw ids from one counter and threads from another, while all
// four kinds share a third counter for collation values. Each record starts zero-filled and then
// gets its defaults. Thread and primitive-class records are also inserted into their tables here;
// the others are returned uninserted. setPrimitiveClassVerdict has to run before
// createPrimitiveArrayClasses, which reads the verdict once at its start.
std::atomic<uint32_t> g_staticIds{0};
std::atomic<uint32_t> g_threadIds{0};
std::atomic<uint32_t> g_collation{0};

// One slot per type code, at index code - kFirstPrimitiveType. A slot is null until
// createPrimitiveArrayClasses publishes its node.
std::atomic<IdNode *> g_primitive[kLastPrimitiveType - kFirstPrimitiveType + 1];
std::atomic<ClassVerdictFn> g_primitiveVerdict{nullptr};

// Indexed by the same offset as g_primitive, so the order here must follow the type codes.
constexpr const char *kPrimitiveNames[] = {"boolean", "char", "float", "double", "byte", "short", "int", "long"};

} // namespace

// ----------------------------------------------------------------- counters

uint32_t nextStaticId() { return g_staticIds.fetch_add(1, std::memory_order_relaxed) + 1; }
// fetch_add returns the old value, so adding 1 makes the first id 1 and keeps 0 unissued until the
// 32-bit counter wraps. Relaxed order is enough because only the number itself must be distinct.
uint32_t nextThreadId() { return g_threadIds.fetch_add(1, std::memory_order_relaxed) + 1; }
uint32_t nextCollation() { return g_collation.fetch_add(1, std::memory_order_relaxed) + 1; }
// The next record after a reset gets collation 1 again, while records made earlier keep their
// values.
void resetCollation() { g_collation.store(0, std::memory_order_relaxed); }
uint32_t currentCollation() { return g_collation.load(std::memory_order_relaxed); }

// ------------------------------------------------------------------ records

ClassRecord *newClassRecord() {
    auto *c = static_cast<ClassRecord *>(zeroAlloc(1, sizeof(ClassRecord)));
    c->staticId = nextStaticId();
    c->collation = nextCollation();
    return c;
}

MethodRecord *newMethodRecord() {
    auto *m = static_cast<MethodRecord *>(zeroAlloc(1, sizeof(MethodRecord)));
    m->staticId = nextStaticId();
    m->collation = nextCollation();
    m->startLine = -1;
    m->endLine = -1;
    return m;
}

ObjectRecord *newObjectRecord() {
    auto *o = static_cast<ObjectRecord *>(zeroAlloc(1, sizeof(ObjectRecord)));
    o->staticId = nextStaticId();
    o->collation = nextCollation();
    return o;
}

void setRecordString(char **slot, const char *text) {
    if (!slot) return;
    // The copy is made before the old string is freed, so text may point into *slot itself. Null
    // text just clears the slot. *slot must be null or a pointer that free accepts.
    char *copy = nullptr;
    if (text) {
        size_t n = strlen(text);
        copy = static_cast<char *>(zeroAlloc(n + 1, 1));
        memcpy(copy, text, n);
    }
    free(*slot);
    *slot = copy;
}

void replaceAngleBrackets(char *text) {
    if (!text) return;
    // Works in place and keeps the length: "<init>" becomes "-init-".
    for (char *p = text; *p; ++p)
        if (*p == '<' || *p == '>') *p = '-';
}

// ------------------------------------------------------------------ threads

ThreadRecord *createThreadRecord(void *env) {
    auto *t = static_cast<ThreadRecord *>(zeroAlloc(1, sizeof(ThreadRecord)));
    t->staticId = nextThreadId();
    t->collation = nextCollation();
    t->env = env;
    t->buffer = static_cast<char *>(kotransport_allocBuffer(kRecordBufferSize));
    if (!t->buffer) fatalOutOfMemory();
    t->stackCapacity = kInitialStackFrames;
    t->frames = static_cast<StackFrame *>(zeroAlloc(kInitialStackFrames, sizeof(StackFrame)));
    // Insertion comes after the buffer and stack are set up, so a record found by env already has
    // both; only node is filled in afterwards.
    t->node = tableInsert(kThreadTable, reinterpret_cast<uintptr_t>(env), t);
    return t;
}

ThreadRecord *findThreadRecord(void *env) {
    return threadOf(tableFind(kThreadTable, reinterpret_cast<uintptr_t>(env)));
}

ThreadRecord *ensureThreadRecord(void *env) {
    ThreadRecord *t = findThreadRecord(env);
    return t ? t : createThreadRecord(env);
}

StackFrame *pushFrame(ThreadRecord *thread) {
    if (thread->depth >= thread->stackCapacity) {
        uint32_t capacity = thread->stackCapacity + kStackGrowth;
        // realloc may move the array, so a StackFrame pointer from an earlier pushFrame must not
        // be used after a push that grows the stack.
        auto *frames = static_cast<StackFrame *>(realloc(thread->frames, capacity * sizeof(StackFrame)));
        if (!frames) fatalOutOfMemory();
        thread->frames = frames;
        thread->stackCapacity = capacity;
    }
    // The slot may hold an earlier frame's data or uninitialised memory from realloc, so it is
    // reset before any field is set.
    StackFrame *f = &thread->frames[thread->depth++];
    *f = StackFrame{};
    // Tickets start at 1 per thread and are not tied to depth, so a reused slot gets a new ticket.
    f->ticket = ++thread->ticketCounter;
    f->thread = thread;
    return f;
}

// ------------------------------------------------------ primitive classes

IdNode *primitiveArrayClass(int typeCode) {
    if (typeCode < kFirstPrimitiveType || typeCode > kLastPrimitiveType) return nullptr;
    // Acquire pairs with the release store in createPrimitiveArrayClasses: a reader that sees the
    // node also sees its filled record.
    return g_primitive[typeCode - kFirstPrimitiveType].load(std::memory_order_acquire);
}

void setPrimitiveClassVerdict(ClassVerdictFn verdict) { g_primitiveVerdict.store(verdict); }

void createPrimitiveArrayClasses() {
    ClassVerdictFn verdict = g_primitiveVerdict.load();
    for (int code = kFirstPrimitiveType; code <= kLastPrimitiveType; ++code) {
        ClassRecord *c = newClassRecord();
        const char *name = kPrimitiveNames[code - kFirstPrimitiveType];
        setRecordString(&c->name, name);
        setRecordString(&c->sourceName, "");
        c->flags = kClassAlwaysDefine;
        // With no verdict function set, every primitive type is included.
        if (!verdict || verdict(name)) c->flags |= kClassIncluded;
        IdNode *node = tableInsert(kClassTable, static_cast<uintptr_t>(code), c);
        g_primitive[code - kFirstPrimitiveType].store(node, std::memory_order_release);
    }
}

} // namespace jtracer

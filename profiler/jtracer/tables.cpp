// tables.cpp: the lock-free identity tables (buckets, find, insert, remove,
// re-key, for-each) and the deferred freeing of removed entries.
#include "tables.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent.h"
#include "events.h"
#include "kotransport.h"

namespace jtracer {

// Buckets are created as zero bytes (tablesCreate): an empty bucket must be
// all zeros, which holds for lock-free atomics of integers and pointers.
static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<IdLink *>::is_always_lock_free &&
                  sizeof(std::atomic<IdLink *>) == sizeof(IdLink *),
              "an empty bucket is all zero bytes");

namespace {

IdTable g_tables[kTableCount];
bool g_created = false;
bool g_destroying = false; // tablesDestroy: the other tables may be gone already

constexpr uint32_t kBucketCounts[kTableCount] = {kClassBuckets, kMethodBuckets, kObjectBuckets, kThreadBuckets};

Bucket &bucketFor(TableKind kind, uintptr_t key) {
    IdTable &t = g_tables[kind];
    return t.buckets[bucketIndex(&t, key)];
}

void freeString(char *&s) {
    free(s);
    s = nullptr;
}

void freeFields(FieldInfo *fields, int32_t count) {
    if (!fields) return;
    for (int32_t i = 0; i < count; ++i) {
        free(fields[i].name);
        free(fields[i].signature);
    }
    free(fields);
}

IdNode *findIn(TableKind kind, uintptr_t key, bool includeHidden);

// Class and method lookups run on every method event. A direct-mapped
// cache in front of those two tables answers them with loads only: a walk
// enters and leaves the bucket with two atomic writes, and threads calling
// the same methods would pass the bucket's line between their cores on
// every call. A slot holds the node last found for a key of its index; a
// hit is checked against the node's own key, removal mark and hidden flag.
constexpr size_t kCacheSlots = size_t{1} << 16;
std::atomic<IdNode *> g_cache[2][kCacheSlots]; // [kClassTable], [kMethodTable]

inline bool cached(TableKind kind) { return kind == kClassTable || kind == kMethodTable; }
inline std::atomic<IdNode *> &cacheSlot(TableKind kind, uintptr_t key) {
    return g_cache[kind][(static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 48];
}
void uncache(IdNode *node, uintptr_t key) {
    IdNode *expected = node;
    cacheSlot(node->kind, key).compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}
void clearCache() {
    for (auto &table : g_cache)
        for (auto &slot : table) slot.store(nullptr, std::memory_order_relaxed);
}

// A class or method node the cache may still hand to a reader that loaded
// it just before its removal is kept, with its payload, until the tables
// are emptied again (a whole trace later) or destroyed.
//
// Nodes removed by an emptying while handlers that may hold them were
// still running (kNodeRetained) are kept in the retired list, whatever
// their kind, until an emptying that found every handler finished.
std::mutex g_graveLock;
IdNode *g_graves = nullptr;    // removed since the last emptying (linked through their Grave)
IdNode *g_oldGraves = nullptr;  // removed before it: freed at the next emptying
IdNode *g_retired = nullptr;    // removed under running handlers: freed once they are done
size_t g_retiredCount = 0;
struct Grave {
    IdNode *next;
};
// classChecked: an object node's class no longer points to it (freeNode
// looked already).
void freeNodeNow(IdNode *node, bool classChecked = false);
// Puts node at the head of list; false when no grave record is left.
bool enlist(IdNode *&list, IdNode *node) {
    auto *g = new (std::nothrow) Grave{nullptr};
    if (!g) return false;
    std::lock_guard<std::mutex> lock(g_graveLock);
    g->next = list;
    // The grave record rides in the node's link field (the node has no
    // live link any more).
    node->link.store(reinterpret_cast<IdLink *>(g), std::memory_order_relaxed);
    list = node;
    if (&list == &g_retired) ++g_retiredCount;
    return true;
}
// Nodes that another thread's running handler may have found before their
// removal (a thread's record, found by a monitor event naming its owner;
// the record of a Class object, which its class pointed to) wait for a
// grace period: pending ones begin the next, and the waiting ones go once
// it is over. Looked at whenever a node is deferred and at each emptying.
IdNode *g_deferPending = nullptr;
IdNode *g_deferWaiting = nullptr;
HandlerGrace g_grace;
void freeGraves(IdNode *list);
void reclaimDeferred() {
    IdNode *over = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_graveLock);
        if (g_deferWaiting && handlerGraceOver(g_grace)) {
            over = g_deferWaiting;
            g_deferWaiting = nullptr;
        }
        if (!g_deferWaiting && g_deferPending) {
            g_deferWaiting = g_deferPending;
            g_deferPending = nullptr;
            beginHandlerGrace(g_grace);
        }
    }
    freeGraves(over);
}
void deferFree(IdNode *node) {
    if (!enlist(g_deferPending, node)) {
        freeNodeNow(node); // out of memory: as before, free at once
        return;
    }
    reclaimDeferred();
}

void bury(IdNode *node) {
    if (!enlist(g_graves, node)) freeNodeNow(node); // out of memory: as before, free at once
}
void retire(IdNode *node) {
    // Out of memory: the node is left allocated rather than freed under a
    // handler that may read it.
    (void)enlist(g_retired, node);
}
// Appends list (grave-linked) to the retired list; under g_graveLock.
void retireAllLocked(IdNode *list) {
    while (list) {
        auto *g = reinterpret_cast<Grave *>(list->link.load(std::memory_order_relaxed));
        IdNode *next = g->next;
        g->next = g_retired;
        g_retired = list;
        ++g_retiredCount;
        list = next;
    }
}
void freeGraves(IdNode *list) {
    while (list) {
        auto *g = reinterpret_cast<Grave *>(list->link.load(std::memory_order_relaxed));
        IdNode *next = g->next;
        delete g;
        freeNodeNow(list);
        list = next;
    }
}

// Frees a node's payload as its kind requires, then the node. Retained
// nodes wait in the retired list, class and method nodes in the graveyard,
// thread records and Class objects' records for a grace period.
void freeNode(IdNode *node) {
    if (g_destroying) {
        freeNodeNow(node);
        return;
    }
    if (node->flags.load(std::memory_order_acquire) & kNodeRetained) {
        retire(node);
        return;
    }
    if (cached(node->kind)) {
        bury(node);
        return;
    }
    if (node->kind == kThreadTable) {
        deferFree(node);
        return;
    }
    if (node->kind == kObjectTable) {
        // A class's java/lang/Class instance: the class no longer has it,
        // but a handler may have just read the pointer.
        IdNode *cls = findIn(kClassTable, nodeKey(node), true);
        if (cls && classOf(cls)->classObject == node) {
            classOf(cls)->classObject = nullptr;
            deferFree(node);
            return;
        }
        freeNodeNow(node, true);
        return;
    }
    freeNodeNow(node);
}

void freeNodeNow(IdNode *node, bool classChecked) {
    switch (node->kind) {
    case kClassTable: {
        ClassRecord *c = classOf(node);
        if (c) {
            freeString(c->name);
            freeString(c->sourceName);
            freeString(c->classLoader);
            freeString(c->superclass);
            freeString(c->interfaceNames);
            freeFields(c->staticFields, c->numStaticFields);
            freeFields(c->instanceFields, c->numInstanceFields);
            free(c->methods);
        }
        break;
    }
    case kMethodTable: {
        MethodRecord *m = methodOf(node);
        if (m) {
            freeString(m->exceptions);
            freeString(m->name);
            freeString(m->signature);
        }
        break;
    }
    case kObjectTable: {
        // A class's java/lang/Class instance: the class no longer has it.
        IdNode *cls = g_destroying || classChecked ? nullptr : findIn(kClassTable, nodeKey(node), true);
        if (cls && classOf(cls)->classObject == node) classOf(cls)->classObject = nullptr;
        break;
    }
    case kThreadTable: {
        ThreadRecord *t = threadOf(node);
        if (t) {
            kotransport_freeBuffer(t->buffer);
            free(t->frames);
            freeString(t->threadName);
            freeString(t->groupName);
            freeString(t->parentName);
        }
        break;
    }
    default:
        break;
    }
    free(node->payload);
    delete node;
}

// Frees a retired link; the node goes with its last link.
void freeLink(IdLink *link) {
    IdNode *node = link->node;
    delete link;
    if (node->links.fetch_sub(1, std::memory_order_acq_rel) == 1) freeNode(node);
}

void pushRemoved(Bucket &b, IdLink *first, IdLink *last) {
    IdLink *head = b.removed.load(std::memory_order_relaxed);
    do {
        last->nextRemoved = head;
    } while (!b.removed.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

// Unlinks every retired link from the chain. Only the last thread inside
// the bucket runs this, so inner links can be written directly; the head
// competes with inserters and is swapped with a compare-and-swap.
void unlinkRetired(Bucket &b) {
restart:
    IdLink *prev = nullptr;
    IdLink *cur = b.head.load(std::memory_order_acquire);
    while (cur) {
        IdLink *next = cur->next.load(std::memory_order_acquire);
        if (cur->mark.load(std::memory_order_acquire) != kLinkLive) {
            if (!prev) {
                IdLink *expected = cur;
                if (!b.head.compare_exchange_strong(expected, next, std::memory_order_acq_rel)) goto restart;
            } else {
                prev->next.store(next, std::memory_order_release);
            }
        } else {
            prev = cur;
        }
        cur = next;
    }
}

void pushChain(Bucket &b, IdLink *link) {
    IdLink *head = b.head.load(std::memory_order_relaxed);
    do {
        link->next.store(head, std::memory_order_relaxed);
    } while (!b.head.compare_exchange_weak(head, link, std::memory_order_release, std::memory_order_relaxed));
}

IdNode *findIn(TableKind kind, uintptr_t key, bool includeHidden) {
    if (!g_created) return nullptr;
    Bucket &b = bucketFor(kind, key);
    bucketEnter(&b);
    IdNode *found = nullptr;
    for (IdLink *l = b.head.load(std::memory_order_acquire); l; l = l->next.load(std::memory_order_acquire)) {
        if (l->key.load(std::memory_order_acquire) != key || l->mark.load(std::memory_order_acquire) != kLinkLive)
            continue;
        if (!includeHidden && (l->node->flags.load(std::memory_order_acquire) & kNodeHidden)) continue;
        found = l->node;
        break;
    }
    bucketLeave(&b, kind);
    return found;
}

// Retires link (live -> mark) inside its bucket; false when it was not live.
bool retireLink(IdLink *link, uint32_t mark) {
    Bucket &b = bucketFor(link->node->kind, link->key.load(std::memory_order_acquire));
    bucketEnter(&b);
    uint32_t expected = kLinkLive;
    bool won = link->mark.compare_exchange_strong(expected, mark, std::memory_order_acq_rel);
    if (won) pushRemoved(b, link, link);
    bucketLeave(&b, link->node->kind);
    return won;
}

} // namespace

// ------------------------------------------------------------------ buckets

void bucketEnter(Bucket *bucket) { bucket->inside.fetch_add(1, std::memory_order_acq_rel); }

void bucketLeave(Bucket *bucket, TableKind, bool freeRemoved) {
    int32_t c = bucket->inside.load(std::memory_order_acquire);
    for (;;) {
        if (c == 1) {
            // The only thread inside: the removed entries can go, provided
            // nobody enters before the count drops to 0. Take the list first,
            // then unlink, so that everything taken is out of the chain.
            IdLink *taken = nullptr;
            if (bucket->removed.load(std::memory_order_acquire)) {
                taken = bucket->removed.exchange(nullptr, std::memory_order_acq_rel);
                unlinkRetired(*bucket);
            }
            int32_t one = 1;
            if (bucket->inside.compare_exchange_strong(one, 0, std::memory_order_acq_rel)) {
                if (freeRemoved) {
                    while (taken) {
                        IdLink *next = taken->nextRemoved;
                        freeLink(taken);
                        taken = next;
                    }
                    return;
                }
            }
            // Someone entered meanwhile (and may be walking a taken link),
            // or freeing was not asked for: a later last leaver frees them.
            if (taken) {
                IdLink *last = taken;
                while (last->nextRemoved) last = last->nextRemoved;
                pushRemoved(*bucket, taken, last);
            }
            if (one == 1) return; // the count already went to 0 above
            c = one;
            continue;
        }
        if (bucket->inside.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return;
    }
}

// ------------------------------------------------------------------- tables

void tablesCreate() {
    if (g_created) return;
    for (uint32_t k = 0; k < kTableCount; ++k) {
        IdTable &t = g_tables[k];
        t.bucketCount = kBucketCounts[k];
        t.elementCount.store(0);
        t.kind = static_cast<TableKind>(k);
        // Zero bytes are empty buckets; calloc leaves the pages of a large
        // array uncommitted until a bucket is written.
        t.buckets = static_cast<Bucket *>(calloc(t.bucketCount, sizeof(Bucket)));
        if (!t.buckets) fatalOutOfMemory();
    }
    g_created = true;
    createPrimitiveArrayClasses();
}

void tablesDestroy() {
    if (!g_created) return;
    g_destroying = true;
    clearCache();
    for (uint32_t k = 0; k < kTableCount; ++k) {
        IdTable &t = g_tables[k];
        for (uint32_t i = 0; i < t.bucketCount; ++i) {
            Bucket &b = t.buckets[i];
            // Live links first (retired ones in the chain are also on the
            // removed list, freed after).
            for (IdLink *l = b.head.exchange(nullptr); l;) {
                IdLink *next = l->next.load();
                if (l->mark.load() == kLinkLive) freeLink(l);
                l = next;
            }
            for (IdLink *l = b.removed.exchange(nullptr); l;) {
                IdLink *next = l->nextRemoved;
                freeLink(l);
                l = next;
            }
        }
        free(t.buckets);
        t.buckets = nullptr;
        t.elementCount.store(0);
    }
    {
        std::lock_guard<std::mutex> lock(g_graveLock);
        freeGraves(g_graves);
        freeGraves(g_oldGraves);
        freeGraves(g_retired);
        freeGraves(g_deferPending);
        freeGraves(g_deferWaiting);
        g_graves = g_oldGraves = g_retired = g_deferPending = g_deferWaiting = nullptr;
        g_grace.running.clear();
        g_retiredCount = 0;
    }
    g_created = false;
    g_destroying = false;
}

IdTable *table(TableKind kind) { return g_created ? &g_tables[kind] : nullptr; }

IdNode *tableFind(TableKind kind, uintptr_t key) {
    if (!cached(kind)) return findIn(kind, key, false);
    std::atomic<IdNode *> &slot = cacheSlot(kind, key);
    IdNode *n = slot.load(std::memory_order_acquire);
    if (n && n->key.load(std::memory_order_acquire) == key && !n->removed.load(std::memory_order_acquire) &&
        !(n->flags.load(std::memory_order_acquire) & kNodeHidden))
        return n;
    n = findIn(kind, key, false);
    if (n) slot.store(n, std::memory_order_release);
    return n;
}

IdNode *tableInsert(TableKind kind, uintptr_t key, void *payload) {
    auto *node = new (std::nothrow) IdNode{};
    auto *link = new (std::nothrow) IdLink{};
    if (!node || !link) fatalOutOfMemory();
    node->key.store(key, std::memory_order_relaxed);
    node->kind = kind;
    node->payload = payload;
    node->links.store(1, std::memory_order_relaxed);
    node->link.store(link, std::memory_order_relaxed);
    link->key.store(key, std::memory_order_relaxed);
    link->node = node;
    Bucket &b = bucketFor(kind, key);
    bucketEnter(&b);
    pushChain(b, link);
    g_tables[kind].elementCount.fetch_add(1, std::memory_order_relaxed);
    bucketLeave(&b, kind);
    return node;
}

bool tableRemove(IdNode *node) {
    if (!node) return false;
    uint32_t expected = 0;
    if (!node->removed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
    // The current link; a concurrent re-key cannot happen (see the header).
    IdLink *link = node->link.load(std::memory_order_acquire);
    TableKind kind = node->kind;
    if (cached(kind)) uncache(node, link->key.load(std::memory_order_acquire));
    retireLink(link, kLinkRemoved);
    g_tables[kind].elementCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void tableRekey(IdNode *node, uintptr_t newKey) {
    if (!node || node->removed.load(std::memory_order_acquire)) return;
    IdTable &t = g_tables[node->kind];
    IdLink *old = node->link.load(std::memory_order_acquire);
    uintptr_t oldKey = old->key.load(std::memory_order_acquire);
    if (cached(node->kind)) uncache(node, oldKey);
    if (bucketIndex(&t, oldKey) == bucketIndex(&t, newKey)) {
        old->key.store(newKey, std::memory_order_release);
        node->key.store(newKey, std::memory_order_release);
        return;
    }
    // Another bucket: a new link there, then the old one retired (freed
    // when its bucket drains; the node stays, it has a live link).
    auto *link = new (std::nothrow) IdLink{};
    if (!link) fatalOutOfMemory();
    link->key.store(newKey, std::memory_order_relaxed);
    link->node = node;
    node->links.fetch_add(1, std::memory_order_acq_rel);
    node->key.store(newKey, std::memory_order_release);
    node->link.store(link, std::memory_order_release);
    Bucket &nb = bucketFor(node->kind, newKey);
    bucketEnter(&nb);
    pushChain(nb, link);
    bucketLeave(&nb, node->kind);
    retireLink(old, kLinkMoved);
}

void tableHide(IdNode *node) {
    if (node) node->flags.fetch_or(kNodeHidden, std::memory_order_acq_rel);
}

int tableForEach(TableKind kind, NodeVisitor visitor, void *arg) {
    if (!g_created) return 0;
    IdTable &t = g_tables[kind];
    for (uint32_t i = 0; i < t.bucketCount; ++i) {
        Bucket &b = t.buckets[i];
        if (!b.head.load(std::memory_order_acquire)) continue;
        bucketEnter(&b);
        int result = 0;
        for (IdLink *l = b.head.load(std::memory_order_acquire); l;) {
            IdLink *next = l->next.load(std::memory_order_acquire);
            if (l->mark.load(std::memory_order_acquire) == kLinkLive) result = visitor(l->node, arg);
            if (result) break;
            l = next;
        }
        bucketLeave(&b, kind);
        if (result) return result;
    }
    return 0;
}

void tablesClearDefined() {
    for (uint32_t k = 0; k < kTableCount; ++k)
        tableForEach(static_cast<TableKind>(k), [](IdNode *n, void *) {
            n->flags.fetch_and(~(kNodeDefined | kNodeDefining), std::memory_order_acq_rel);
            return 0;
        }, nullptr);
}

void tablesEmpty(bool keepRemoved) {
    if (!g_created) return;
    // Nodes removed by the emptying before the last one: no reader can
    // still hold them from the cache (but a handler still running may, when
    // this emptying could not wait for it).
    reclaimDeferred();
    IdNode *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_graveLock);
        if (keepRemoved)
            retireAllLocked(g_oldGraves);
        else
            old = g_oldGraves;
        g_oldGraves = g_graves;
        g_graves = nullptr;
    }
    freeGraves(old);
    NodeVisitor remove = [](IdNode *n, void *) {
        tableRemove(n);
        return 0;
    };
    NodeVisitor keep = [](IdNode *n, void *) {
        // Marked first: whichever thread frees it retires it instead.
        n->flags.fetch_or(kNodeRetained, std::memory_order_acq_rel);
        tableRemove(n);
        return 0;
    };
    for (TableKind k : {kObjectTable, kClassTable, kMethodTable}) tableForEach(k, keepRemoved ? keep : remove, nullptr);
    // No slot keeps a removed node (one re-keyed before its removal may
    // sit in the slot of its old key).
    clearCache();
    createPrimitiveArrayClasses();
    if (keepRemoved) return;
    // Every handler that could hold a retired node has finished; what the
    // tables now hold was inserted after the nodes were retired, and frees
    // of it never read a retired node, so they go last.
    IdNode *retired;
    {
        std::lock_guard<std::mutex> lock(g_graveLock);
        retired = g_retired;
        g_retired = nullptr;
        g_retiredCount = 0;
    }
    freeGraves(retired);
}

size_t tablesRetainedCount() {
    std::lock_guard<std::mutex> lock(g_graveLock);
    return g_retiredCount;
}

size_t tablesDeferredCount() {
    std::lock_guard<std::mutex> lock(g_graveLock);
    size_t n = 0;
    for (IdNode *list : {g_deferPending, g_deferWaiting})
        for (IdNode *node = list; node; node = reinterpret_cast<Grave *>(node->link.load())->next) ++n;
    return n;
}

int32_t tableElementCount(TableKind kind) {
    return g_created ? g_tables[kind].elementCount.load(std::memory_order_relaxed) : 0;
}

// ------------------------------------------------------------- definitions

namespace {
// The definitions this thread is writing now (nested: a class object's
// class, then the class).
thread_local IdNode *t_defining[16];
thread_local int t_definingDepth = 0;

bool definingHere(IdNode *node) {
    for (int i = 0; i < t_definingDepth; ++i)
        if (t_defining[i] == node) return true;
    return false;
}
} // namespace

bool claimDefinition(IdNode *node) {
    if (!node) return false;
    uint32_t f = node->flags.load(std::memory_order_acquire);
    for (int spins = 0;; ++spins) {
        if (f & kNodeDefined) return false;
        if (f & kNodeDefining) {
            // Ours (a definition cycle, as java/lang/Class's own class
            // object): go on without it. Another thread's: wait until it is
            // written, a few microseconds; give up after about a second.
            if (definingHere(node) || spins > 200000) return false;
            if (spins > 64) sched_yield();
            f = node->flags.load(std::memory_order_acquire);
            continue;
        }
        if (t_definingDepth >= 16) return false;
        if (node->flags.compare_exchange_weak(f, f | kNodeDefining, std::memory_order_acq_rel)) {
            t_defining[t_definingDepth++] = node;
            return true;
        }
    }
}

namespace {
void endClaim(IdNode *node, bool defined) {
    uint32_t f = node->flags.load(std::memory_order_relaxed);
    while (!node->flags.compare_exchange_weak(f, (defined ? f | kNodeDefined : f) & ~kNodeDefining,
                                              std::memory_order_acq_rel)) {
    }
    for (int i = t_definingDepth - 1; i >= 0; --i)
        if (t_defining[i] == node) {
            for (int j = i; j + 1 < t_definingDepth; ++j) t_defining[j] = t_defining[j + 1];
            --t_definingDepth;
            break;
        }
}
} // namespace

void markDefined(IdNode *node) {
    if (node) endClaim(node, true);
}

void abandonDefinition(IdNode *node) {
    if (node) endClaim(node, false);
}

// ------------------------------------------------------------------ memory

void fatalOutOfMemory() {
    static const char kMessage[] = "FATAL ERROR:  Out of memory...JVM Exiting\n";
    ssize_t ignored = write(2, kMessage, sizeof kMessage - 1);
    (void)ignored;
    JVMPI_Interface *jvmpi = agentState().jvmpi;
    if (jvmpi && jvmpi->ProfilerExit) jvmpi->ProfilerExit(-1);
    _exit(255);
}

void *zeroAlloc(size_t count, size_t size) {
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p) fatalOutOfMemory();
    return p;
}

} // namespace jtracer

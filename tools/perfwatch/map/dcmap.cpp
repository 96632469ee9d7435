// The shared string-keyed map: hash, lookup, insertion with growth, clear.
#include "dcmap.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Implements the map as chained hash buckets behind one recursive mutex. Get, contains, put, clear
// and forEach take the lock through a Locked guard and then use helpers that do no locking
// themselves. Creation and destruction do not take it, so no other thread may be using the map at
// that point. A key goes through dcmap_hash and dcmap_bucketOf to its chain, and a new key may
// trigger growth before it is linked. The asserts stop the build when a field leaves its agreed
// offset; with 8-byte pointers a node's fields sit at 0, 8, 16, 20 and 24.
static_assert(offsetof(DC_MapNode, hash) == 0);
static_assert(offsetof(DC_MapNode, key) == sizeof(void *));
static_assert(offsetof(DC_MapNode, valueLow) == 2 * sizeof(void *));
static_assert(offsetof(DC_MapNode, valueHigh) == 2 * sizeof(void *) + 4);
static_assert(offsetof(DC_MapNode, next) == 3 * sizeof(void *));
static_assert(offsetof(DC_Map, buckets) == 0);
static_assert(offsetof(DC_Map, bucketCount) == sizeof(void *));
static_assert(offsetof(DC_Map, entryCount) == sizeof(void *) + 4);
static_assert(offsetof(DC_Map, threshold) == sizeof(void *) + 8);

namespace {

// Holds the map's lock for one scope, so early returns release it too. The map must not be null
// and must outlive the guard.
class Locked {
public:
    explicit Locked(DC_Map *map) : map_(map) { pthread_mutex_lock(&map_->lock); }
    ~Locked() { pthread_mutex_unlock(&map_->lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    DC_Map *map_;
};

// Joins the two halves: 5000000000 is held as high 1 and low 705032704.
int64_t valueOf(const DC_MapNode *node) {
    return static_cast<int64_t>((static_cast<uint64_t>(node->valueHigh) << 32) | node->valueLow);
}

void setValue(DC_MapNode *node, int64_t value) {
    node->valueLow = static_cast<uint32_t>(static_cast<uint64_t>(value));
    node->valueHigh = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
}

// The caller must hold the lock for as long as it uses the returned node. Equal hashes still need
// the string compare: "ab" and "ba" both hash to 195.
DC_MapNode *find(DC_Map *map, const char *key, int32_t hash) {
    for (DC_MapNode *node = map->buckets[dcmap_bucketOf(hash, map->bucketCount)]; node; node = node->next)
        if (node->hash == hash && std::strcmp(node->key, key) == 0) return node;
    return nullptr;
}

// Doubles the buckets (2n + 1). The old buckets are walked from last to
// first, each chain from its head, and every node goes to the head of its
// new bucket. False (map unchanged) when memory is exhausted.
bool grow(DC_Map *map) {
    const int32_t count = 2 * map->bucketCount + 1;
    auto **buckets = static_cast<DC_MapNode **>(std::calloc(static_cast<size_t>(count), sizeof(DC_MapNode *)));
    if (buckets == nullptr) return false;
    for (int32_t b = map->bucketCount - 1; b >= 0; --b) {
        DC_MapNode *node = map->buckets[b];
        while (node != nullptr) {
            // Relinking overwrites node->next, so the rest of the old chain is saved first.
            DC_MapNode *next = node->next;
            DC_MapNode **head = &buckets[dcmap_bucketOf(node->hash, count)];
            node->next = *head;
            *head = node;
            node = next;
        }
    }
    std::free(map->buckets);
    map->buckets = buckets;
    map->bucketCount = count;
    // 11 buckets become 23 with threshold 17, then 47 with threshold 35.
    map->threshold = static_cast<int32_t>(count * 0.75);
    return true;
}

void freeNodes(DC_Map *map) {
    for (int32_t b = 0; b < map->bucketCount; ++b) {
        DC_MapNode *node = map->buckets[b];
        while (node != nullptr) {
            DC_MapNode *next = node->next;
            std::free(node->key);
            std::free(node);
            node = next;
        }
        // An emptied head keeps the map usable after a clear.
        map->buckets[b] = nullptr;
    }
    map->entryCount = 0;
}

}  // namespace

extern "C" {

// "abc" gives 97, then 98 + 97 * 1 = 195, then 99 + 195 * 2 = 489, which is bucket 5 of 11.
int32_t dcmap_hash(const char *key) {
    uint32_t h = 0;
    for (uint32_t i = 0; key[i] != '\0'; ++i)
        h = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i]))) + h * i;
    return static_cast<int32_t>(h);
}

int32_t dcmap_bucketOf(int32_t hash, int32_t bucketCount) {
    return static_cast<int32_t>((static_cast<uint32_t>(hash) & 0x7FFFFFFFu) % static_cast<uint32_t>(bucketCount));
}

DC_Map *dcmap_create(void) {
    auto *map = static_cast<DC_Map *>(std::calloc(1, sizeof(DC_Map)));
    if (map == nullptr) return nullptr;
    map->buckets = static_cast<DC_MapNode **>(std::calloc(DCMAP_INITIAL_BUCKETS, sizeof(DC_MapNode *)));
    if (map->buckets == nullptr) {
        std::free(map);
        return nullptr;
    }
    map->bucketCount = DCMAP_INITIAL_BUCKETS;
    map->threshold = DCMAP_INITIAL_THRESHOLD;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A thread that already holds map->lock can then call the operations here without deadlocking.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&map->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return map;
}

void dcmap_destroy(DC_Map *map) {
    if (map == nullptr) return;
    pthread_mutex_destroy(&map->lock);
    freeNodes(map);
    std::free(map->buckets);
    std::free(map);
}

int64_t dcmap_get(DC_Map *map, const char *key) {
    Locked locked(map);
    const DC_MapNode *node = find(map, key, dcmap_hash(key));
    return node != nullptr ? valueOf(node) : 0;
}

int dcmap_contains(DC_Map *map, const char *key) {
    Locked locked(map);
    return find(map, key, dcmap_hash(key)) != nullptr ? 1 : 0;
}

int64_t dcmap_put(DC_Map *map, const char *key, int64_t value) {
    Locked locked(map);
    const int32_t hash = dcmap_hash(key);
    if (DC_MapNode *node = find(map, key, hash)) {
        const int64_t old = valueOf(node);
        setValue(node, value);
        return old;
    }
    // The ninth new key finds 8 entries at threshold 8 and grows the map first.
    if (map->entryCount >= map->threshold && !grow(map)) return 0;
    auto *node = static_cast<DC_MapNode *>(std::calloc(1, sizeof(DC_MapNode)));
    char *copy = strdup(key);
    if (node == nullptr || copy == nullptr) {
        std::free(node);
        std::free(copy);
        return 0;
    }
    node->hash = hash;
    node->key = copy;
    setValue(node, value);
    // The bucket is computed only now, because grow replaces both the array and the count.
    DC_MapNode **head = &map->buckets[dcmap_bucketOf(hash, map->bucketCount)];
    node->next = *head;
    *head = node;
    ++map->entryCount;
    return 0;
}

void dcmap_clear(DC_Map *map) {
    Locked locked(map);
    freeNodes(map);
}

// The visitor may read the map or overwrite a present key, but must not add keys or clear: that
// could relink or free the node being walked.
void dcmap_forEach(DC_Map *map, DC_MapVisitor visit, void *context) {
    Locked locked(map);
    for (int32_t b = 0; b < map->bucketCount; ++b)
        for (DC_MapNode *node = map->buckets[b]; node; node = node->next)
            if (visit(node->key, valueOf(node), context) != 0) return;
}

}  // extern "C"

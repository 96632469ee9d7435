/* dcmap: the string-keyed map that perfwatch shares with its resource and
 * communications libraries.
 *
 * perfwatch creates the maps and hands pointers to them to both libraries,
 * which read and write them from their own threads, so the record layout
 * below is part of the interface between the three and must not change.
 * Every get, put, clear and walk takes the map's lock, a recursive mutex:
 * a library that needs several operations to be seen together may hold
 * map->lock around them.
 *
 * Values are 64-bit; a key that is not present reads as 0. Keys are copied.
 * The functions here are linked into each of the three (a static library),
 * so all of them hash and grow a map the same way.
 */
#ifndef DCMAP_H
#define DCMAP_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry; the node and its key copy are separate allocations. */
typedef struct DC_MapNode {
    int32_t hash;             /* dcmap_hash of the key */
    char *key;                /* the node's own NUL-terminated copy */
    uint32_t valueLow;        /* low 32 bits of the value */
    uint32_t valueHigh;       /* high 32 bits of the value */
    struct DC_MapNode *next;  /* next node of the same bucket */
} DC_MapNode;

typedef struct DC_Map {
    DC_MapNode **buckets;     /* bucketCount bucket heads */
    int32_t bucketCount;      /* 11 at creation; 2n + 1 at each growth */
    int32_t entryCount;
    int32_t threshold;        /* 8 at creation; bucketCount * 0.75 rounded down after growth */
    pthread_mutex_t lock;     /* recursive; taken by every operation */
} DC_Map;

#define DCMAP_INITIAL_BUCKETS 11
#define DCMAP_INITIAL_THRESHOLD 8

/* Hash of a key: h = 0; for each character c (signed) at index i from 0,
 * h = c + h * i, in 32-bit arithmetic that wraps. */
int32_t dcmap_hash(const char *key);
/* Bucket of a hash in a map of bucketCount buckets: the hash with its top
 * bit cleared, modulo bucketCount. */
int32_t dcmap_bucketOf(int32_t hash, int32_t bucketCount);

/* A new empty map, or NULL when memory is exhausted. */
DC_Map *dcmap_create(void);
/* Frees every node, the buckets, the lock and the map. NULL is ignored. */
void dcmap_destroy(DC_Map *map);
/* The value stored under key, or 0. */
int64_t dcmap_get(DC_Map *map, const char *key);
/* 1 when key is present (whatever its value), else 0. */
int dcmap_contains(DC_Map *map, const char *key);
/* Stores value under key. Returns the previous value, or 0 for a new key.
 * A new key when the entry count has reached the threshold first grows the
 * map. When memory is exhausted the map is left unchanged and 0 returned. */
int64_t dcmap_put(DC_Map *map, const char *key, int64_t value);
/* Frees every node; the bucket count stays. */
void dcmap_clear(DC_Map *map);
/* Calls visit for every entry (bucket by bucket, each chain from its head)
 * while holding the lock; visit must not keep the key. A non-zero result
 * ends the walk. */
typedef int (*DC_MapVisitor)(const char *key, int64_t value, void *context);
void dcmap_forEach(DC_Map *map, DC_MapVisitor visit, void *context);

#ifdef __cplusplus
}
#endif

#endif /* DCMAP_H */

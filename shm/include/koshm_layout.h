/* koshm_layout.h: the shared-memory layouts of koshm (segment header,
 * allocator region, blocks, ring-buffer control block, chunk headers, status
 * record), described once and used by every process that maps a segment.
 *
 * Every field has an explicit width; every cross-structure reference is an
 * offset (u32) from the start of the segment, the allocator region or the
 * ring's control block, so processes may map a segment at different
 * addresses. Words touched by more than one thread or process are accessed
 * only atomically (see koshm's sources); the structs fix the layout only.
 */
#ifndef KOSHM_LAYOUT_H
#define KOSHM_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KOSHM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KOSHM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Marker of live blocks, sub-blocks and handles; 0 after destruction. */
#define OSSMEM_MARKER 0xFE4AFE4Bu
/* Prefix of the host's shared-memory object name ("/OSSMEM" + resource). */
#define OSSMEM_NAME_PREFIX "OSSMEM"
#define OSSMEM_DEFAULT_RESOURCE "GLOBALRESOURCE"
#define OSSMEM_DEFAULT_SIZE 0x400000u
#define OSSMEM_PAGE 4096u
/* Allocation granularity of the region allocator (one free-chunk header). */
#define OSSMEM_GRANULE 12u

/* Cross-process spin lock: state (0 free, non-zero held) and an initialised
 * flag. koshm stores the holder's process id as the state, so that a waiter
 * can take over a lock whose holder has ended; a holder that stores 1
 * interoperates but is only waited for (within a bound). */
typedef struct ossSpinLock {
    uint32_t state;
    uint32_t initialised;
} ossSpinLock;
KOSHM_STATIC_ASSERT(sizeof(ossSpinLock) == 8, "spin lock is two words");

/* Segment header, at offset 0 of every segment. */
#define OSSMEM_BUCKETS 64u
typedef struct ossSegmentHeader {
    uint32_t attachCount;        /* 0: handles attached in all processes */
    uint32_t lastAttachPid;      /* 4: process that last attached */
    ossSpinLock attachLock;      /* 8: guards attachCount */
    uint32_t size;               /* 16: segment size in bytes (stored last at creation) */
    ossSpinLock tableLock;       /* 20: guards the bucket table */
    uint32_t buckets[OSSMEM_BUCKETS]; /* 28: first block header of each bucket, 0 = empty */
} ossSegmentHeader;
KOSHM_STATIC_ASSERT(offsetof(ossSegmentHeader, attachLock) == 8, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossSegmentHeader, size) == 16, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossSegmentHeader, tableLock) == 20, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossSegmentHeader, buckets) == 28, "layout");
KOSHM_STATIC_ASSERT(sizeof(ossSegmentHeader) == 284, "segment header is 284 bytes");
#define OSSMEM_REGION_OFFSET 284u

/* Allocator region header; offsets inside the region are relative to its start. */
typedef struct ossMemRegion {
    ossSpinLock lock;            /* 0 */
    uint32_t zero;               /* 8 */
    uint32_t usable;             /* 12: (region size - 20) rounded down to 12 */
    uint32_t firstFree;          /* 16: largest free chunk, 0 = none */
} ossMemRegion;
KOSHM_STATIC_ASSERT(offsetof(ossMemRegion, usable) == 12, "layout");
KOSHM_STATIC_ASSERT(sizeof(ossMemRegion) == 20, "region header is 20 bytes");

/* Free chunk; the free list is ordered by decreasing size. */
typedef struct ossMemFreeChunk {
    uint32_t next;
    uint32_t previous;
    uint32_t size;               /* a multiple of 12 */
} ossMemFreeChunk;
KOSHM_STATIC_ASSERT(sizeof(ossMemFreeChunk) == OSSMEM_GRANULE, "free chunk is one granule");

/* Block header, followed by the block's fixed area. */
typedef struct ossBlockHeader {
    uint32_t marker;             /* 0: OSSMEM_MARKER while the block exists */
    uint32_t next;               /* 4: next block in the bucket */
    uint32_t previous;           /* 8 */
    uint32_t key;                /* 12 */
    uint32_t fixedSize;          /* 16 */
    uint32_t subLimit;           /* 20: maximum total bytes of sub-blocks */
    uint32_t subUsed;            /* 24 */
    ossSpinLock subLock;         /* 28: guards the sub-block list */
    uint32_t firstSub;           /* 36 */
} ossBlockHeader;
KOSHM_STATIC_ASSERT(offsetof(ossBlockHeader, subLock) == 28, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossBlockHeader, firstSub) == 36, "layout");
KOSHM_STATIC_ASSERT(sizeof(ossBlockHeader) == 40, "block header is 40 bytes");

/* Sub-block header, followed by the caller's bytes. */
typedef struct ossSubBlockHeader {
    uint32_t next;
    uint32_t previous;
    uint32_t size;
    uint32_t marker;
} ossSubBlockHeader;
KOSHM_STATIC_ASSERT(sizeof(ossSubBlockHeader) == 16, "sub-block header is 16 bytes");

/* ------------------------------------------------------------ ring buffer */

#define RAMBO_KEY 1974u
#define RAMBO_NAME_MAX 23u
#define RAMBO_SLOT_SIZE 32u
#define RAMBO_SLOTS_PER_CHUNK 4096u
#define RAMBO_CHUNK_BYTES 0x20000u
#define RAMBO_MIN_SIZE 0x20000u
#define RAMBO_MAX_SIZE 0x40000000u
#define RAMBO_BITMAP_WORDS (RAMBO_SLOTS_PER_CHUNK / 32u)

/* Control-block flags. */
#define RAMBO_FLAG_VALID 0x1u
#define RAMBO_FLAG_DRAINING 0x2u
#define RAMBO_FLAG_STOP 0x4u
#define RAMBO_FLAG_DUMP 0x8u

/* Control block, at the start of the fixed area of the block with key 1974.
 * releasePosition lies in the area that is otherwise zero: while a consumer
 * drains, it is the slot-counter value of the oldest slot not yet released
 * back to producers, so a producer never writes a slot whose previous
 * content is still waiting to be delivered. creatorPid lets a new creator
 * recognise a channel left behind by processes that have all gone.
 *
 * Two words of the reserved area are used (a reader or writer that knows
 * only the flags keeps working; it just cannot be recovered from):
 * ownerPid (160) is the process that holds the draining or dump flag, 0
 * when none; claiming a drain or dump sets it first (compare-and-swap
 * from 0, or from a process that has ended, which takes that claim over),
 * ending one clears the flags first and then ownerPid. Anyone who finds
 * the owner ended clears its flags, so a consumer killed in the middle of
 * a drain neither blocks producers nor refuses the next consumer.
 * droppedRecords (164) counts records producers gave up because a
 * consumer kept the ring full past their bound (atomic add).
 * stalledAt (168, 64-bit) is (1 << 32) | the release position at which a
 * producer last gave up waiting for room, 0 when none has: while the
 * release position still stands there, producers drop records at once
 * instead of waiting the bound again. */
typedef struct ossRamboCB {
    uint32_t slotCounter;        /* 0: total slots ever reserved (wraps at 2^32) */
    char eyeCatcher[8];          /* 4: "RAMBOCB!" */
    uint32_t areaAOffset;        /* 12: 0 when none */
    uint32_t areaBOffset;        /* 16: 0 when none */
    char name[24];               /* 20: NUL-terminated */
    uint32_t releasePosition;    /* 44 */
    uint8_t zero[80];            /* 48 */
    uint32_t dataOffset;         /* 128 */
    uint32_t chunkHeaderOffset;  /* 132: always 256 */
    uint32_t statusOffset;       /* 136 */
    uint32_t flags;              /* 140: RAMBO_FLAG_* */
    uint32_t totalSlots;         /* 144: chunks * 4096 */
    uint32_t chunks;             /* 148 */
    uint32_t chunkHeaderSize;    /* 152: chunks * 528 */
    uint32_t creatorPid;         /* 156: process that created the channel */
    uint32_t ownerPid;           /* 160: holder of the draining or dump flag, 0 = none */
    uint32_t droppedRecords;     /* 164: records given up for want of room */
    uint64_t stalledAt;          /* 168: (1 << 32) | release position of the last give-up, 0 = none */
    uint8_t reserved[80];        /* 176 */
} ossRamboCB;
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, areaAOffset) == 12, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, name) == 20, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, releasePosition) == 44, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, dataOffset) == 128, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, flags) == 140, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, chunkHeaderSize) == 152, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, creatorPid) == 156, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, ownerPid) == 160, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, droppedRecords) == 164, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboCB, stalledAt) == 168, "layout");
KOSHM_STATIC_ASSERT(sizeof(ossRamboCB) == 256, "chunk headers start at 256");

/* One chunk header per 128 KiB chunk of 4096 slots. */
typedef struct ossRamboChunkHeader {
    char eyeCatcher[8];          /* 0: "RAMBOCH!" */
    uint32_t filled;             /* 8: slots written since last drained */
    uint32_t drained;            /* 12: first slot not yet delivered by a partial drain */
    uint32_t bitmap[RAMBO_BITMAP_WORDS]; /* 16: bit (i % 32) of word (i / 32): slot i written */
} ossRamboChunkHeader;
KOSHM_STATIC_ASSERT(offsetof(ossRamboChunkHeader, filled) == 8, "layout");
KOSHM_STATIC_ASSERT(offsetof(ossRamboChunkHeader, bitmap) == 16, "layout");
KOSHM_STATIC_ASSERT(sizeof(ossRamboChunkHeader) == 528, "chunk header is 528 bytes");

/* Status record; also the first 24 bytes of a dump file. */
typedef struct ossRamboStatus {
    char eyeCatcher[8];          /* 0: "RAMBOST!" */
    uint32_t sizeB;              /* 8: size of user area B */
    uint32_t dataSize;           /* 12: slot data in bytes */
    uint32_t overflow;           /* 16: 1 when chunk 0 was overwritten before a drain */
    uint32_t one;                /* 20: always 1 */
} ossRamboStatus;
KOSHM_STATIC_ASSERT(sizeof(ossRamboStatus) == 24, "status record is 24 bytes");

#define RAMBO_CB_EYE "RAMBOCB!"
#define RAMBO_CH_EYE "RAMBOCH!"
#define RAMBO_ST_EYE "RAMBOST!"

#endif /* KOSHM_LAYOUT_H */

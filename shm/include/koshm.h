/* koshm: named shared-memory segments with a block allocator, and the
 * lock-free RAMBO ring buffer (the data channel between an agent and the
 * daemon).
 *
 * Conventions: functions return 0 (or a positive value) on success and one
 * of the negative OSS_* codes below on failure; they do not set the
 * last-error pair. Nothing throws. A segment is writable by every local
 * process, so no wait on a word another process controls (a spin lock, the
 * draining or dump flag, room in a full ring) lasts for ever: a holder that
 * has ended is taken over, a live one is given up on after a bound (-521). Segment objects are POSIX shared memory
 * named "/OSSMEM<resource>", usable by every account (mode 0666); a segment
 * is removed when its last handle goes.
 */
#ifndef KOSHM_H
#define KOSHM_H

#include <stddef.h>
#include <stdint.h>

#include "kocommon.h"
#include "koshm_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ result codes */

enum {
    OSS_OK = 0,
    OSS_ERR_INVALID = -2,          /* invalid handle, block or argument */
    OSS_ERR_NO_SEGMENT = -3,       /* the segment does not exist */
    OSS_ERR_CREATE_MAPPING = -514,
    OSS_ERR_OPEN_MAPPING = -515,
    OSS_ERR_MAP_VIEW = -516,
    OSS_ERR_NO_SPACE = -517,
    OSS_ERR_KEY_EXISTS = -518,
    OSS_ERR_NO_KEY = -519,
    RAMBO_ERR_NOT_VALID = -501,
    RAMBO_ERR_DRAINING = -502,
    RAMBO_ERR_DELIVERY = -503,
    RAMBO_ERR_SIZE = -504,
    RAMBO_ERR_NO_NAME = -505,
    RAMBO_ERR_NO_HANDLE = -506,
    /* A lock or a drain that another process holds did not come free
     * within its bound (about a second), and its holder is still alive
     * or unknown. */
    OSS_ERR_BUSY = -521
};

/* ------------------------------------------------------ segments (IPCMem) */

/* Process-local handle of one block in one mapped segment. */
typedef struct ossIPCMemHandle ossIPCMemHandle;

/* Registers size for the resource (NULL = "GLOBALRESOURCE"; size 0 = 4 MiB)
 * unless the name is already registered. Thread-safe. */
KO_EXPORT void ossIPCMemSetResSize(const char *name, uint32_t size);
/* The registered size of the resource, or 0x400000. Thread-safe. */
KO_EXPORT uint32_t ossIPCMemGetResSize(const char *name);

/* Creates (or opens, when it exists) the segment of the resource, sized by
 * the registered size rounded up to 4096, and creates in it the block with
 * key: a fixed area of fixedSize zeroed bytes and room for subLimit bytes of
 * sub-blocks. baseAddress, when not NULL, is where the segment must be
 * mapped. On success *handle is the new handle and the result 0; on failure
 * *handle is NULL and the result -514, -515, -516, -517, -518 or -521 (a
 * lock of the segment stayed held by another live process).
 * Thread-safe and safe across processes. */
KO_EXPORT int32_t ossIPCMemCreate(ossIPCMemHandle **handle, const char *resourceName,
                                  uint32_t key, uint32_t fixedSize, uint32_t subLimit,
                                  void *baseAddress);
/* Attaches to the block with key in the existing segment: 0 with *handle
 * set, or -3 (no segment), -515, -516, -519 (no block with key; the attach
 * count is left as it was) or -521 with *handle NULL. */
KO_EXPORT int32_t ossIPCMemAttach(ossIPCMemHandle **handle, const char *resourceName,
                                  uint32_t key, void *baseAddress);
/* Detaches and frees the handle; the segment is removed when this was its
 * last handle. 0 or -2. */
KO_EXPORT int32_t ossIPCMemDetach(ossIPCMemHandle *handle);
/* Destroys the handle's block (and its sub-blocks), then detaches. Does not
 * wait for other processes. 0 or -2. */
KO_EXPORT int32_t ossIPCMemDestroy(ossIPCMemHandle *handle);
/* Fixed area address (NULL when the fixed size is 0 or the handle is invalid). */
KO_EXPORT void *ossIPCMemGetFixed(ossIPCMemHandle *handle);
/* The shared-memory object's descriptor, or -1 for an invalid handle. */
KO_EXPORT int ossIPCMemGetRealHandle(ossIPCMemHandle *handle);
/* Allocates a sub-block of size bytes: 0 with *address set, -2 or -517. */
KO_EXPORT int32_t ossIPCMemAllocBlk(ossIPCMemHandle *handle, uint32_t size, void **address);
/* Frees a sub-block allocated through the same block. 0 or -2. */
KO_EXPORT int32_t ossIPCMemFreeBlk(ossIPCMemHandle *handle, void *address);
/* address - segment start (0 for NULL or an invalid handle). */
KO_EXPORT uint32_t ossIPCMemBlk2Offset(ossIPCMemHandle *handle, void *address);
/* segment start + offset (NULL for offset 0, an offset outside the segment
 * or an invalid handle). */
KO_EXPORT void *ossIPCMemOffset2Blk(ossIPCMemHandle *handle, uint32_t offset);
/* Always 0: segments are created usable by every account. */
KO_EXPORT int32_t ossIPCMemAuthorize(void);

/* ---------------------------------------------------- region allocator */

/* Sets up an allocator region of size bytes at region (one free chunk). */
KO_EXPORT void ossMemInitialize(void *region, uint32_t size);
/* Best-fit allocation of size rounded up to 12 bytes; NULL when nothing
 * fits. A NULL region allocates from the process heap. Safe across
 * processes sharing the region. */
KO_EXPORT void *ossMemAlloc(void *region, uint32_t size);
/* Frees size bytes (rounded up to 12) at address, merging with adjacent
 * free chunks. A NULL region frees to the process heap. */
KO_EXPORT void ossMemFree(void *region, void *address, uint32_t size);

/* ------------------------------------------------------------- helpers */

/* Sleeps 1 ms. */
KO_EXPORT void ossYield(void);
KO_EXPORT void ossSleep(uint32_t milliseconds);
/* Non-zero when size bytes at pointer cannot all be read / written, or the
 * string (up to maxLength bytes) cannot be read up to its NUL. */
KO_EXPORT int32_t ossIsBadReadPtr(const void *pointer, size_t size);
KO_EXPORT int32_t ossIsBadWritePtr(void *pointer, size_t size);
KO_EXPORT int32_t ossIsBadStringPtr(const char *text, size_t maxLength);
/* Prints "ASSERTION FAILED = ..." with the file and line on standard error. */
KO_EXPORT void ossAssertFailed(const char *expression, const char *file, unsigned long line);

/* --------------------------------------------------------- ring buffer */

/* A process's handle of a data channel. ossRamboCreate fills a record the
 * caller provides; ko_attachToShm allocates one that ko_stopFlushingShm
 * releases. */
typedef struct RamboHandle {
    ossRamboCB *controlBlock;
    ossIPCMemHandle *segment;
    /* Kept for the record's layout; koshm no longer changes it per copy:
     * copies under way are tracked per writing thread (see writers), and
     * the releasing functions wait for them. */
#ifdef __cplusplus
    alignas(64)
#else
    _Alignas(64)
#endif
    uint32_t writersInProgress;
    /* koshm's process-local records of the threads writing through this
     * handle; NULL until the first copy. Owned by koshm. */
    void *writers;
} RamboHandle;

/* One record, or one piece of a record, handed out by a drain. */
typedef struct ossRamboRecord {
    const void *data;
    uint32_t length;
} ossRamboRecord;

/* Receives one complete record; non-zero ends the drain with -503. */
typedef int32_t (*ossRamboFlushFunc)(const void *data, int32_t length, void *userData);
/* Receives the complete records of one drained range (up to one chunk) in
 * order; non-zero ends the drain with -503. */
typedef int32_t (*ossRamboBatchFunc)(const ossRamboRecord *records, uint32_t count,
                                     void *userData);

#define RAMBO_FD_SOCKET 2

/* Creates the channel name (truncated to 23 characters) of size bytes
 * (0x20000 to 0x40000000, rounded down to a power of two) with optional user
 * areas A and B. 0, -504, -505, -506 or a segment error (-5xx).
 * areaA / areaB (may be NULL) receive the areas' addresses or NULL.
 * Only a segment made by this call holds the channel: a segment of that
 * name that exists already gives -518 (whoever made it), unless it is a
 * channel left behind by processes that have all ended, which is replaced. Empties the
 * process's size table and registers the channel's segment size in it;
 * the segment is made with that size directly, so concurrent creations in
 * other threads do not disturb each other. */
KO_EXPORT int32_t ossRamboCreate(const char *name, uint32_t size, uint32_t sizeA,
                                 uint32_t sizeB, RamboHandle *handle, void **areaA,
                                 void **areaB);
/* Allocates a handle into *handle (also when attaching fails) and attaches
 * to the existing channel: 0, -2, -3, -501, -505, -515, -516, -519 or -521. */
KO_EXPORT int32_t ko_attachToShm(const char *name, RamboHandle **handle);
/* Appends one record of length bytes. 0 also when the copy was given up
 * because a stop was requested while waiting for room; -2 for a NULL handle
 * or data, or a record larger than the ring. Thread-safe, lock-free. */
KO_EXPORT int32_t ossRamboSlotCopy(RamboHandle *handle, const void *data, uint32_t length);
KO_EXPORT int32_t ossRamboMultiSlotCopy(RamboHandle *handle, const void *data,
                                        uint32_t length);
/* Appends count records (as ossRamboMultiSlotCopy would, one after another,
 * each from a slot boundary) under as few reservations as possible: the
 * records of one call that fit 1024 slots take one. Empty records are
 * skipped. 0 (also when records were given up because a stop was requested
 * or the ring stayed full); -2 for a NULL handle or data, or a record
 * larger than the ring (then nothing is written). Thread-safe, lock-free. */
KO_EXPORT int32_t ossRamboBatchCopy(RamboHandle *handle, const ossRamboRecord *records,
                                    uint32_t count);
/* Drains the channel until a stop is requested or the producer has gone,
 * calling function for every complete record in order (the data stay valid
 * during the call only). A full chunk is handed out as soon as it is
 * complete; a partly filled one about a millisecond after its producers
 * pause. An idle drain sleeps (a few milliseconds at a time).
 * 0 when the drain ended normally; -2, -501, -502, or -503 when function
 * returned non-zero (the channel stays usable: a later drain resumes at the
 * record that failed). One consumer at a time; blocks the calling thread. */
KO_EXPORT int32_t ossRamboFlushToFunc(RamboHandle *handle, ossRamboFlushFunc function,
                                      void *userData);
/* As ossRamboFlushToFunc, handing out each drained range's records at once. */
KO_EXPORT int32_t ossRamboFlushToBatchFunc(RamboHandle *handle, ossRamboBatchFunc function,
                                           void *userData);
/* Drains the channel, writing the payloads back to back to a socket (mode 2,
 * send without SIGPIPE) or a file descriptor (other modes, write), gathered
 * into large writes; a record that spans chunks is written in pieces.
 * 0, -2, -501, -502 or -503 (a failed write). */
KO_EXPORT int32_t ossRamboFlushToFD(RamboHandle *handle, int descriptor, int32_t mode);
/* Dumps the status record, area B and every written slot (oldest first) to
 * path, once the copies under way have ended. 0, -2, -501, -502, -503, or
 * -521 when copies did not end within about a second. */
KO_EXPORT int32_t ossRamboFlush(RamboHandle *handle, const char *path);
/* Checks its arguments and starts nothing: -2 for a missing or empty text,
 * -501 for an invalid channel, else 0. */
KO_EXPORT int32_t ossRamboAutoFlusherStart(RamboHandle *handle, int32_t options,
                                           const char *text1, const char *text2);
/* Asks a draining consumer (in any process) to stop and waits until it has
 * ended its final drain. 0, or -521 when a live consumer has not ended it
 * within about 10 s; a consumer that was killed in its drain is cleared
 * away at once. Not to be called from the draining thread. */
KO_EXPORT int32_t ossRamboAutoFlusherStop(RamboHandle *handle);
/* Asks a draining consumer to stop without waiting (and clears the drain
 * of a consumer that was killed in it). Lock-free. 0 or -501. */
KO_EXPORT int32_t ossRamboRequestStop(RamboHandle *handle);
/* Stops a draining consumer (as ossRamboAutoFlusherStop), waits for this
 * handle's copies under way, destroys the channel and clears the record.
 * 0, -501 or -506; -521 when a consumer did not end in time or another
 * process kept the segment's table locked (the channel is destroyed and
 * the handle cleared all the same). */
KO_EXPORT int32_t ossRamboDestroy(RamboHandle *handle);
/* Agent side: asks a draining consumer to stop, waits for this handle's
 * copies under way, detaches, frees the handle and sets *handle to NULL.
 * 0 (also for a NULL handle). */
KO_EXPORT int32_t ko_stopFlushingShm(RamboHandle **handle);
/* The segment's attach count; 1 when the process that last attached has
 * gone; -1 for a NULL handle or when the process cannot be checked. Takes
 * no lock. */
KO_EXPORT int32_t ko_getShmAttachCount(RamboHandle *handle);
/* Stores count as the attach count. 0, -2, or -521 when another process
 * keeps the attach lock. */
KO_EXPORT int32_t ko_setShmAttachCount(RamboHandle *handle, int32_t count);
/* Address of the slot data / its size in bytes (NULL / 0 when invalid). */
KO_EXPORT void *ossRamboGetData(RamboHandle *handle);
KO_EXPORT uint32_t ossRamboGetDataSize(RamboHandle *handle);

#ifdef __cplusplus
}
#endif

#endif /* KOSHM_H */

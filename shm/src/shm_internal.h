// shm_internal.h: koshm's internal helpers: atomic access to mapped words,
// the cross-process spin lock, the segment handle and result type.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "koshm.h"

namespace koshm {

// Status of an internal operation: OSS_OK or one of the negative codes of
// koshm.h, returned unchanged by the exported function.
using Status = int32_t;

// Atomic views of words that live in shared memory.
inline std::atomic_ref<uint32_t> word(uint32_t &w) { return std::atomic_ref<uint32_t>(w); }
inline uint32_t loadAcquire(uint32_t &w) { return word(w).load(std::memory_order_acquire); }
inline uint32_t loadRelaxed(uint32_t &w) { return word(w).load(std::memory_order_relaxed); }
inline void storeRelease(uint32_t &w, uint32_t v) { word(w).store(v, std::memory_order_release); }
inline void storeRelaxed(uint32_t &w, uint32_t v) { word(w).store(v, std::memory_order_relaxed); }

inline void cpuRelax() { __builtin_ia32_pause(); }

// How long a wait on a word another process controls may last: a lock
// held (or a drain claimed) by a live process that does not let go.
constexpr uint32_t kLockWaitLimitMs = 1000;
// Inspecting a segment this process did not make: it is skipped when busy.
constexpr uint32_t kForeignLockWaitMs = 50;

// Spin lock stored in shared memory. The holder's process id is the state
// (0 = free); a holder that has ended is taken over. False when the lock
// stayed held by a live (or unnamed) holder for limitMs.
void spinInit(ossSpinLock &lock);
bool spinAcquire(ossSpinLock &lock, uint32_t limitMs = kLockWaitLimitMs);
void spinRelease(ossSpinLock &lock);

// Holds a spin lock for its scope when it could be taken (held()).
class SpinGuard {
public:
    explicit SpinGuard(ossSpinLock &lock, uint32_t limitMs = kLockWaitLimitMs)
        : lock_(lock), held_(spinAcquire(lock, limitMs)) {}
    ~SpinGuard() {
        if (held_) spinRelease(lock_);
    }
    bool held() const { return held_; }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;
private:
    ossSpinLock &lock_;
    bool held_;
};

// Escalating wait for a condition another thread or process will change:
// spins first, then gives up the processor, then sleeps 1 ms per round.
class Backoff {
public:
    void pause();
    void reset() { rounds_ = 0; }
private:
    uint32_t rounds_ = 0;
};

// Rounds v up to a multiple of m (m > 0).
constexpr uint64_t roundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Region allocator over a region inside a segment (see koshm_layout.h).
void *regionAlloc(ossMemRegion *region, uint32_t size);
void regionFree(ossMemRegion *region, void *address, uint32_t size);

// Resource name to host object name ("/OSSMEM" + name); false when the
// name cannot name a shared-memory object (contains '/', too long).
bool objectName(const char *resource, std::string &out);

// Process-local segment handle (ossIPCMemHandle of koshm.h).
}  // namespace koshm

struct ossIPCMemHandle {
    uint32_t marker;
    uint8_t *segment;                  // segment address in this process
    ossBlockHeader *block;
    void *fixed;                       // NULL when the fixed size is 0
    int fd;                            // the shared-memory object
    size_t mapSize;
    std::string objectName;
};

namespace koshm {

inline ossSegmentHeader *segmentHeader(ossIPCMemHandle *h) {
    return reinterpret_cast<ossSegmentHeader *>(h->segment);
}
inline ossMemRegion *segmentRegion(ossIPCMemHandle *h) {
    return reinterpret_cast<ossMemRegion *>(h->segment + OSSMEM_REGION_OFFSET);
}
// True for a live handle whose block still exists.
bool handleValid(ossIPCMemHandle *h);

// Creates or opens a segment of exactly segmentSize bytes (rounded to 4096)
// and creates the block; the size table is not consulted. exclusive: only
// a segment this call creates is used; an existing one (whoever made it)
// gives OSS_ERR_KEY_EXISTS and is left untouched.
Status segmentCreate(ossIPCMemHandle **handle, const char *resource, uint32_t key,
                     uint32_t fixedSize, uint32_t subLimit, void *base, uint64_t segmentSize,
                     bool exclusive);

// Maps the existing segment without attaching and, when it holds the block
// with key, calls inspect(segment header, fixed area, fixed size) under the
// table lock. False when there is no such segment or block.
bool segmentInspect(const char *resource, uint32_t key,
                    bool (*inspect)(ossSegmentHeader *, uint8_t *, uint32_t), bool &result);
// Removes the resource's object name (its mappings stay valid).
void segmentUnlink(const char *resource);

// Publishes the runs of ring-buffer writers whose channel lies in the
// segment and forgets them, before the segment is detached or destroyed
// (rambo_writers.cpp).
void retireWritersOf(ossIPCMemHandle *segment);

// Whether the process still exists and has not ended: 1 alive, 0 gone,
// -1 when it cannot be checked (errno kept).
int processAlive(uint32_t pid);

}  // namespace koshm

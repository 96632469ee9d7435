// rambo_writers.h: the process-local records of the threads that write
// through a ring-buffer handle, their slot runs, and the closer that
// publishes runs their threads have left idle.
//
// A thread that writes records in quick succession while a consumer drains
// reserves a run of slots (within one chunk) in one step and fills it
// record by record with plain stores; the run's bits and its chunk's filled
// count are set once, when the run is closed: by its thread when the next
// record does not fit, by the closer thread when the run has not grown for
// a tick (about a millisecond), or when the handle is released. The unused
// rest of a closed run is padding: each of its slots starts with a zero
// length word, which consumers skip. Records stay slot-aligned and each
// thread's records keep their order, since a thread's runs and single
// reservations follow one another on the slot counter.
//
// Every copy marks its thread's record active for its duration; that is
// what a releaser waits for (the handle's writersInProgress is no longer
// touched per record).
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

#include "rambo_internal.h"

namespace koshm {

struct Writers;  // per handle: its writer records

struct alignas(64) WriterState {
    // 1 while this thread copies through the handle (set with a full
    // fence, so that a closer that claims the run either sees it or is
    // seen by the copy).
    std::atomic<uint32_t> active{0};
    // kClaimFree, kClaimDeciding (another thread is about to close the
    // run), kClaimClosed (another thread closed it).
    std::atomic<uint32_t> claim{0};
    // The open run: slots [start, start + size) of the slot counter, of
    // which `used` hold records. Changed by the owner while active, read by
    // others (closer, releaser) once they own the claim.
    std::atomic<uint32_t> open{0};
    std::atomic<uint32_t> start{0}, size{0}, used{0};

    // The owner's alone.
    uint32_t runSlots = 0;  // size of the next run; 0: reserve each record on its own
    uint32_t streak = 0;    // records written on their own in quick succession
    int64_t lastSingleNs = 0;

    // The closer's alone: the run as seen at the last tick.
    uint32_t seenStart = 0, seenUsed = 0;
    bool seenOpen = false;

    // Guarded by the registry mutex.
    Writers *writers = nullptr;  // null once the handle was released
    int refs = 2;                // the thread's and the handle's
    uint64_t handleId = 0;
};

constexpr uint32_t kClaimFree = 0, kClaimDeciding = 1, kClaimClosed = 2;

// Smallest and largest run; a run closed full doubles the next.
constexpr uint32_t kRunMinSlots = 64;
constexpr uint32_t kRunMaxSlots = 512;

// This thread's record for the handle, registered on first use; null when
// the handle is being released (or the record cannot be made).
WriterState *writerFor(RamboHandle *h);

// Marks a copy by this thread under way, and takes back a run another
// thread closed meanwhile.
inline void enterCopy(WriterState &s) {
    s.active.store(1, std::memory_order_seq_cst);
    uint32_t c;
    for (uint32_t spins = 0; (c = s.claim.load(std::memory_order_acquire)) == kClaimDeciding; ++spins) {
        if (spins < 256) {
            cpuRelax();
        } else {
            sched_yield();  // the closing thread was preempted
        }
    }
    if (c == kClaimClosed) {
        // It was idle: the thread writes sparsely, so reserve per record.
        s.claim.store(kClaimFree, std::memory_order_relaxed);
        s.runSlots = 0;
        s.streak = 0;
    }
}
inline void leaveCopy(WriterState &s) { s.active.store(0, std::memory_order_release); }

// Whether the handle's writers are being released (no runs are opened
// then).
bool handleRetiring(RamboHandle *h);

// Sets the bits of slots [pos, pos + slots) (within one chunk) and adds
// them to the chunk's filled count, with release order.
void publishPiece(const Ring &r, uint32_t pos, uint32_t slots);
// Publishes the run's records and pads its unused slots (the caller owns
// the run: its thread while active, or a holder of the claim).
void publishRun(const Ring &r, uint32_t start, uint32_t size, uint32_t used);
// Closes the owner's open run (the owner, while active).
void closeOwnRun(const Ring &r, WriterState &s);
// Counts a run opened or closed (the closer sleeps while none is open).
void runOpened();
void runClosed();
// Whether runs may be used in this process (not when the closer thread
// could not be started).
bool runsEnabled();

// Before a handle is released: closes every run of its writers, waits for
// copies under way through it, and forgets its writer records. Copies must
// not begin through the handle once this has been called.
void retireWriters(RamboHandle *h);
// retireWritersOf (shm_internal.h) does the same for every handle of a
// segment, before the segment is detached (a caller may detach it directly).

}  // namespace koshm

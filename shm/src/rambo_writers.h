// rambo_writers.h: the process-local records of the threads that write
// through a ring-buffer handle, their deferred publications, and the closer
// that publishes for threads that have fallen silent.
//
// Every record still takes its own reservation on the slot counter, in the
// order the copies begin, so records keep their order across threads (a
// record whose copy began after another's ended lies after it). What a
// thread that writes in quick succession while a consumer drains saves is
// the publication: its pieces' bits and filled counts, the words every
// writer and the consumer share, are set for up to kPendingPieces pieces at
// once (a few cache-line transfers instead of two per record): by the
// thread when its list is full or before it waits for room or a dump, by
// the closer thread when the list has not grown for a tick (about a
// millisecond), and when the handle is released or the thread ends.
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

// Pieces a thread may hold unpublished.
constexpr uint32_t kPendingPieces = 32;

struct alignas(64) WriterState {
    // 1 while this thread copies through the handle (set with a full
    // fence, so that a closer that claims the record either sees it or is
    // seen by the copy).
    std::atomic<uint32_t> active{0};
    // kClaimFree, kClaimDeciding (another thread is about to publish for
    // this one), kClaimClosed (another thread published its pieces).
    std::atomic<uint32_t> claim{0};
    // 1 while pieces are unpublished; `used` of them are listed below, and
    // `appended` counts every piece ever listed (the closer's measure of
    // progress). Changed by the owner while active, read by others once they
    // own the claim.
    std::atomic<uint32_t> open{0};
    std::atomic<uint32_t> used{0};
    std::atomic<uint32_t> appended{0};
    uint32_t piecePos[kPendingPieces];    // ring position of the first slot
    uint32_t pieceSlots[kPendingPieces];  // within one chunk

    // The owner's alone.
    bool defer = false;     // publication is deferred (the thread writes fast)
    uint32_t streak = 0;    // records written in quick succession
    int64_t lastSingleNs = 0;

    // The closer's alone: `appended` as seen at the last tick.
    uint32_t seenAppended = 0;
    bool seenOpen = false;

    // Guarded by the registry mutex.
    Writers *writers = nullptr;  // null once the handle was released
    int refs = 2;                // the thread's and the handle's
    uint64_t handleId = 0;
};

constexpr uint32_t kClaimFree = 0, kClaimDeciding = 1, kClaimClosed = 2;

// This thread's record for the handle, registered on first use; null when
// the handle is being released (or the record cannot be made).
WriterState *writerFor(RamboHandle *h);

// Marks a copy by this thread under way, and notes that another thread
// published its pieces meanwhile (it had fallen silent).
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
        // It was idle: the thread writes sparsely, so publish per record.
        s.claim.store(kClaimFree, std::memory_order_relaxed);
        s.defer = false;
        s.streak = 0;
    }
}
inline void leaveCopy(WriterState &s) { s.active.store(0, std::memory_order_release); }

// Sets the bits of slots [pos, pos + slots) (within one chunk) and adds
// them to the chunk's filled count, with release order.
void publishPiece(const Ring &r, uint32_t pos, uint32_t slots);
// Lists a written piece for publication (the owner, while active),
// publishing the list first when it is full.
void deferPiece(const Ring &r, WriterState &s, uint32_t pos, uint32_t slots);
// Publishes the listed pieces (the owner while active, or a holder of the
// claim).
void publishOwn(const Ring &r, WriterState &s);
// Whether deferring may be used in this process (not when the closer
// thread could not be started).
bool deferEnabled();

// Before a handle is released: publishes the pieces of its writers, waits for
// copies under way through it, and forgets its writer records. Copies must
// not begin through the handle once this has been called.
void retireWriters(RamboHandle *h);
// retireWritersOf (shm_internal.h) does the same for every handle of a
// segment, before the segment is detached (a caller may detach it directly).

}  // namespace koshm

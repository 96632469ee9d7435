// rambo_internal.h: the ring buffer's process-local view of a control block,
// its flag operations and the drain sinks shared by the ring's sources.
#pragma once

#include <chrono>
#include <vector>

#include "shm_internal.h"

namespace koshm {

// Geometry of one channel as seen by this process. A consumer takes it once,
// validated against the block's fixed area, so a damaged control block can
// never steer its reads or writes outside the segment.
struct Ring {
    ossRamboCB *cb = nullptr;
    ossRamboChunkHeader *chunks = nullptr;
    uint8_t *data = nullptr;
    ossRamboStatus *status = nullptr;
    uint8_t *areaB = nullptr;
    uint32_t sizeB = 0;
    uint32_t chunkCount = 0;
    uint32_t totalSlots = 0;

    uint8_t *slot(uint32_t index) const { return data + static_cast<size_t>(index) * RAMBO_SLOT_SIZE; }
    ossRamboChunkHeader &chunk(uint32_t c) const { return chunks[c]; }
    uint32_t flags() const { return loadAcquire(cb->flags); }
};

// Reads the geometry of the handle's channel; false when the handle has no
// channel or (validate) the control block does not describe a ring that
// fits its block.
bool ringOf(RamboHandle *handle, Ring &ring, bool validate);

// The geometry a producer needs, from the control block's read-mostly
// words only; false when the handle has no channel.
bool producerView(RamboHandle *handle, Ring &ring);

// Flag updates are atomic read-modify-writes: the consumer, stoppers and
// dumps touch the same word from different threads and processes.
inline uint32_t flagsOr(Ring &r, uint32_t bits) { return word(r.cb->flags).fetch_or(bits, std::memory_order_acq_rel); }
inline uint32_t flagsAnd(Ring &r, uint32_t bits) { return word(r.cb->flags).fetch_and(bits, std::memory_order_acq_rel); }

// How long a live dump is waited for, by a new drain or dump and by
// producers (they then go on writing: at worst the dump copies a slot being
// written).
constexpr std::chrono::seconds kDumpWaitLimit{30};

// Sets `bit` (RAMBO_FLAG_DRAINING or RAMBO_FLAG_DUMP) and the owner word
// when the channel is valid and neither drained nor dumped, waiting (within
// a bound) for a running dump. A claim whose owner has ended is taken over.
// OSS_OK, RAMBO_ERR_NOT_VALID, RAMBO_ERR_DRAINING or OSS_ERR_BUSY.
Status claimChannel(Ring &r, uint32_t bit);
// Ends this process's claim: clears the bit (and stop), then the owner.
void releaseClaim(Ring &r, uint32_t bit);
// When the owner of the draining or dump flag has ended, clears its flags
// (and the owner word); true when the channel is no longer claimed by it.
bool reclaimIfOwnerEnded(Ring &r);

// Sets the stop flag if a consumer is draining; true when it did.
bool requestStop(Ring &r);
// Requests a stop and waits until the consumer has ended its final drain:
// OSS_OK, or OSS_ERR_BUSY when a live consumer did not end within the bound.
Status stopAndWait(Ring &r);

// The attach count, 1 when the process that last attached has gone, -1 when
// that cannot be checked (with the diagnostic when print is set). A segment
// that no process has attached to yet reports its count.
int32_t checkedAttachCount(RamboHandle *handle, bool print);

// Where a drain hands records to.
class Sink {
public:
    virtual ~Sink() = default;
    // True: record() receives complete records only; false: pieces of a
    // record that spans ranges are handed out as they are drained.
    virtual bool wholeRecords() const = 0;
    virtual Status record(const uint8_t *data, uint32_t length) = 0;
    // The range's records have been handed out; its slots are released next.
    virtual Status endRange() { return OSS_OK; }
    // The consumer is about to wait for data, or the drain ends.
    virtual Status idle() { return OSS_OK; }
};

// Drains the channel into sink (steps and rules in rambo_drain.cpp).
Status drain(RamboHandle *handle, Sink &sink);

}  // namespace koshm

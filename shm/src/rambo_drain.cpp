// rambo_drain.cpp: the single consumer of a ring buffer: full, partial and
// final drains, records carried across ranges, and the attach-count check
// that notices a producer that has gone.
//
// The consumer walks the chunks in order. A chunk whose filled count is a
// non-zero multiple of 4096 is delivered whole and released: its bitmap,
// drained and filled are cleared and the release position advances by one
// chunk, which lets producers that lapped the ring write into it. While the
// current chunk is not full the consumer waits; once its filled count has
// stood still for a millisecond it delivers what is there (a partial
// drain), and after a second without anything new it checks whether the
// producer is still attached. Within a chunk only the run of slots whose
// bits are set is ever parsed, so a slot reserved but not yet written is
// never mistaken for data, and the drained index only ever stops at a
// record's start, so a consumer that takes over after this one died (or a
// later drain after a failed delivery) resumes at a record boundary.
#include <sched.h>
#include <time.h>

#include <chrono>
#include <new>

#include "rambo_internal.h"

namespace koshm {
namespace {

using Clock = std::chrono::steady_clock;
// A partly filled chunk is handed out once its filled count has stood
// still this long: the producers have paused, and what they wrote should
// not wait for the chunk to fill.
constexpr auto kPartialAfter = std::chrono::microseconds(1000);
// With nothing new for this long, the consumer checks whether its producer
// has gone.
constexpr auto kIdleBeforeCheck = std::chrono::milliseconds(1000);
constexpr auto kQuiesceLimit = std::chrono::milliseconds(1000);
// Waiting for data: spin briefly (a chunk fills every few tens of
// microseconds under load), then sleep, longer the longer nothing comes,
// so that an idle consumer costs next to no processor time.
constexpr auto kSpinPhase = std::chrono::microseconds(50);
constexpr auto kPollGap = std::chrono::microseconds(4);
constexpr auto kShortSleepPhase = std::chrono::milliseconds(20);
constexpr long kShortSleepMicros = 100;
constexpr uint32_t kIdleSleepMs = 4;

void sleepMicros(long us) {
    struct timespec ts = {0, us * 1000};
    nanosleep(&ts, nullptr);
}

class Drainer {
public:
    Drainer(Ring &ring, RamboHandle *handle, Sink &sink) : r_(ring), h_(handle), sink_(sink) {}

    Status run() {
        start();
        Clock::time_point changed = Clock::now();  // when the current chunk last grew
        Clock::time_point checked = changed;       // last look for a gone producer
        uint32_t seen = loadAcquire(r_.chunk(cur_).filled);
        uint32_t tried = UINT32_MAX;               // filled count of the last partial drain
        for (;;) {
            if ((r_.flags() & RAMBO_FLAG_STOP) != 0) return finalDrain();
            ossRamboChunkHeader &ch = r_.chunk(cur_);
            const uint32_t f = loadAcquire(ch.filled);
            if (isFull(f)) {
                uint32_t done = 0;
                Status s = deliver(cur_, loadRelaxed(ch.drained), RAMBO_SLOTS_PER_CHUNK, true, done);
                if (s != OSS_OK) return s;
                const uint32_t next = (cur_ + 1) % r_.chunkCount;
                if (carrying_ && next != cur_ && carryRestSlots() <= RAMBO_SLOTS_PER_CHUNK) {
                    // The carried record ends in the next chunk: this one is
                    // kept until the record has been delivered, so that a
                    // failed delivery or a consumer that dies meanwhile
                    // leaves the record to the next drain, from its start.
                    storeRelaxed(r_.chunk(next).drained, carryTailSlots());
                    storeRelaxed(ch.drained, carryStart_);
                    holding_ = true;
                } else {
                    releaseChunk(cur_);
                }
                cur_ = next;
                changed = checked = Clock::now();
                seen = loadAcquire(r_.chunk(cur_).filled);
                tried = UINT32_MAX;
                continue;
            }
            const auto now = Clock::now();
            if (f != seen) {
                seen = f;
                changed = checked = now;
            }
            const auto quiet = now - changed;
            if (quiet >= kPartialAfter && f != tried) {
                tried = f;
                Status s = partialDrain(ch, f);
                if (s != OSS_OK) return s;
            }
            if (Status s = sink_.idle(); s != OSS_OK) return s;
            if (quiet < kSpinPhase) {
                // Poll a few microseconds apart: each look at the filled
                // count pulls its cache line away from the producers, who
                // add to it for every record.
                const auto until = Clock::now() + kPollGap;
                do {
                    for (int i = 0; i < 16; ++i) cpuRelax();
                } while (Clock::now() < until);
                continue;
            }
            if (quiet < kShortSleepPhase) {
                // A writer that was preempted holds the chunk up for a
                // scheduler slice or so; do not oversleep it.
                sleepMicros(kShortSleepMicros);
                continue;
            }
            ossSleep(kIdleSleepMs);
            if (now - checked < kIdleBeforeCheck) continue;
            checked = now;
            // Nothing new for a second: is the producer still there? Before
            // any process attached there is no producer to miss yet.
            if (loadRelaxed(segmentHeader(h_->segment)->lastAttachPid) == 0) continue;
            if (checkedAttachCount(h_, false) == 1) {
                ko_setShmAttachCount(h_, 1);
                return finalDrain();
            }
        }
    }

private:
    // Delivers the written run of the current, partly filled chunk after
    // its drained index (and a carried record whose rest is written).
    Status partialDrain(ossRamboChunkHeader &ch, uint32_t filled) {
        const uint32_t drained = loadRelaxed(ch.drained);
        if (filled % RAMBO_SLOTS_PER_CHUNK == drained && !carrying_) return OSS_OK;
        const uint32_t end = runEnd(cur_, drained, filled % RAMBO_SLOTS_PER_CHUNK);
        uint32_t done = drained;
        Status s = deliver(cur_, drained, end, false, done);
        if (s != OSS_OK) return s;
        if (done > drained) {
            clearBits(cur_, drained, done);
            storeRelaxed(ch.drained, done);
        }
        return OSS_OK;
    }

    static bool isFull(uint32_t filled) { return filled != 0 && filled % RAMBO_SLOTS_PER_CHUNK == 0; }

    static bool chunkEmpty(const ossRamboChunkHeader &c) {
        ossRamboChunkHeader &ch = const_cast<ossRamboChunkHeader &>(c);
        if (loadAcquire(ch.filled) != 0 || loadRelaxed(ch.drained) != 0) return false;
        for (uint32_t w = 0; w < RAMBO_BITMAP_WORDS; ++w)
            if (loadRelaxed(ch.bitmap[w]) != 0) return false;
        return true;
    }

    // Chooses the first chunk and the release position. The oldest data
    // lie in the first non-empty chunk after the one the slot counter
    // points into (a previous lap), else from chunk 0 of the current lap.
    void start() {
        const uint32_t n = r_.chunkCount, total = r_.totalSlots;
        if (loadAcquire(r_.chunk(0).filled) > RAMBO_SLOTS_PER_CHUNK)
            word(r_.status->overflow).store(1, std::memory_order_relaxed);
        const uint32_t counter = loadAcquire(r_.cb->slotCounter);
        const uint32_t counterChunk = (counter & (total - 1)) / RAMBO_SLOTS_PER_CHUNK;
        const uint32_t chunkStart = counter - counter % RAMBO_SLOTS_PER_CHUNK;
        uint32_t d = 1;
        for (; d < n; ++d)
            if (!chunkEmpty(r_.chunk((counterChunk + d) % n))) break;
        cur_ = (counterChunk + d) % n;
        release_ = chunkStart + d * RAMBO_SLOTS_PER_CHUNK - total;
        storeRelease(r_.cb->releasePosition, release_);
    }

    // End of the deliverable slots from `from`: the first slot whose bit is
    // clear, at most `limit` (the slots the filled count vouches for).
    uint32_t runEnd(uint32_t c, uint32_t from, uint32_t limit) const {
        ossRamboChunkHeader &ch = r_.chunk(c);
        uint32_t i = from;
        while (i < limit) {
            const uint32_t span = 32 - i % 32;
            uint32_t clear = ~(loadAcquire(ch.bitmap[i / 32]) >> (i % 32));
            if (span < 32) clear &= (1u << span) - 1;
            if (clear != 0) {
                const uint32_t end = i + static_cast<uint32_t>(__builtin_ctz(clear));
                return end < limit ? end : limit;
            }
            i += span;
        }
        return limit > from ? limit : from;
    }

    void clearBits(uint32_t c, uint32_t from, uint32_t to) {
        ossRamboChunkHeader &ch = r_.chunk(c);
        while (from < to) {
            const uint32_t bit = from % 32, n = to - from < 32 - bit ? to - from : 32 - bit;
            const uint32_t mask = (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1)) << bit;
            word(ch.bitmap[from / 32]).fetch_and(~mask, std::memory_order_relaxed);
            from += n;
        }
    }

    // Hands the chunk back to producers (see the file comment). A record
    // carried out of it continues at slot 0 of the next chunk: that chunk's
    // drained index is set past the record's end first, so that a consumer
    // that takes over after this one died resumes at a record boundary.
    void releaseChunk(uint32_t c) {
        const uint32_t next = (c + 1) % r_.chunkCount;
        if (carrying_ && next != c) storeRelaxed(r_.chunk(next).drained, carryTailSlots());
        resetChunk(c);
        if (carrying_ && next == c) storeRelaxed(r_.chunk(c).drained, carryTailSlots());
        release_ += RAMBO_SLOTS_PER_CHUNK;
        storeRelease(r_.cb->releasePosition, release_);
    }

    void resetChunk(uint32_t c) {
        ossRamboChunkHeader &ch = r_.chunk(c);
        for (uint32_t w = 0; w < RAMBO_BITMAP_WORDS; ++w) storeRelaxed(ch.bitmap[w], 0);
        storeRelaxed(ch.drained, 0);
        storeRelease(ch.filled, 0);
    }

    // Slots the carried record still occupies after the chunk it started
    // in, and those of them in the next chunk.
    uint32_t carryRestSlots() const {
        return static_cast<uint32_t>((static_cast<uint64_t>(carryLength_ - carryHave_) + RAMBO_SLOT_SIZE - 1) /
                                     RAMBO_SLOT_SIZE);
    }
    uint32_t carryTailSlots() const {
        const uint32_t slots = carryRestSlots();
        return slots < RAMBO_SLOTS_PER_CHUNK ? slots : RAMBO_SLOTS_PER_CHUNK;
    }

    // The chunk kept for a carried record (the one before the current) is
    // released once the record has been delivered.
    void releaseHeld() {
        if (!holding_) return;
        holding_ = false;
        const uint32_t held = (cur_ + r_.chunkCount - 1) % r_.chunkCount;
        resetChunk(held);
        release_ += RAMBO_SLOTS_PER_CHUNK;
        storeRelease(r_.cb->releasePosition, release_);
    }

    // Delivers the records in slots [from, to) of chunk c; `done` receives
    // the slot where delivery stopped. Only a range that ends at the end of
    // a complete chunk (`whole`) may leave a record unfinished: it runs
    // into the next chunk and is carried (whole-record sinks collect its
    // bytes, others get its pieces as they are drained); its rest is taken
    // from slot 0 of the next chunk once written there. In any other range
    // delivery stops at the start of a record that is not complete yet, so
    // the drained index never points into a record. On failure the chunk's
    // drained index is left where delivery can resume.
    Status deliver(uint32_t c, uint32_t from, uint32_t to, bool whole, uint32_t &done) {
        const uint32_t base = c * RAMBO_SLOTS_PER_CHUNK;
        const uint64_t maxLength = static_cast<uint64_t>(r_.totalSlots) * RAMBO_SLOT_SIZE - 4;
        uint32_t i = from;
        done = from;
        if (carrying_) {
            const uint32_t tail = carryTailSlots();
            if (runEnd(c, 0, tail) < tail) return OSS_OK;  // its rest is not written yet
            const uint32_t need = carryLength_ - carryHave_;
            const uint64_t avail = static_cast<uint64_t>(tail) * RAMBO_SLOT_SIZE;
            const uint32_t take = need < avail ? need : static_cast<uint32_t>(avail);
            const uint8_t *p = r_.slot(base);
            if (sink_.wholeRecords()) {
                std::memcpy(carry_.data() + carryHave_, p, take);
            } else if (sink_.record(p, take) != OSS_OK) {
                return fail(c, 0);  // the record's start is gone: it is lost
            }
            carryHave_ += take;
            if (carryHave_ < carryLength_) {  // the whole chunk belongs to the record
                done = to;
                return sink_.endRange() == OSS_OK ? OSS_OK : fail(c, 0);
            }
            carrying_ = false;
            if (sink_.wholeRecords()) {
                completed_.swap(carry_);
                if (sink_.record(completed_.data(), carryLength_) != OSS_OK) return fail(c, tail);
            }
            if (holding_ && sink_.endRange() != OSS_OK) return fail(c, tail);
            releaseHeld();
            if (i < tail) i = tail;
        }
        const uint32_t resumeAfterCarry = i;
        while (i < to) {
            const uint8_t *p = r_.slot(base + i);
            uint32_t length;
            std::memcpy(&length, p, 4);
            if (length == 0 || length > maxLength) {  // not a record start: skip the slot
                ++i;
                continue;
            }
            const uint64_t slots = (static_cast<uint64_t>(length) + 4 + RAMBO_SLOT_SIZE - 1) / RAMBO_SLOT_SIZE;
            if (i + slots <= to) {
                if (sink_.record(p + 4, length) != OSS_OK) return fail(c, i);
                i += static_cast<uint32_t>(slots);
                continue;
            }
            if (!whole) break;  // not complete yet: delivered from its start later
            const uint32_t have = (to - i) * RAMBO_SLOT_SIZE - 4;
            if (sink_.wholeRecords()) {
                try {
                    if (carry_.size() < length) carry_.resize(length);
                } catch (const std::bad_alloc &) {
                    return fail(c, i);
                }
                std::memcpy(carry_.data(), p + 4, have);
            } else if (sink_.record(p + 4, have) != OSS_OK) {
                return fail(c, i);
            }
            carrying_ = true;
            carryStart_ = i;
            carryLength_ = length;
            carryHave_ = have;
            i = to;
        }
        done = i;
        if (sink_.endRange() != OSS_OK) return fail(c, resumeAfterCarry);
        return OSS_OK;
    }

    // Leaves the chunk so that a later drain resumes at slot `resume`
    // (already delivered slots before it are released), then fails.
    Status fail(uint32_t c, uint32_t resume) {
        ossRamboChunkHeader &ch = r_.chunk(c);
        const uint32_t drained = loadRelaxed(ch.drained);
        if (resume > drained) {
            clearBits(c, drained, resume);
            storeRelaxed(ch.drained, resume);
        }
        // A kept chunk stays as it is: the next drain delivers the carried
        // record again, from its start.
        holding_ = false;
        carrying_ = false;
        return RAMBO_ERR_DELIVERY;
    }

    // True when every slot reserved in the current lap has been written.
    // (A chunk overwritten while nobody drained counts more than its lap.)
    bool quiescent() const {
        const uint32_t counter = loadAcquire(r_.cb->slotCounter);
        int64_t reserved = static_cast<int32_t>(counter - release_);
        if (reserved < 0) reserved = 0;
        if (reserved > r_.totalSlots) reserved = r_.totalSlots;
        // release_ is the start of the oldest chunk not released: the one
        // kept for a carried record, if any, else the current one.
        const uint32_t oldest = holding_ ? (cur_ + r_.chunkCount - 1) % r_.chunkCount : cur_;
        for (uint32_t d = 0; d < r_.chunkCount; ++d) {
            int64_t expected = reserved - static_cast<int64_t>(d) * RAMBO_SLOTS_PER_CHUNK;
            if (expected < 0) expected = 0;
            if (expected > RAMBO_SLOTS_PER_CHUNK) expected = RAMBO_SLOTS_PER_CHUNK;
            if (loadAcquire(r_.chunk((oldest + d) % r_.chunkCount).filled) < expected) return false;
        }
        return true;
    }

    // Delivers what is left in every chunk, from the current one, once.
    // Copies still under way get a bounded time to finish first. Parsing
    // stops at the first slot not written: what follows cannot be framed.
    Status finalDrain() {
        const auto deadline = Clock::now() + kQuiesceLimit;
        while (!quiescent() && Clock::now() < deadline) ossYield();
        Status result = OSS_OK;
        bool stopped = false;
        for (uint32_t k = 0; k < r_.chunkCount; ++k) {
            const uint32_t c = (cur_ + k) % r_.chunkCount;
            ossRamboChunkHeader &ch = r_.chunk(c);
            if (stopped) {
                resetChunk(c);
                continue;
            }
            const uint32_t f = loadAcquire(ch.filled);
            const uint32_t slots = isFull(f) ? RAMBO_SLOTS_PER_CHUNK : f % RAMBO_SLOTS_PER_CHUNK;
            const uint32_t drained = loadRelaxed(ch.drained);
            const uint32_t end = runEnd(c, drained, slots);
            if (slots < drained && !carrying_) result = RAMBO_ERR_DELIVERY;
            const bool whole = end == RAMBO_SLOTS_PER_CHUNK;
            uint32_t done = drained;
            if (deliver(c, drained, end, whole, done) != OSS_OK) return RAMBO_ERR_DELIVERY;
            if (whole && !carrying_) {
                resetChunk(c);
                continue;
            }
            if (whole) {
                // The carried record's rest lies at the start of the next.
                const uint32_t next = (c + 1) % r_.chunkCount;
                if (next != c) storeRelaxed(r_.chunk(next).drained, carryTailSlots());
                resetChunk(c);
                continue;
            }
            // Producers go on writing this chunk after the written run:
            // what was delivered is released, and the next drain resumes
            // at the first record not delivered, seeing the chunk full once
            // the rest is written.
            stopped = true;
            if (done > drained) {
                clearBits(c, drained, done);
                storeRelaxed(ch.drained, done);
            }
        }
        carrying_ = false;  // a record whose end was never written is dropped
        releaseHeld();
        if (sink_.idle() != OSS_OK) return RAMBO_ERR_DELIVERY;
        return result;
    }

    Ring &r_;
    RamboHandle *h_;
    Sink &sink_;
    uint32_t cur_ = 0;
    uint32_t release_ = 0;
    bool carrying_ = false;
    bool holding_ = false;  // the chunk before cur_ is kept for the carried record
    uint32_t carryStart_ = 0, carryLength_ = 0, carryHave_ = 0;
    std::vector<uint8_t> carry_, completed_;
};

}  // namespace

Status drain(RamboHandle *handle, Sink &sink) {
    Ring r;
    if (handle == nullptr || handle->controlBlock == nullptr) return OSS_ERR_INVALID;
    if (!ringOf(handle, r, true)) return RAMBO_ERR_NOT_VALID;
    if (Status s = claimChannel(r, RAMBO_FLAG_DRAINING); s != OSS_OK) return s;
    Status s = Drainer(r, handle, sink).run();
    releaseClaim(r, RAMBO_FLAG_DRAINING);
    return s;
}

}  // namespace koshm

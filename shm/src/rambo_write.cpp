// rambo_write.cpp: the lock-free producers of the ring buffer
// (ossRamboSlotCopy, ossRamboMultiSlotCopy, ossRamboBatchCopy).
//
// A record is a u32 length and the payload, over ceil((length + 4) / 32)
// consecutive slots. One atomic add on the slot counter reserves them (a
// batch reserves several records at once); each piece (the part in one
// chunk) is copied, then its bits are set and the chunk's filled count
// raised, both with release order so that a consumer that sees either also
// sees the bytes. A thread that writes fast while a consumer drains defers
// that publication and does it for many pieces at once (rambo_writers.h).
#include <time.h>

#include <chrono>

#include "rambo_internal.h"
#include "rambo_writers.h"

namespace koshm {

// Only what a copy needs, read from the control block's read-mostly
// words: the first cache line (the slot counter) is contended enough.
bool producerView(RamboHandle *h, Ring &r) {
    if (h == nullptr || h->controlBlock == nullptr) return false;
    ossRamboCB *cb = h->controlBlock;
    r.cb = cb;
    r.totalSlots = cb->totalSlots;
    r.chunkCount = cb->chunks;
    auto *base = reinterpret_cast<uint8_t *>(cb);
    r.chunks = reinterpret_cast<ossRamboChunkHeader *>(base + sizeof(ossRamboCB));
    r.data = base + cb->dataOffset;
    return r.totalSlots != 0;
}

namespace {

using Clock = std::chrono::steady_clock;
// A full ring whose consumer releases nothing for this long is given up
// on: new records are dropped (and counted) rather than wait for it. Once
// one producer has given up, the others (in any process) drop at once until
// the release position moves again (ossRamboCB::stalledAt).
constexpr auto kNoProgressLimit = std::chrono::seconds(5);
// How long a reserved copy waits for room once a stop was requested.
constexpr auto kStopWaitLimit = std::chrono::seconds(2);
constexpr uint64_t kStalled = uint64_t{1} << 32;

std::atomic_ref<uint64_t> stalledWord(Ring &r) { return std::atomic_ref<uint64_t>(r.cb->stalledAt); }
// True while the release position is still where a producer gave up.
bool stalledHere(Ring &r, uint32_t release) {
    return stalledWord(r).load(std::memory_order_acquire) == (kStalled | release);
}
// How often a waiting producer asks whether the consumer still exists.
constexpr auto kOwnerCheckEvery = std::chrono::milliseconds(20);

// True when slots [start, start + slots) may be written now: no consumer
// drains, or the consumer has released their previous content (the last
// slot lies within one ring's length of the release position).
bool haveRoom(const Ring &r, uint32_t start, uint32_t slots, uint32_t flags) {
    if ((flags & RAMBO_FLAG_DRAINING) == 0) return true;
    const uint32_t release = loadAcquire(r.cb->releasePosition);
    return static_cast<int32_t>(start + slots - release) <= static_cast<int32_t>(r.totalSlots);
}

// Waits for room for a piece whose slots are reserved. Each piece waits on
// its own, so a record's first piece can complete the chunk whose release
// its later pieces wait for. A consumer that has ended (killed in its
// drain) is cleared away, and the ring then works as one nobody drains.
// False when a stop was requested while waiting (the copy is given up).
bool waitForRoom(Ring &r, uint32_t start, uint32_t slots, WriterState *s = nullptr) {
    // The consumer may need this thread's unpublished pieces to get on.
    if (s != nullptr && s->open.load(std::memory_order_relaxed) != 0 && !haveRoom(r, start, slots, r.flags()))
        publishOwn(r, *s);
    Backoff wait;
    auto nextCheck = Clock::time_point{};
    auto stopSeen = Clock::time_point{};
    for (uint32_t round = 0;; ++round) {
        const uint32_t f = r.flags();
        if (haveRoom(r, start, slots, f)) return true;
        if ((f & RAMBO_FLAG_STOP) != 0) {
            // The consumer is finishing: its final drain releases what it
            // takes, and once it has ended the ring is written as one
            // nobody drains. Giving the reserved slots up at once would
            // leave a hole that the next consumer of this ring could never
            // frame (it would wait for it for ever, and every producer with
            // it), so the copy waits for that, within a bound for a
            // consumer that stays.
            const auto now = Clock::now();
            if (stopSeen == Clock::time_point{}) stopSeen = now;
            else if (now - stopSeen >= kStopWaitLimit) return false;
        }
        if (round >= 64) {
            const auto now = Clock::now();
            if (now >= nextCheck) {
                nextCheck = now + kOwnerCheckEvery;
                reclaimIfOwnerEnded(r);
            }
        }
        wait.pause();
    }
}

// Producers wait while a dump copies the ring; a dumper that has ended is
// cleared away, a live one waited for within a bound.
void waitWhileDumping(Ring &r) {
    Backoff wait;
    auto nextCheck = Clock::now();
    const auto deadline = nextCheck + kDumpWaitLimit;
    while ((r.flags() & RAMBO_FLAG_DUMP) != 0 && Clock::now() < deadline) {
        wait.pause();
        if (Clock::now() >= nextCheck) {
            nextCheck = Clock::now() + kOwnerCheckEvery;
            reclaimIfOwnerEnded(r);
        }
    }
}

// Before reserving: while the ring is full and its consumer makes no
// progress for the bound, the record is dropped instead (false).
// A reservation is never given up once made: its slots would stay a hole
// that the consumer cannot frame.
// Only the first piece counts, as for the waits after reserving: a record
// that runs into the next chunk completes the chunk that must be released
// first.
uint32_t firstPiece(uint32_t counter, uint32_t slots) {
    const uint32_t toEnd = RAMBO_SLOTS_PER_CHUNK - counter % RAMBO_SLOTS_PER_CHUNK;
    return slots < toEnd ? slots : toEnd;
}

// Whether this thread's last reservation found a chunk or more of room to
// spare: the look before reserving (which pulls the slot counter's line
// once more) is then skipped. At worst a thread reserves one record more
// before it notices the ring filling up; that record then waits for room.
thread_local bool t_roomy = false;

void noteRoom(const Ring &r, uint32_t end) {
    const uint32_t release = loadAcquire(r.cb->releasePosition);
    t_roomy = (r.flags() & RAMBO_FLAG_DRAINING) == 0 ||
              static_cast<int32_t>(release + r.totalSlots - end) >= static_cast<int32_t>(RAMBO_SLOTS_PER_CHUNK);
}

bool roomBeforeReserving(Ring &r, uint32_t slots, uint32_t records = 1, WriterState *s = nullptr) {
    if (t_roomy) return true;
    uint32_t f = r.flags();
    if ((f & RAMBO_FLAG_DRAINING) == 0) return true;
    uint32_t counter = loadRelaxed(r.cb->slotCounter);
    if (haveRoom(r, counter, firstPiece(counter, slots), f)) return true;
    if (s != nullptr && s->open.load(std::memory_order_relaxed) != 0) publishOwn(r, *s);
    uint32_t seenRelease = loadAcquire(r.cb->releasePosition);
    if (stalledHere(r, seenRelease)) {
        // Given up on already, and nothing released since: dropped at once,
        // though a consumer that has ended is still noticed.
        static thread_local Clock::time_point nextOwnerCheck;
        const auto now = Clock::now();
        if (now >= nextOwnerCheck) {
            nextOwnerCheck = now + kOwnerCheckEvery;
            if (reclaimIfOwnerEnded(r)) return true;
        }
        word(r.cb->droppedRecords).fetch_add(records, std::memory_order_relaxed);
        return false;
    }
    Backoff wait;
    auto progressAt = Clock::now();
    auto nextCheck = progressAt;
    for (;;) {
        wait.pause();
        f = r.flags();
        counter = loadRelaxed(r.cb->slotCounter);
        if (haveRoom(r, counter, firstPiece(counter, slots), f)) return true;
        if ((f & RAMBO_FLAG_STOP) != 0) return false;
        const auto now = Clock::now();
        const uint32_t release = loadAcquire(r.cb->releasePosition);
        if (release != seenRelease) {
            seenRelease = release;
            progressAt = now;
        }
        if (now >= nextCheck) {
            nextCheck = now + kOwnerCheckEvery;
            if (reclaimIfOwnerEnded(r)) return true;
        }
        if (now - progressAt >= kNoProgressLimit) {
            stalledWord(r).store(kStalled | seenRelease, std::memory_order_release);
            word(r.cb->droppedRecords).fetch_add(records, std::memory_order_relaxed);
            return false;
        }
    }
}

// One record: one reservation of exactly its slots (so that records keep
// the order in which their copies began, also across threads), copied
// piece by piece (the part in one chunk). Each piece is published as soon
// as it is written, or, for a thread that defers (rambo_writers.h), noted
// for publication with its next pieces. False when the copy was given up
// (stop or no room for the bound).
bool copySingle(Ring &r, WriterState &s, const void *data, uint32_t length, uint32_t slots) {
    if (!roomBeforeReserving(r, slots, 1, &s)) return false;
    const uint32_t start = word(r.cb->slotCounter).fetch_add(slots, std::memory_order_acq_rel);
    noteRoom(r, start + slots);
    const bool defer = s.defer && (r.flags() & RAMBO_FLAG_DRAINING) != 0 && deferEnabled();

    const uint32_t mask = r.totalSlots - 1;  // a power of two
    uint32_t pos = start & mask;
    const auto *src = static_cast<const uint8_t *>(data);
    uint32_t left = length;  // payload bytes still to copy
    uint32_t remaining = slots;
    bool first = true;
    while (remaining > 0) {
        const uint32_t inChunk = pos % RAMBO_SLOTS_PER_CHUNK;
        const uint32_t k = remaining < RAMBO_SLOTS_PER_CHUNK - inChunk ? remaining
                                                                       : RAMBO_SLOTS_PER_CHUNK - inChunk;
        if (!waitForRoom(r, start + (slots - remaining), k, &s)) return false;
        uint8_t *dst = r.slot(pos);
        uint64_t room = static_cast<uint64_t>(k) * RAMBO_SLOT_SIZE;
        if (first) {
            std::memcpy(dst, &length, 4);  // little-endian on this host, as the layout requires
            dst += 4;
            room -= 4;
            first = false;
        }
        const uint32_t n = left < room ? left : static_cast<uint32_t>(room);
        std::memcpy(dst, src, n);
        src += n;
        left -= n;
        if (defer) {
            deferPiece(r, s, pos, k);
        } else {
            publishPiece(r, pos, k);
        }
        remaining -= k;
        pos = (pos + k) & mask;
    }
    return true;
}

// A thread that writes single records in quick succession (16 within a
// couple of milliseconds each) starts deferring their publication.
constexpr int64_t kStreakGapNs = 2000000;
constexpr uint32_t kStreakRecords = 16;

int64_t coarseNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void notePace(WriterState &s) {
    if (s.defer) return;
    const int64_t now = coarseNow();
    s.streak = now - s.lastSingleNs <= kStreakGapNs ? s.streak + 1 : 1;
    s.lastSingleNs = now;
    if (s.streak >= kStreakRecords) s.defer = true;
}

// Keeps the thread's copy marked for its duration.
class CopyScope {
public:
    explicit CopyScope(WriterState &s) : s_(s) { enterCopy(s); }
    ~CopyScope() { leaveCopy(s_); }
    CopyScope(const CopyScope &) = delete;
    CopyScope &operator=(const CopyScope &) = delete;
private:
    WriterState &s_;
};

Status copyRecord(RamboHandle *h, const void *data, uint32_t length) {
    if (h == nullptr || data == nullptr) return OSS_ERR_INVALID;
    if (length == 0) return OSS_OK;
    Ring r;
    if (!producerView(h, r)) return OSS_ERR_INVALID;
    // A record longer than the ring would overwrite itself.
    if (static_cast<uint64_t>(length) + 4 > static_cast<uint64_t>(r.totalSlots) * RAMBO_SLOT_SIZE)
        return OSS_ERR_INVALID;
    const uint32_t slots = static_cast<uint32_t>((static_cast<uint64_t>(length) + 4 + RAMBO_SLOT_SIZE - 1) /
                                                 RAMBO_SLOT_SIZE);
    WriterState *s = writerFor(h);
    if (s == nullptr) return OSS_ERR_INVALID;  // the handle is being released
    // A dump waits for every reserved slot to be written: a thread waiting
    // for it is not copying, so that its open run can be closed for it.
    if ((r.flags() & RAMBO_FLAG_DUMP) != 0) waitWhileDumping(r);
    CopyScope copy(*s);
    copySingle(r, *s, data, length, slots);
    notePace(*s);
    return OSS_OK;
}

uint32_t slotsOf(uint32_t length) {
    return static_cast<uint32_t>((static_cast<uint64_t>(length) + 4 + RAMBO_SLOT_SIZE - 1) / RAMBO_SLOT_SIZE);
}

// Copies the bytes of the records that fall into the virtual byte range
// [lo, hi) of a reservation to dst (the ring address of byte lo). Record i
// starts at byte offsets[i]: its length word, then its payload. `next` is
// the first record not yet copied to its end.
void copyClipped(const ossRamboRecord *records, const uint64_t *offsets, uint32_t count, uint32_t &next,
                 uint64_t lo, uint64_t hi, uint8_t *dst) {
    // Copies the bytes [at, at + n) of the reservation that lie in [lo, hi).
    auto put = [&](uint64_t at, const void *src, uint64_t n) {
        const uint64_t from = at > lo ? at : lo, to = at + n < hi ? at + n : hi;
        if (from < to) std::memcpy(dst + (from - lo), static_cast<const uint8_t *>(src) + (from - at), to - from);
    };
    for (uint32_t i = next; i < count; ++i) {
        const uint64_t begin = offsets[i];
        if (begin >= hi) return;
        const uint32_t length = records[i].length;  // little-endian on this host, as the layout requires
        put(begin, &length, 4);
        put(begin + 4, records[i].data, length);
        if (begin + 4 + length > hi) return;  // continues in the next piece
        next = i + 1;
    }
}

// Several records under one reservation: one add on the slot counter, and
// per piece (the part of the reservation in one chunk) one wait for room,
// the bits and one add on the filled count. Each record starts at a slot
// boundary, exactly as if written one by one.
constexpr uint32_t kBatchSlots = 1024;  // largest reservation made at once

Status copyBatch(RamboHandle *h, const ossRamboRecord *records, uint32_t count) {
    if (h == nullptr || (records == nullptr && count > 0)) return OSS_ERR_INVALID;
    Ring r;
    if (!producerView(h, r)) return OSS_ERR_INVALID;
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].data == nullptr && records[i].length > 0) return OSS_ERR_INVALID;
        if (static_cast<uint64_t>(records[i].length) + 4 > static_cast<uint64_t>(r.totalSlots) * RAMBO_SLOT_SIZE)
            return OSS_ERR_INVALID;
    }
    WriterState *s = writerFor(h);
    if (s == nullptr) return OSS_ERR_INVALID;  // the handle is being released
    CopyScope copy(*s);
    constexpr uint32_t kGroup = 64;
    uint64_t offsets[kGroup];
    const uint32_t mask = r.totalSlots - 1;
    for (uint32_t first = 0; first < count;) {
        // The next group: records taken while they fit one reservation (a
        // long record makes a reservation of its own).
        uint32_t n = 0, slots = 0;
        while (first + n < count && n < kGroup) {
            const uint32_t length = records[first + n].length;
            if (length == 0) {  // an empty record is no record
                if (n == 0) {
                    ++first;
                    continue;
                }
                break;
            }
            const uint32_t k = slotsOf(length);
            if (n > 0 && slots + k > kBatchSlots) break;
            offsets[n] = static_cast<uint64_t>(slots) * RAMBO_SLOT_SIZE;
            slots += k;
            ++n;
        }
        if (n == 0) break;
        const ossRamboRecord *group = records + first;
        first += n;
        if ((r.flags() & RAMBO_FLAG_DUMP) != 0) {
            // The dump waits for this thread's unpublished pieces.
            if (s->open.load(std::memory_order_relaxed) != 0) publishOwn(r, *s);
            waitWhileDumping(r);
        }
        if (!roomBeforeReserving(r, slots, n, s)) continue;
        const uint32_t start = word(r.cb->slotCounter).fetch_add(slots, std::memory_order_acq_rel);
        noteRoom(r, start + slots);
        uint32_t pos = start & mask, done = 0, next = 0;
        while (done < slots) {
            const uint32_t inChunk = pos % RAMBO_SLOTS_PER_CHUNK;
            const uint32_t k = slots - done < RAMBO_SLOTS_PER_CHUNK - inChunk ? slots - done
                                                                            : RAMBO_SLOTS_PER_CHUNK - inChunk;
            if (!waitForRoom(r, start + done, k, s)) return OSS_OK;
            copyClipped(group, offsets, n, next, static_cast<uint64_t>(done) * RAMBO_SLOT_SIZE,
                        static_cast<uint64_t>(done + k) * RAMBO_SLOT_SIZE, r.slot(pos));
            publishPiece(r, pos, k);
            done += k;
            pos = (pos + k) & mask;
        }
    }
    return OSS_OK;
}

}  // namespace
}  // namespace koshm

extern "C" {

KO_EXPORT int32_t ossRamboBatchCopy(RamboHandle *handle, const ossRamboRecord *records, uint32_t count) {
    return koshm::copyBatch(handle, records, count);
}

KO_EXPORT int32_t ossRamboSlotCopy(RamboHandle *handle, const void *data, uint32_t length) {
    return koshm::copyRecord(handle, data, length);
}

KO_EXPORT int32_t ossRamboMultiSlotCopy(RamboHandle *handle, const void *data, uint32_t length) {
    return koshm::copyRecord(handle, data, length);
}

}  // extern "C"

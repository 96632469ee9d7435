// rambo_write.cpp: the lock-free producers of the ring buffer
// (ossRamboSlotCopy, ossRamboMultiSlotCopy).
//
// A record is a u32 length and the payload, over ceil((length + 4) / 32)
// consecutive slots. One atomic add on the slot counter reserves them; each
// piece (the part in one chunk) is copied, then its bits are set and the
// chunk's filled count raised, both with release order so that a consumer
// that sees either also sees the bytes.
#include "rambo_internal.h"

namespace koshm {
namespace {

// Keeps writersInProgress raised for the life of one copy.
class WriterScope {
public:
    explicit WriterScope(RamboHandle *h) : count_(h->writersInProgress) {
        word(count_).fetch_add(1, std::memory_order_acq_rel);
    }
    ~WriterScope() { word(count_).fetch_sub(1, std::memory_order_release); }
    WriterScope(const WriterScope &) = delete;
    WriterScope &operator=(const WriterScope &) = delete;
private:
    uint32_t &count_;
};

void setBits(ossRamboChunkHeader &ch, uint32_t first, uint32_t count) {
    while (count > 0) {
        const uint32_t w = first / 32, bit = first % 32;
        const uint32_t n = count < 32 - bit ? count : 32 - bit;
        const uint32_t mask = (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1)) << bit;
        word(ch.bitmap[w]).fetch_or(mask, std::memory_order_release);
        first += n;
        count -= n;
    }
}

// While a consumer drains, a slot may be written only once the consumer has
// released its previous content: the piece's last slot must lie within one
// ring's length of the release position. Each piece waits on its own, so a
// record's first piece can complete the chunk whose release its later
// pieces wait for. False when a stop was requested
// while waiting (the copy is then given up).
bool waitForRoom(const Ring &r, uint32_t start, uint32_t slots) {
    Backoff wait;
    for (;;) {
        const uint32_t f = r.flags();
        if ((f & RAMBO_FLAG_DRAINING) == 0) return true;
        const uint32_t release = loadAcquire(r.cb->releasePosition);
        if (static_cast<int32_t>(start + slots - release) <= static_cast<int32_t>(r.totalSlots))
            return true;
        if ((f & RAMBO_FLAG_STOP) != 0) return false;
        wait.pause();
    }
}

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
    WriterScope writer(h);
    {
        Backoff wait;
        while ((r.flags() & RAMBO_FLAG_DUMP) != 0) wait.pause();
    }
    const uint32_t start = word(r.cb->slotCounter).fetch_add(slots, std::memory_order_acq_rel);

    const uint32_t mask = r.totalSlots - 1;  // a power of two
    uint32_t pos = start & mask;
    const auto *src = static_cast<const uint8_t *>(data);
    uint32_t left = length;  // payload bytes still to copy
    uint32_t remaining = slots;
    bool first = true;
    while (remaining > 0) {
        const uint32_t chunk = pos / RAMBO_SLOTS_PER_CHUNK;
        const uint32_t inChunk = pos % RAMBO_SLOTS_PER_CHUNK;
        const uint32_t k = remaining < RAMBO_SLOTS_PER_CHUNK - inChunk ? remaining
                                                                       : RAMBO_SLOTS_PER_CHUNK - inChunk;
        if (!waitForRoom(r, start + (slots - remaining), k)) return OSS_OK;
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
        ossRamboChunkHeader &ch = r.chunk(chunk);
        setBits(ch, inChunk, k);
        word(ch.filled).fetch_add(k, std::memory_order_release);
        remaining -= k;
        pos = (pos + k) & mask;
    }
    return OSS_OK;
}

}  // namespace
}  // namespace koshm

extern "C" {

KO_EXPORT int32_t ossRamboSlotCopy(RamboHandle *handle, const void *data, uint32_t length) {
    return koshm::copyRecord(handle, data, length);
}

KO_EXPORT int32_t ossRamboMultiSlotCopy(RamboHandle *handle, const void *data, uint32_t length) {
    return koshm::copyRecord(handle, data, length);
}

}  // extern "C"

// rambo_channel.cpp: creating, attaching, stopping and destroying ring-buffer
// channels, their flags and attach counts.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "rambo_internal.h"
#include "rambo_writers.h"

namespace koshm {

void resetResSizes();

namespace {

constexpr uint32_t kFixedOverhead =
    OSSMEM_REGION_OFFSET + sizeof(ossMemRegion) + sizeof(ossBlockHeader) + OSSMEM_GRANULE;

std::string channelName(const char *name) {
    std::string n(name);
    if (n.size() > RAMBO_NAME_MAX) n.resize(RAMBO_NAME_MAX);
    return n;
}

uint32_t fixedSizeOf(RamboHandle *h) {
    // The block header precedes the fixed area.
    auto *b = reinterpret_cast<ossBlockHeader *>(reinterpret_cast<uint8_t *>(h->controlBlock) -
                                                 sizeof(ossBlockHeader));
    return b->fixedSize;
}

// A channel whose creator and last attacher have both gone is left over
// from processes that ended without destroying it (the host keeps named
// objects until they are removed).
bool abandoned(ossSegmentHeader *hdr, uint8_t *fixed, uint32_t fixedSize) {
    if (fixedSize < sizeof(ossRamboCB)) return false;
    const auto *cb = reinterpret_cast<const ossRamboCB *>(fixed);
    const uint32_t creator = cb->creatorPid;
    const uint32_t attacher = loadRelaxed(hdr->lastAttachPid);
    return creator != 0 && processAlive(creator) == 0 && (attacher == 0 || processAlive(attacher) == 0);
}

}  // namespace

bool ringOf(RamboHandle *h, Ring &r, bool validate) {
    if (h == nullptr || h->controlBlock == nullptr) return false;
    ossRamboCB *cb = h->controlBlock;
    auto *base = reinterpret_cast<uint8_t *>(cb);
    r.cb = cb;
    r.chunkCount = cb->chunks;
    r.totalSlots = cb->totalSlots;
    const uint32_t dataOff = cb->dataOffset, statusOff = cb->statusOffset;
    if (validate) {
        if (!handleValid(h->segment)) return false;
        const uint64_t fixed = fixedSizeOf(h);
        const uint64_t n = r.chunkCount;
        if (std::memcmp(cb->eyeCatcher, RAMBO_CB_EYE, 8) != 0 || n == 0 || (n & (n - 1)) != 0 ||
            n > RAMBO_MAX_SIZE / RAMBO_CHUNK_BYTES || r.totalSlots != n * RAMBO_SLOTS_PER_CHUNK ||
            cb->chunkHeaderOffset != sizeof(ossRamboCB) ||
            cb->chunkHeaderSize != n * sizeof(ossRamboChunkHeader) || dataOff % 4 != 0 ||
            statusOff % 4 != 0 || statusOff < sizeof(ossRamboCB) + n * sizeof(ossRamboChunkHeader) ||
            static_cast<uint64_t>(statusOff) + sizeof(ossRamboStatus) > dataOff ||
            dataOff + n * RAMBO_CHUNK_BYTES > fixed)
            return false;
        const uint32_t bOff = cb->areaBOffset;
        const uint32_t sizeB = reinterpret_cast<ossRamboStatus *>(base + statusOff)->sizeB;
        if (bOff != 0 && static_cast<uint64_t>(bOff) + sizeB > dataOff) return false;
    }
    r.chunks = reinterpret_cast<ossRamboChunkHeader *>(base + sizeof(ossRamboCB));
    r.data = base + dataOff;
    r.status = reinterpret_cast<ossRamboStatus *>(base + statusOff);
    r.areaB = cb->areaBOffset != 0 ? base + cb->areaBOffset : nullptr;
    r.sizeB = r.areaB != nullptr ? r.status->sizeB : 0;
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;
// How long stop-and-wait waits for a live consumer's final drain (which
// may let producers finish their copies and write out a whole ring).
constexpr auto kStopWaitLimit = std::chrono::seconds(10);
constexpr auto kOwnerCheckEvery = std::chrono::milliseconds(10);

uint32_t self() { return static_cast<uint32_t>(getpid()); }

// The owner has ended (not merely: cannot be checked).
bool ownerEnded(uint32_t owner) { return owner != 0 && owner != self() && processAlive(owner) == 0; }

}  // namespace

bool reclaimIfOwnerEnded(Ring &r) {
    auto owner = word(r.cb->ownerPid);
    uint32_t o = owner.load(std::memory_order_acquire);
    if (!ownerEnded(o)) return o == 0 && (r.flags() & (RAMBO_FLAG_DRAINING | RAMBO_FLAG_DUMP)) == 0;
    // Taking the owner word first makes sure only one party clears the
    // ended owner's flags, and never those of a claim made after it.
    if (!owner.compare_exchange_strong(o, self(), std::memory_order_acq_rel)) return false;
    flagsAnd(r, ~(RAMBO_FLAG_DRAINING | RAMBO_FLAG_STOP | RAMBO_FLAG_DUMP));
    uint32_t mine = self();
    owner.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
    return true;
}

Status claimChannel(Ring &r, uint32_t bit) {
    constexpr uint32_t kBusy = RAMBO_FLAG_DRAINING | RAMBO_FLAG_DUMP;
    auto flags = word(r.cb->flags);
    auto owner = word(r.cb->ownerPid);
    const uint32_t me = self();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLockWaitLimitMs);
    const auto dumpDeadline = Clock::now() + kDumpWaitLimit;
    auto nextCheck = Clock::now();
    Backoff wait;
    for (;;) {
        uint32_t f = flags.load(std::memory_order_acquire);
        if ((f & RAMBO_FLAG_VALID) == 0) return RAMBO_ERR_NOT_VALID;
        uint32_t o = owner.load(std::memory_order_acquire);
        bool took = false;
        if (o == 0) {
            took = (f & kBusy) == 0 && owner.compare_exchange_strong(o, me, std::memory_order_acq_rel);
        } else if (o != me && Clock::now() >= nextCheck) {
            nextCheck = Clock::now() + kOwnerCheckEvery;
            if (ownerEnded(o) && owner.compare_exchange_strong(o, me, std::memory_order_acq_rel)) {
                // The ended owner's drain or dump is ours to clear.
                flagsAnd(r, ~(RAMBO_FLAG_DRAINING | RAMBO_FLAG_STOP | RAMBO_FLAG_DUMP));
                took = true;
            }
        }
        if (took) {
            f = flags.load(std::memory_order_acquire);
            while ((f & kBusy) == 0) {
                if (flags.compare_exchange_weak(f, f | bit, std::memory_order_acq_rel)) return OSS_OK;
            }
            // A reader that knows only the flags claimed them meanwhile.
            uint32_t mine = me;
            owner.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
        }
        if ((f & RAMBO_FLAG_DRAINING) != 0) return RAMBO_ERR_DRAINING;
        // A dump is running (a large ring takes a while to write out), or
        // another claim is being made or ended.
        const auto now = Clock::now();
        if ((f & RAMBO_FLAG_DUMP) != 0 ? now >= dumpDeadline : now >= deadline)
            return (f & RAMBO_FLAG_DUMP) != 0 ? OSS_ERR_BUSY : RAMBO_ERR_DRAINING;
        wait.pause();
    }
}

void releaseClaim(Ring &r, uint32_t bit) {
    flagsAnd(r, ~(bit | (bit == RAMBO_FLAG_DRAINING ? RAMBO_FLAG_STOP : 0u)));
    uint32_t me = self();
    word(r.cb->ownerPid).compare_exchange_strong(me, 0, std::memory_order_acq_rel);
}

bool requestStop(Ring &r) {
    auto flags = word(r.cb->flags);
    uint32_t f = flags.load(std::memory_order_acquire);
    while ((f & RAMBO_FLAG_DRAINING) != 0) {
        if (flags.compare_exchange_weak(f, f | RAMBO_FLAG_STOP, std::memory_order_acq_rel)) return true;
    }
    return false;
}

Status stopAndWait(Ring &r) {
    if (!requestStop(r)) return OSS_OK;
    const uint32_t both = RAMBO_FLAG_DRAINING | RAMBO_FLAG_STOP;
    const auto deadline = Clock::now() + kStopWaitLimit;
    auto nextCheck = Clock::now() + kOwnerCheckEvery;
    while ((r.flags() & both) == both) {
        const auto now = Clock::now();
        if (now >= nextCheck) {
            // A consumer killed in its drain never clears its flags.
            if (ownerEnded(loadAcquire(r.cb->ownerPid)) && reclaimIfOwnerEnded(r)) return OSS_OK;
            nextCheck = now + kOwnerCheckEvery;
        }
        if (now >= deadline) return OSS_ERR_BUSY;
        ossYield();
    }
    return OSS_OK;
}

int32_t checkedAttachCount(RamboHandle *h, bool print) {
    if (h == nullptr || h->segment == nullptr || h->segment->marker != OSSMEM_MARKER) return -1;
    // Two plain reads: each word is read whole, and a lock that another
    // process may hold is not worth waiting for to read them.
    ossSegmentHeader *hdr = segmentHeader(h->segment);
    const uint32_t pid = loadAcquire(hdr->lastAttachPid);
    const uint32_t count = loadAcquire(hdr->attachCount);
    if (pid == 0) return static_cast<int32_t>(count);
    switch (processAlive(pid)) {
        case 1: return static_cast<int32_t>(count);
        case 0: return 1;
        default:
            if (print) {
                printf("ossIPCMemAttachCount:  OpenProcess failed with error %d\n", errno);
                fflush(stdout);
            }
            return -1;
    }
}

}  // namespace koshm

using namespace koshm;

extern "C" {

KO_EXPORT int32_t ossRamboCreate(const char *name, uint32_t size, uint32_t sizeA, uint32_t sizeB,
                                 RamboHandle *handle, void **areaA, void **areaB) {
    if (areaA != nullptr) *areaA = nullptr;
    if (areaB != nullptr) *areaB = nullptr;
    if (name == nullptr) return RAMBO_ERR_NO_NAME;
    if (size < RAMBO_MIN_SIZE || size > RAMBO_MAX_SIZE) return RAMBO_ERR_SIZE;
    if (handle == nullptr) return RAMBO_ERR_NO_HANDLE;
    handle->controlBlock = nullptr;
    handle->segment = nullptr;
    word(handle->writersInProgress).store(0, std::memory_order_relaxed);
    handle->writers = nullptr;

    uint32_t ringSize = RAMBO_MIN_SIZE;
    while (ringSize * 2ull <= size) ringSize *= 2;
    const uint32_t chunks = ringSize / RAMBO_CHUNK_BYTES;
    const uint64_t a = roundUp(sizeA, 4), b = roundUp(sizeB, 4);
    // Order after the control block: chunk headers, area A, status, area B, data.
    const uint64_t headersOff = sizeof(ossRamboCB);
    const uint64_t aOff = headersOff + static_cast<uint64_t>(chunks) * sizeof(ossRamboChunkHeader);
    const uint64_t statusOff = aOff + a;
    const uint64_t bOff = statusOff + sizeof(ossRamboStatus);
    const uint64_t dataOff = bOff + b;
    const uint64_t fixed = dataOff + ringSize;
    // The segment also holds its own header, the allocator's and the
    // block's; size it so that they always fit.
    const uint64_t segmentSize = roundUp(fixed + kFixedOverhead, OSSMEM_PAGE);
    if (segmentSize > 0xFFFF0000ull) return RAMBO_ERR_SIZE;

    const std::string channel = channelName(name);
    resetResSizes();
    ossIPCMemSetResSize(channel.c_str(), static_cast<uint32_t>(segmentSize));
    ossIPCMemHandle *seg = nullptr;
    // Only a segment made here is used: one of that name that exists
    // already (another daemon's, or one any local process made, since
    // segments are world-writable) is never adopted, only replaced when
    // everyone who used it has ended.
    Status s = segmentCreate(&seg, channel.c_str(), RAMBO_KEY, static_cast<uint32_t>(fixed), 0,
                             nullptr, segmentSize, true);
    bool stale = false;
    if (s == OSS_ERR_KEY_EXISTS && segmentInspect(channel.c_str(), RAMBO_KEY, abandoned, stale) && stale) {
        segmentUnlink(channel.c_str());
        s = segmentCreate(&seg, channel.c_str(), RAMBO_KEY, static_cast<uint32_t>(fixed), 0, nullptr,
                          segmentSize, true);
    }
    if (s != OSS_OK) return s;

    auto *base = static_cast<uint8_t *>(ossIPCMemGetFixed(seg));
    auto *cb = reinterpret_cast<ossRamboCB *>(base);
    std::memcpy(cb->eyeCatcher, RAMBO_CB_EYE, 8);
    std::memcpy(cb->name, channel.c_str(), channel.size() + 1);
    cb->areaAOffset = a != 0 ? static_cast<uint32_t>(aOff) : 0;
    cb->areaBOffset = b != 0 ? static_cast<uint32_t>(bOff) : 0;
    cb->dataOffset = static_cast<uint32_t>(dataOff);
    cb->chunkHeaderOffset = static_cast<uint32_t>(headersOff);
    cb->statusOffset = static_cast<uint32_t>(statusOff);
    cb->totalSlots = chunks * RAMBO_SLOTS_PER_CHUNK;
    cb->chunks = chunks;
    cb->chunkHeaderSize = chunks * static_cast<uint32_t>(sizeof(ossRamboChunkHeader));
    cb->creatorPid = static_cast<uint32_t>(getpid());
    auto *headers = reinterpret_cast<ossRamboChunkHeader *>(base + headersOff);
    for (uint32_t c = 0; c < chunks; ++c) std::memcpy(headers[c].eyeCatcher, RAMBO_CH_EYE, 8);
    auto *status = reinterpret_cast<ossRamboStatus *>(base + statusOff);
    std::memcpy(status->eyeCatcher, RAMBO_ST_EYE, 8);
    status->sizeB = static_cast<uint32_t>(b);
    status->dataSize = ringSize;
    status->one = 1;
    storeRelease(cb->flags, RAMBO_FLAG_VALID);

    handle->segment = seg;
    handle->controlBlock = cb;
    if (areaA != nullptr && a != 0) *areaA = base + aOff;
    if (areaB != nullptr && b != 0) *areaB = base + bOff;
    return OSS_OK;
}

KO_EXPORT int32_t ko_attachToShm(const char *name, RamboHandle **handle) {
    if (handle == nullptr) return RAMBO_ERR_NO_HANDLE;
    *handle = nullptr;
    if (name == nullptr) return RAMBO_ERR_NO_NAME;
    auto *h = new (std::nothrow) RamboHandle{};
    if (h == nullptr) return OSS_ERR_INVALID;
    *handle = h;
    Status s = ossIPCMemAttach(&h->segment, channelName(name).c_str(), RAMBO_KEY, nullptr);
    if (s != OSS_OK) return s;
    h->controlBlock = static_cast<ossRamboCB *>(ossIPCMemGetFixed(h->segment));
    Ring r;
    if (h->controlBlock == nullptr || !ringOf(h, r, true)) {
        ossIPCMemDetach(h->segment);
        h->segment = nullptr;
        h->controlBlock = nullptr;
        return RAMBO_ERR_NOT_VALID;
    }
    return OSS_OK;
}

KO_EXPORT int32_t ossRamboAutoFlusherStart(RamboHandle *handle, int32_t options, const char *text1,
                                           const char *text2) {
    (void)options;
    if (text1 == nullptr || *text1 == '\0' || text2 == nullptr || *text2 == '\0') return OSS_ERR_INVALID;
    Ring r;
    if (!ringOf(handle, r, false) || (r.flags() & RAMBO_FLAG_VALID) == 0) return RAMBO_ERR_NOT_VALID;
    return OSS_OK;
}

KO_EXPORT int32_t ossRamboAutoFlusherStop(RamboHandle *handle) {
    Ring r;
    return ringOf(handle, r, false) ? stopAndWait(r) : OSS_OK;
}

KO_EXPORT int32_t ossRamboRequestStop(RamboHandle *handle) {
    Ring r;
    if (!ringOf(handle, r, false)) return RAMBO_ERR_NOT_VALID;
    requestStop(r);
    // A consumer that was killed in its drain will not take the request up.
    reclaimIfOwnerEnded(r);
    return OSS_OK;
}

KO_EXPORT int32_t ossRamboDestroy(RamboHandle *handle) {
    if (handle == nullptr) return RAMBO_ERR_NO_HANDLE;
    Ring r;
    if (!ringOf(handle, r, false) || !handleValid(handle->segment)) return RAMBO_ERR_NOT_VALID;
    const Status stopped = stopAndWait(r);
    flagsAnd(r, ~RAMBO_FLAG_VALID);
    // Copies under way through this handle write into the mapping; the
    // runs its threads hold are published first.
    retireWriters(handle);
    const Status destroyed = ossIPCMemDestroy(handle->segment);
    handle->segment = nullptr;
    handle->controlBlock = nullptr;
    return stopped != OSS_OK ? stopped : destroyed == OSS_ERR_BUSY ? destroyed : OSS_OK;
}

KO_EXPORT int32_t ko_stopFlushingShm(RamboHandle **handle) {
    if (handle == nullptr || *handle == nullptr) return OSS_OK;
    RamboHandle *h = *handle;
    Ring r;
    if (ringOf(h, r, false)) requestStop(r);
    // Copies under way write into the mapping: it must outlive them. The
    // runs the handle's threads hold are published first.
    retireWriters(h);
    if (h->segment != nullptr) ossIPCMemDetach(h->segment);
    delete h;
    *handle = nullptr;
    return OSS_OK;
}

KO_EXPORT int32_t ko_getShmAttachCount(RamboHandle *handle) {
    return checkedAttachCount(handle, true);
}

KO_EXPORT int32_t ko_setShmAttachCount(RamboHandle *handle, int32_t count) {
    if (handle == nullptr || handle->segment == nullptr || handle->segment->marker != OSSMEM_MARKER)
        return OSS_ERR_INVALID;
    ossSegmentHeader *hdr = segmentHeader(handle->segment);
    SpinGuard guard(hdr->attachLock);
    if (!guard.held()) return OSS_ERR_BUSY;
    storeRelaxed(hdr->attachCount, static_cast<uint32_t>(count));
    return OSS_OK;
}

KO_EXPORT void *ossRamboGetData(RamboHandle *handle) {
    Ring r;
    return ringOf(handle, r, false) ? r.data : nullptr;
}

KO_EXPORT uint32_t ossRamboGetDataSize(RamboHandle *handle) {
    Ring r;
    return ringOf(handle, r, false) ? r.totalSlots * RAMBO_SLOT_SIZE : 0;
}

}  // extern "C"

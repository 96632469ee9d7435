// rambo_channel.cpp: creating, attaching, stopping and destroying ring-buffer
// channels, their flags and attach counts.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <new>

#include "rambo_internal.h"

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

Status claimChannel(Ring &r, uint32_t bit) {
    auto flags = word(r.cb->flags);
    uint32_t f = flags.load(std::memory_order_acquire);
    Backoff wait;
    for (;;) {
        if ((f & RAMBO_FLAG_VALID) == 0) return RAMBO_ERR_NOT_VALID;
        if ((f & RAMBO_FLAG_DRAINING) != 0) return RAMBO_ERR_DRAINING;
        if ((f & RAMBO_FLAG_DUMP) != 0) {
            wait.pause();
            f = flags.load(std::memory_order_acquire);
            continue;
        }
        if (flags.compare_exchange_weak(f, f | bit, std::memory_order_acq_rel)) return OSS_OK;
    }
}

bool requestStop(Ring &r) {
    auto flags = word(r.cb->flags);
    uint32_t f = flags.load(std::memory_order_acquire);
    while ((f & RAMBO_FLAG_DRAINING) != 0) {
        if (flags.compare_exchange_weak(f, f | RAMBO_FLAG_STOP, std::memory_order_acq_rel)) return true;
    }
    return false;
}

int32_t checkedAttachCount(RamboHandle *h, bool print) {
    if (h == nullptr || h->segment == nullptr || h->segment->marker != OSSMEM_MARKER) return -1;
    ossSegmentHeader *hdr = segmentHeader(h->segment);
    uint32_t pid, count;
    {
        SpinGuard guard(hdr->attachLock);
        pid = loadRelaxed(hdr->lastAttachPid);
        count = loadRelaxed(hdr->attachCount);
    }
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

// Waits until a requested stop has been taken up by the draining consumer.
static void stopAndWait(Ring &r) {
    if (!requestStop(r)) return;
    const uint32_t both = RAMBO_FLAG_DRAINING | RAMBO_FLAG_STOP;
    while ((r.flags() & both) == both) ossYield();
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
    Status s = segmentCreate(&seg, channel.c_str(), RAMBO_KEY, static_cast<uint32_t>(fixed), 0,
                             nullptr, segmentSize);
    bool stale = false;
    if (s == OSS_ERR_KEY_EXISTS && segmentInspect(channel.c_str(), RAMBO_KEY, abandoned, stale) && stale) {
        segmentUnlink(channel.c_str());
        s = segmentCreate(&seg, channel.c_str(), RAMBO_KEY, static_cast<uint32_t>(fixed), 0, nullptr,
                          segmentSize);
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
    if (ringOf(handle, r, false)) stopAndWait(r);
    return OSS_OK;
}

KO_EXPORT int32_t ossRamboDestroy(RamboHandle *handle) {
    if (handle == nullptr) return RAMBO_ERR_NO_HANDLE;
    Ring r;
    if (!ringOf(handle, r, false) || !handleValid(handle->segment)) return RAMBO_ERR_NOT_VALID;
    stopAndWait(r);
    flagsAnd(r, ~RAMBO_FLAG_VALID);
    // Copies under way through this handle write into the mapping.
    Backoff wait;
    while (word(handle->writersInProgress).load(std::memory_order_acquire) != 0) wait.pause();
    ossIPCMemDestroy(handle->segment);
    handle->segment = nullptr;
    handle->controlBlock = nullptr;
    return OSS_OK;
}

KO_EXPORT int32_t ko_stopFlushingShm(RamboHandle **handle) {
    if (handle == nullptr || *handle == nullptr) return OSS_OK;
    RamboHandle *h = *handle;
    Ring r;
    if (ringOf(h, r, false)) requestStop(r);
    // Copies under way write into the mapping: it must outlive them.
    Backoff wait;
    while (word(h->writersInProgress).load(std::memory_order_acquire) != 0) wait.pause();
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

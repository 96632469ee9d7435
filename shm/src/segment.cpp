// segment.cpp: named shared-memory segments (ossIPCMem*): mapping, attach
// counts, the bucket table of keyed blocks and their sub-blocks.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "shm_internal.h"

namespace koshm {
namespace {

// Keeps keyed blocks in a POSIX shared-memory object that several processes map, and hands each
// caller a handle to one block. Create and attach first get a mapping, then count an attachment,
// then search or change the bucket table under its lock, and at last move the mapping into a
// handle. Links between blocks and sub-blocks are stored as offsets from the segment start, with 0
// as the end of a chain, since each process may map the segment at another address. The attach
// lock guards the count that decides when the name is removed, the table lock guards the bucket
// chains, and a block's sub lock guards its list of sub-blocks.
constexpr uint32_t kFirstChunk = OSSMEM_REGION_OFFSET + sizeof(ossMemRegion);
// Compared with a number of ossYield calls, not with a clock, and applied to each of the two waits
// in openExisting separately.
constexpr int kInitWaitMs = 2000;  // how long an opener waits for a creator to finish

// A segment mapping on its way to becoming a handle. It has no destructor, so a path that fails
// must call release or dropAttach, while a path that succeeds leaves the descriptor and address to
// the handle made from it.
struct Mapping {
    int fd = -1;
    uint8_t *addr = nullptr;
    size_t size = 0;
    bool fresh = false;  // this call created the segment

    void release(const std::string &obj) {
        if (addr != nullptr) munmap(addr, size);
        if (fd >= 0) close(fd);
        // Only a creator that gives up removes the name here; an opener has fresh false and leaves
        // it to the others.
        if (fresh) shm_unlink(obj.c_str());
        addr = nullptr;
        fd = -1;
    }
};

// Removes the name only while it still names the object behind fd: a
// late detach of an old segment must not remove a newer one of that name.
void unlinkIfSame(int fd, const std::string &obj) {
    // Device and inode together identify the object, so two descriptors with an equal pair refer
    // to the same segment even if the name was removed and created again in between.
    struct stat mine, named;
    int other = shm_open(obj.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (other < 0) return;
    const bool same = fstat(fd, &mine) == 0 && fstat(other, &named) == 0 &&
                      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
    close(other);
    if (same) shm_unlink(obj.c_str());
}

// Adds the four bytes of the key: 0x01020304 gives 4 + 3 + 2 + 1 = 10, taken modulo the bucket
// count. Keys with the same bytes in another order share a bucket, so findBlock must compare the
// whole key.
uint32_t bucketOf(uint32_t key) {
    return ((key & 0xFF) + ((key >> 8) & 0xFF) + ((key >> 16) & 0xFF) + (key >> 24)) %
           OSSMEM_BUCKETS;
}

Status mapFd(int fd, size_t size, void *base, uint8_t *&out) {
    // MAP_FIXED_NOREPLACE makes mmap fail when the wanted range is occupied, where plain MAP_FIXED
    // would silently replace what is mapped there.
    int flags = MAP_SHARED | (base != nullptr ? MAP_FIXED_NOREPLACE : 0);
    void *p = mmap(base, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (p == MAP_FAILED) return OSS_ERR_MAP_VIEW;
    // Kernels that do not know the flag treat the address as a mere hint and may map elsewhere.
    // Such a mapping is undone, because the caller asked for this exact base.
    if (base != nullptr && p != base) {
        munmap(p, size);
        return OSS_ERR_MAP_VIEW;
    }
    out = static_cast<uint8_t *>(p);
    return OSS_OK;
}

// Opens an existing segment and waits until its creator has initialised it
// (the creator stores the size field last).
Status openExisting(const std::string &obj, void *base, Mapping &m, int waitMs = kInitWaitMs) {
    m.fd = shm_open(obj.c_str(), O_RDWR | O_CLOEXEC, 0);
    // A missing name is told apart from other failures because createOrOpen takes it as the signal
    // to try creating again.
    if (m.fd < 0) return errno == ENOENT ? OSS_ERR_NO_SEGMENT : OSS_ERR_OPEN_MAPPING;
    struct stat st;
    for (int waited = 0;; ++waited) {
        if (fstat(m.fd, &st) != 0) break;
        // Between the creator's shm_open and its ftruncate the object has size zero. Mapping it
        // then and reading the header would fault, so the file size is waited for before the
        // header is looked at.
        if (st.st_size >= static_cast<off_t>(OSSMEM_PAGE)) break;
        if (waited >= waitMs) break;
        ossYield();
    }
    if (fstat(m.fd, &st) != 0 || st.st_size < static_cast<off_t>(OSSMEM_PAGE) ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        m.release(obj);
        return OSS_ERR_OPEN_MAPPING;
    }
    m.size = static_cast<size_t>(st.st_size);
    Status s = mapFd(m.fd, m.size, base, m.addr);
    if (s != OSS_OK) {
        m.release(obj);
        return s;
    }
    auto *hdr = reinterpret_cast<ossSegmentHeader *>(m.addr);
    // The acquire load pairs with the release store at the end of creation: once the size matches,
    // the locks and the region set up before it are visible too. With waitMs 0 the field is
    // checked once and a segment still being set up is refused.
    for (int waited = 0; loadAcquire(hdr->size) != m.size; ++waited) {
        if (waited >= waitMs) {
            m.release(obj);
            return OSS_ERR_OPEN_MAPPING;
        }
        ossYield();
    }
    return OSS_OK;
}

// Creates the segment, or opens it when it exists (unless exclusive: then
// an existing segment is OSS_ERR_KEY_EXISTS, whoever made it).
Status createOrOpen(const std::string &obj, uint64_t size, void *base, bool exclusive, Mapping &m) {
    // O_EXCL lets exactly one process become the creator. The loop covers a name that exists at
    // shm_open but is gone when openExisting looks for it; after 16 such rounds the call gives up.
    for (int attempt = 0; attempt < 16; ++attempt) {
        m = Mapping{};
        m.fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m.fd >= 0) {
            m.fresh = true;
            m.size = size;
            // The mode given to shm_open is filtered by the umask.
            if (fchmod(m.fd, 0666) != 0 || ftruncate(m.fd, static_cast<off_t>(size)) != 0) {
                m.release(obj);
                return OSS_ERR_CREATE_MAPPING;
            }
            Status s = mapFd(m.fd, m.size, base, m.addr);
            if (s != OSS_OK) {
                m.release(obj);
                return s;
            }
            auto *hdr = reinterpret_cast<ossSegmentHeader *>(m.addr);
            spinInit(hdr->attachLock);
            spinInit(hdr->tableLock);
            ossMemInitialize(m.addr + OSSMEM_REGION_OFFSET,
                             static_cast<uint32_t>(size - OSSMEM_REGION_OFFSET));
            // Must remain the last step of initialisation, as openers start using the locks and
            // the region as soon as they see this value.
            storeRelease(hdr->size, static_cast<uint32_t>(size));
            return OSS_OK;
        }
        if (errno != EEXIST) return OSS_ERR_CREATE_MAPPING;
        if (exclusive) return OSS_ERR_KEY_EXISTS;
        Status s = openExisting(obj, base, m);
        if (s != OSS_ERR_NO_SEGMENT) return s;  // else removed meanwhile: create it
    }
    return OSS_ERR_CREATE_MAPPING;
}

// Offsets come from shared memory, so they are checked before use: past the segment and region
// headers, aligned to 4, and with the whole block header inside the mapping. The sum is made in 64
// bits so that an offset near the 32-bit limit cannot wrap around.
bool blockOffsetOk(const Mapping &m, uint32_t off) {
    return off >= kFirstChunk && off % 4 == 0 &&
           static_cast<uint64_t>(off) + sizeof(ossBlockHeader) <= m.size;
}

// Finds the live block with key in its bucket; 0 when none. Table lock held.
uint32_t findBlock(const Mapping &m, uint32_t key) {
    // Returning 0 for "none" is unambiguous because offset 0 is the segment header. A block whose
    // marker is cleared ends the search, so blocks behind it in the chain are not found either.
    auto *hdr = reinterpret_cast<ossSegmentHeader *>(m.addr);
    uint32_t off = hdr->buckets[bucketOf(key)];
    // No more blocks than this can fit in the segment, so a chain that loops back on itself still
    // ends.
    for (uint32_t steps = 0; off != 0 && steps < m.size / sizeof(ossBlockHeader); ++steps) {
        if (!blockOffsetOk(m, off)) return 0;
        auto *b = reinterpret_cast<ossBlockHeader *>(m.addr + off);
        if (b->marker != OSSMEM_MARKER) return 0;
        if (b->key == key) return off;
        off = b->next;
    }
    return 0;
}

// A positive delta is added; any other value takes off exactly one and stops at zero. When the
// lock cannot be had, the function returns false and leaves `after` untouched, which is why
// callers that drop an attachment preset it to 1: a failure then never looks like the last detach.
bool addAttach(ossSegmentHeader *hdr, int32_t delta, bool recordPid, uint32_t &after) {
    SpinGuard guard(hdr->attachLock);
    if (!guard.held()) return false;
    uint32_t count = loadRelaxed(hdr->attachCount);
    if (delta > 0) count += static_cast<uint32_t>(delta);
    else if (count > 0) count -= 1;
    storeRelaxed(hdr->attachCount, count);
    if (recordPid) storeRelaxed(hdr->lastAttachPid, static_cast<uint32_t>(getpid()));
    after = count;
    return true;
}

// On success the handle takes over the descriptor and the mapping, so m must not be released
// afterwards. On null they still belong to m and the caller has to drop the attachment.
ossIPCMemHandle *makeHandle(Mapping &m, const std::string &obj, uint32_t blockOff) {
    auto *h = new (std::nothrow) ossIPCMemHandle;
    if (h == nullptr) return nullptr;
    h->segment = m.addr;
    h->block = reinterpret_cast<ossBlockHeader *>(m.addr + blockOff);
    h->fixed = h->block->fixedSize != 0 ? m.addr + blockOff + sizeof(ossBlockHeader) : nullptr;
    h->fd = m.fd;
    h->mapSize = m.size;
    h->objectName = obj;
    h->marker = OSSMEM_MARKER;
    return h;
}

// Drops one attachment of a mapping that has no handle yet.
void dropAttach(Mapping &m, const std::string &obj) {
    uint32_t after = 1;
    addAttach(reinterpret_cast<ossSegmentHeader *>(m.addr), -1, false, after);
    // Clears fresh so that release does not remove the name unconditionally. If a second process
    // has attached to a segment whose creator now fails, the count goes from 2 to 1 and the name
    // stays; only a count of 0 leads to unlinkIfSame.
    m.fresh = false;
    if (after == 0) unlinkIfSame(m.fd, obj);
    m.release(obj);
}

}  // namespace

// Checks the local handle first and then the block's marker in shared memory. When another process
// destroys the block, the second check turns this handle invalid for allocation and access, though
// it can still be detached.
bool handleValid(ossIPCMemHandle *h) {
    return h != nullptr && h->marker == OSSMEM_MARKER && h->block != nullptr &&
           word(h->block->marker).load(std::memory_order_acquire) == OSSMEM_MARKER;
}

// Makes a new block under the key, creating the segment if needed. An existing key is an error
// even when the segment may be shared; `exclusive` additionally refuses an existing segment. The
// caller's handle is null on every failure past the first check.
Status segmentCreate(ossIPCMemHandle **handle, const char *resource, uint32_t key,
                     uint32_t fixedSize, uint32_t subLimit, void *base, uint64_t segmentSize,
                     bool exclusive) {
    if (handle == nullptr) return OSS_ERR_INVALID;
    *handle = nullptr;
    std::string obj;
    if (!objectName(resource, obj)) return OSS_ERR_CREATE_MAPPING;
    if (segmentSize == 0) segmentSize = OSSMEM_DEFAULT_SIZE;
    segmentSize = roundUp(segmentSize, OSSMEM_PAGE);
    // The bound equals 2^32 minus one page. A larger rounded size would not fit the 32-bit size
    // field that openers compare with the file size.
    if (segmentSize > UINT32_MAX - OSSMEM_PAGE + 1) return OSS_ERR_CREATE_MAPPING;

    Mapping m;
    Status s = createOrOpen(obj, segmentSize, base, exclusive, m);
    if (s != OSS_OK) return s;
    auto *hdr = reinterpret_cast<ossSegmentHeader *>(m.addr);
    uint32_t count = 0;
    // Counted before the table is touched, so that another process detaching from here on does not
    // bring the count to 0 and remove the name while the block is being added.
    if (!addAttach(hdr, 1, false, count)) {
        m.release(obj);
        return OSS_ERR_BUSY;
    }

    uint32_t blockOff = 0;
    {
        SpinGuard table(hdr->tableLock);
        if (!table.held()) {
            s = OSS_ERR_BUSY;
        } else if (findBlock(m, key) != 0) {
            s = OSS_ERR_KEY_EXISTS;
        } else {
            // Summed in 64 bits: a fixedSize close to UINT32_MAX plus the header would wrap to a
            // small 32-bit number and pass as a tiny allocation.
            const uint64_t total = static_cast<uint64_t>(fixedSize) + sizeof(ossBlockHeader);
            void *p = total <= UINT32_MAX - OSSMEM_GRANULE
                          ? regionAlloc(reinterpret_cast<ossMemRegion *>(m.addr + OSSMEM_REGION_OFFSET),
                                        static_cast<uint32_t>(total))
                          : nullptr;
            if (p == nullptr) {
                s = OSS_ERR_NO_SPACE;
            } else {
                // A new segment is zero-filled already except for the free-chunk
                // header the allocator kept at the start of the chunk.
                std::memset(p, 0, m.fresh ? sizeof(ossBlockHeader) : total);
                auto *b = static_cast<ossBlockHeader *>(p);
                blockOff = static_cast<uint32_t>(static_cast<uint8_t *>(p) - m.addr);
                b->key = key;
                b->fixedSize = fixedSize;
                b->subLimit = subLimit;
                spinInit(b->subLock);
                // The block goes in at the head of its chain. A previous offset of 0 marks the
                // head, which ossIPCMemDestroy relies on when it unlinks the block.
                uint32_t &head = hdr->buckets[bucketOf(key)];
                b->next = head;
                b->previous = 0;
                if (head != 0) reinterpret_cast<ossBlockHeader *>(m.addr + head)->previous = blockOff;
                head = blockOff;
                // Stored after the other fields with release order, matching the acquire load in
                // handleValid.
                storeRelease(b->marker, OSSMEM_MARKER);
            }
        }
    }
    if (s == OSS_OK) {
        *handle = makeHandle(m, obj, blockOff);
        if (*handle == nullptr) s = OSS_ERR_NO_SPACE;  // the block stays; nobody can see it leak
    }
    // Covers a busy table, a duplicate key and lack of space alike. If this call created the
    // segment and nobody else attached, the count falls from 1 to 0 and the name is removed again.
    if (s != OSS_OK) {
        dropAttach(m, obj);
        return s;
    }
    if (!m.fresh) {
        // Only a diagnostic for the attach count: not worth failing over.
        SpinGuard guard(hdr->attachLock);
        storeRelaxed(hdr->lastAttachPid, static_cast<uint32_t>(getpid()));
    }
    return OSS_OK;
}

// Runs a callback on a block's fixed part without counting an attachment. The return value says
// whether the callback ran; `result` carries its answer and is left unchanged otherwise.
bool segmentInspect(const char *resource, uint32_t key,
                    bool (*inspect)(ossSegmentHeader *, uint8_t *, uint32_t), bool &result) {
    std::string obj;
    if (!objectName(resource, obj)) return false;
    Mapping m;
    // The segment may be anybody's: it is not waited for.
    if (openExisting(obj, nullptr, m, 0) != OSS_OK) return false;
    auto *hdr = reinterpret_cast<ossSegmentHeader *>(m.addr);
    bool found = false;
    {
        // Held during the callback, because ossIPCMemDestroy frees a block only after taking it
        // off its chain under this lock.
        SpinGuard table(hdr->tableLock, kForeignLockWaitMs);
        const uint32_t off = table.held() ? findBlock(m, key) : 0;
        if (off != 0) {
            auto *b = reinterpret_cast<ossBlockHeader *>(m.addr + off);
            // The stored fixedSize is checked against the mapping in 64 bits, so the callback is
            // not given a range that runs past the end.
            const uint64_t end = static_cast<uint64_t>(off) + sizeof(ossBlockHeader) + b->fixedSize;
            if (end <= m.size) {
                result = inspect(hdr, m.addr + off + sizeof(ossBlockHeader), b->fixedSize);
                found = true;
            }
        }
    }
    m.release(obj);
    return found;
}

// Removes the name whatever it refers to and whoever is attached. Existing mappings go on working,
// and the next create under the name makes a separate object, the case unlinkIfSame guards against
// on a late detach.
void segmentUnlink(const char *resource) {
    std::string obj;
    if (objectName(resource, obj)) shm_unlink(obj.c_str());
}

}  // namespace koshm

using namespace koshm;

extern "C" {

// The size registered in this process counts only if this call creates the segment; an existing
// one is mapped at its own size.
KO_EXPORT int32_t ossIPCMemCreate(ossIPCMemHandle **handle, const char *resourceName,
                                  uint32_t key, uint32_t fixedSize, uint32_t subLimit,
                                  void *baseAddress) {
    return segmentCreate(handle, resourceName, key, fixedSize, subLimit, baseAddress,
                         ossIPCMemGetResSize(resourceName), false);
}

KO_EXPORT int32_t ossIPCMemAttach(ossIPCMemHandle **handle, const char *resourceName,
                                  uint32_t key, void *baseAddress) {
    if (handle == nullptr) return OSS_ERR_INVALID;
    *handle = nullptr;
    std::string obj;
    if (!objectName(resourceName, obj)) return OSS_ERR_OPEN_MAPPING;
    Mapping m;
    Status s = openExisting(obj, baseAddress, m);
    if (s != OSS_OK) return s;
    auto *hdr = reinterpret_cast<ossSegmentHeader *>(m.addr);
    uint32_t count = 0;
    if (!addAttach(hdr, 1, false, count)) {
        m.release(obj);
        return OSS_ERR_BUSY;
    }
    uint32_t off = 0;
    // Kept apart from the offset because a lock that was not obtained and a key that was not found
    // both leave `off` at 0, yet report different errors.
    bool busy = false;
    {
        SpinGuard table(hdr->tableLock);
        busy = !table.held();
        if (!busy) off = findBlock(m, key);
    }
    if (off == 0) {
        dropAttach(m, obj);
        return busy ? OSS_ERR_BUSY : OSS_ERR_NO_KEY;
    }
    *handle = makeHandle(m, obj, off);
    if (*handle == nullptr) {
        dropAttach(m, obj);
        return OSS_ERR_OPEN_MAPPING;
    }
    // Recorded only once the attach succeeded: a drain takes the death of
    // this process as the end of its producer.
    SpinGuard guard(hdr->attachLock);
    storeRelaxed(hdr->lastAttachPid, static_cast<uint32_t>(getpid()));
    return OSS_OK;
}

KO_EXPORT int32_t ossIPCMemDetach(ossIPCMemHandle *handle) {
    // The block's marker is deliberately not part of the test: a handle whose block has been
    // destroyed must still be able to give back its attachment, mapping and descriptor.
    if (handle == nullptr || handle->marker != OSSMEM_MARKER) return OSS_ERR_INVALID;
    // Runs of ring-buffer writers in this mapping are published while it exists.
    retireWritersOf(handle);
    handle->marker = 0;
    uint32_t after = 1;  // a count that cannot be changed is left alone
    addAttach(segmentHeader(handle), -1, false, after);
    // The host keeps a named object until it is unlinked; remove it with
    // its last handle, as the segment would vanish with its last mapping.
    if (after == 0) unlinkIfSame(handle->fd, handle->objectName);
    munmap(handle->segment, handle->mapSize);
    close(handle->fd);
    delete handle;
    return OSS_OK;
}

// Takes the block off its chain first, so that no new lookup reaches it, then frees the
// sub-blocks, then the block itself, and finally detaches. The handle is gone afterwards,
// including when OSS_ERR_BUSY is returned for the table.
KO_EXPORT int32_t ossIPCMemDestroy(ossIPCMemHandle *handle) {
    if (!handleValid(handle)) return OSS_ERR_INVALID;
    retireWritersOf(handle);
    ossSegmentHeader *hdr = segmentHeader(handle);
    ossMemRegion *region = segmentRegion(handle);
    ossBlockHeader *b = handle->block;
    const uint32_t off = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(b) - handle->segment);
    {
        SpinGuard table(hdr->tableLock);
        if (!table.held()) {
            // Another process keeps the table: the block cannot be unlinked
            // or freed safely. It is marked dead (lookups stop at it) and
            // left; the segment goes with its last handle.
            storeRelease(b->marker, 0);
            ossIPCMemDetach(handle);
            return OSS_ERR_BUSY;
        }
        // With no predecessor the block should be the head of its bucket; the bucket is changed
        // only if it really points here.
        if (b->previous != 0) reinterpret_cast<ossBlockHeader *>(handle->segment + b->previous)->next = b->next;
        else if (hdr->buckets[bucketOf(b->key)] == off) hdr->buckets[bucketOf(b->key)] = b->next;
        if (b->next != 0) reinterpret_cast<ossBlockHeader *>(handle->segment + b->next)->previous = b->previous;
        storeRelease(b->marker, 0);
    }
    if (SpinGuard subs(b->subLock); subs.held()) {
        uint32_t sub = b->firstSub;
        // The step limit ends the walk if the list loops, and the check below stops it at a header
        // that would reach past the mapping.
        for (uint32_t steps = 0; sub != 0 && steps < handle->mapSize / 16; ++steps) {
            if (static_cast<uint64_t>(sub) + sizeof(ossSubBlockHeader) > handle->mapSize) break;
            auto *sb = reinterpret_cast<ossSubBlockHeader *>(handle->segment + sub);
            // Read before regionFree, because the allocator may reuse the start of a freed chunk
            // for its own header.
            uint32_t next = sb->next;
            sb->marker = 0;
            regionFree(region, sb, sb->size + sizeof(ossSubBlockHeader));
            sub = next;
        }
        b->firstSub = 0;
        b->subUsed = 0;
    }
    regionFree(region, b, b->fixedSize + sizeof(ossBlockHeader));
    // Works although the block is already freed, as detaching tests the marker in the handle and
    // not the one in the block.
    return ossIPCMemDetach(handle);
}

KO_EXPORT void *ossIPCMemGetFixed(ossIPCMemHandle *handle) {
    return handleValid(handle) ? handle->fixed : nullptr;
}

// The descriptor stays the property of the handle, which closes it on detach.
KO_EXPORT int ossIPCMemGetRealHandle(ossIPCMemHandle *handle) {
    return handle != nullptr && handle->marker == OSSMEM_MARKER ? handle->fd : -1;
}

KO_EXPORT int32_t ossIPCMemAllocBlk(ossIPCMemHandle *handle, uint32_t size, void **address) {
    if (address != nullptr) *address = nullptr;
    if (!handleValid(handle) || address == nullptr) return OSS_ERR_INVALID;
    ossBlockHeader *b = handle->block;
    // Keeps the sum of size and sub-block header, computed in 32 bits below, from wrapping.
    if (size > UINT32_MAX - 64) return OSS_ERR_NO_SPACE;
    SpinGuard subs(b->subLock);
    if (!subs.held()) return OSS_ERR_BUSY;
    // The limit counts requested bytes without headers. With a limit of 100 and 60 in use, a
    // request for 40 fits and one for 41 is refused. The lock is held from this test until subUsed
    // is updated, so two callers cannot both take the same remainder.
    if (static_cast<uint64_t>(b->subUsed) + size > b->subLimit) return OSS_ERR_NO_SPACE;
    auto *sb = static_cast<ossSubBlockHeader *>(
        regionAlloc(segmentRegion(handle), size + sizeof(ossSubBlockHeader)));
    if (sb == nullptr) return OSS_ERR_NO_SPACE;
    const uint32_t off = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(sb) - handle->segment);
    sb->size = size;
    sb->previous = 0;
    sb->next = b->firstSub;
    if (b->firstSub != 0)
        reinterpret_cast<ossSubBlockHeader *>(handle->segment + b->firstSub)->previous = off;
    b->firstSub = off;
    sb->marker = OSSMEM_MARKER;
    b->subUsed += size;
    *address = sb + 1;
    return OSS_OK;
}

KO_EXPORT int32_t ossIPCMemFreeBlk(ossIPCMemHandle *handle, void *address) {
    if (!handleValid(handle) || address == nullptr) return OSS_ERR_INVALID;
    auto *p = static_cast<uint8_t *>(address);
    // The lowest address accepted leaves room for a sub-block header after the first chunk, so
    // stepping back one header does not land in the segment or region headers.
    if (p < handle->segment + kFirstChunk + sizeof(ossSubBlockHeader) ||
        p > handle->segment + handle->mapSize)
        return OSS_ERR_INVALID;
    ossBlockHeader *b = handle->block;
    auto *sb = reinterpret_cast<ossSubBlockHeader *>(p) - 1;
    const uint32_t off = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(sb) - handle->segment);
    uint32_t size = 0;
    {
        SpinGuard subs(b->subLock);
        if (!subs.held()) return OSS_ERR_BUSY;
        if (sb->marker != OSSMEM_MARKER) return OSS_ERR_INVALID;
        if (sb->previous != 0)
            reinterpret_cast<ossSubBlockHeader *>(handle->segment + sb->previous)->next = sb->next;
        else if (b->firstSub == off)
            b->firstSub = sb->next;
        if (sb->next != 0)
            reinterpret_cast<ossSubBlockHeader *>(handle->segment + sb->next)->previous = sb->previous;
        // Clamped at zero: with 30 recorded as used and a sub-block of 40, the result is 0 and not
        // a huge wrapped number that would block later allocations.
        b->subUsed -= sb->size < b->subUsed ? sb->size : b->subUsed;
        sb->marker = 0;
        // Copied out under the lock because the chunk is freed after the lock is dropped; by then
        // it is off the list and no walk can reach it.
        size = sb->size;
    }
    regionFree(segmentRegion(handle), sb, size + sizeof(ossSubBlockHeader));
    return OSS_OK;
}

// Turns a local address into an offset that means the same in every process mapping the segment. 0
// stands for failure, and ossIPCMemOffset2Blk refuses it in turn, so the segment's very first byte
// cannot be passed this way.
KO_EXPORT uint32_t ossIPCMemBlk2Offset(ossIPCMemHandle *handle, void *address) {
    if (handle == nullptr || handle->marker != OSSMEM_MARKER || address == nullptr) return 0;
    auto *p = static_cast<uint8_t *>(address);
    if (p < handle->segment || p >= handle->segment + handle->mapSize) return 0;
    return static_cast<uint32_t>(p - handle->segment);
}

KO_EXPORT void *ossIPCMemOffset2Blk(ossIPCMemHandle *handle, uint32_t offset) {
    if (handle == nullptr || handle->marker != OSSMEM_MARKER || offset == 0 ||
        offset >= handle->mapSize)
        return nullptr;
    return handle->segment + offset;
}

KO_EXPORT int32_t ossIPCMemAuthorize(void) { return 0; }

}  // extern "C"

// allocator.cpp: the best-fit region allocator (ossMem*) used inside segments.
//
// Free chunks carry {next, previous, size} and form one list ordered by
// decreasing size; allocated chunks carry no header, so callers free with
// the size they allocated. Offsets are relative to the region's start.
#include <cstdlib>

#include "shm_internal.h"

namespace koshm {
namespace {

constexpr uint32_t kHeader = sizeof(ossMemRegion);

struct RegionView {
    ossMemRegion *region;
    uint8_t *base() const { return reinterpret_cast<uint8_t *>(region); }
    uint32_t end() const { return kHeader + region->usable; }
    // A chunk offset is usable when the whole free-chunk header lies inside.
    bool inside(uint32_t off) const {
        return off >= kHeader && off <= end() - OSSMEM_GRANULE && off % 4 == 0;
    }
    ossMemFreeChunk *at(uint32_t off) const {
        return reinterpret_cast<ossMemFreeChunk *>(base() + off);
    }
    uint32_t maxSteps() const { return region->usable / OSSMEM_GRANULE + 1; }

    void unlink(uint32_t off) {
        ossMemFreeChunk *c = at(off);
        if (c->previous != 0) at(c->previous)->next = c->next;
        else region->firstFree = c->next;
        if (c->next != 0) at(c->next)->previous = c->previous;
        c->next = c->previous = 0;
    }

    // Inserts before the first chunk that is smaller, keeping the order.
    void insert(uint32_t off, uint32_t size) {
        ossMemFreeChunk *c = at(off);
        c->size = size;
        uint32_t prev = 0, cur = region->firstFree;
        for (uint32_t steps = 0; cur != 0 && inside(cur) && steps < maxSteps(); ++steps) {
            if (at(cur)->size < size) break;
            prev = cur;
            cur = at(cur)->next;
        }
        if (cur != 0 && !inside(cur)) cur = 0;  // damaged list: cut it here
        c->previous = prev;
        c->next = cur;
        if (prev != 0) at(prev)->next = off;
        else region->firstFree = off;
        if (cur != 0) at(cur)->previous = off;
    }
};

uint32_t granules(uint32_t size) {
    if (size == 0) size = 1;
    return static_cast<uint32_t>(roundUp(size, OSSMEM_GRANULE));
}

}  // namespace

void *regionAlloc(ossMemRegion *region, uint32_t size) {
    if (size > UINT32_MAX - OSSMEM_GRANULE) return nullptr;
    const uint32_t need = granules(size);
    RegionView v{region};
    SpinGuard guard(region->lock);
    if (!guard.held()) return nullptr;
    // Largest first: the last chunk that is still large enough fits best.
    uint32_t best = 0;
    uint32_t cur = region->firstFree;
    for (uint32_t steps = 0; cur != 0 && v.inside(cur) && steps < v.maxSteps(); ++steps) {
        if (v.at(cur)->size < need) break;
        best = cur;
        cur = v.at(cur)->next;
    }
    if (best == 0) return nullptr;
    const uint32_t have = v.at(best)->size;
    v.unlink(best);
    if (have > need) v.insert(best + need, have - need);
    return v.base() + best;
}

void regionFree(ossMemRegion *region, void *address, uint32_t size) {
    RegionView v{region};
    const uint8_t *p = static_cast<const uint8_t *>(address);
    if (p < v.base() + kHeader || size == 0) return;
    uint64_t off64 = static_cast<uint64_t>(p - v.base());
    uint32_t n = granules(size);
    if (off64 + n > v.end()) return;  // not a chunk of this region
    uint32_t off = static_cast<uint32_t>(off64);
    SpinGuard guard(region->lock);
    if (!guard.held()) return;  // the chunk stays lost rather than corrupt the list
    // Find the free chunks that end where this one begins and begin where
    // it ends; both merge into one chunk.
    uint32_t before = 0, after = 0;
    uint32_t cur = region->firstFree;
    for (uint32_t steps = 0; cur != 0 && v.inside(cur) && steps < v.maxSteps(); ++steps) {
        const ossMemFreeChunk *c = v.at(cur);
        if (cur + c->size == off) before = cur;
        else if (cur == off + n) after = cur;
        cur = c->next;
    }
    if (after != 0) {
        n += v.at(after)->size;
        v.unlink(after);
    }
    if (before != 0) {
        n += v.at(before)->size;
        v.unlink(before);
        off = before;
    }
    v.insert(off, n);
}

}  // namespace koshm

extern "C" {

KO_EXPORT void ossMemInitialize(void *region, uint32_t size) {
    if (region == nullptr) return;
    auto *r = static_cast<ossMemRegion *>(region);
    koshm::spinInit(r->lock);
    r->zero = 0;
    r->usable = size > koshm::kHeader + OSSMEM_GRANULE
                    ? (size - koshm::kHeader) / OSSMEM_GRANULE * OSSMEM_GRANULE
                    : 0;
    r->firstFree = 0;
    if (r->usable != 0) {
        auto *c = reinterpret_cast<ossMemFreeChunk *>(static_cast<uint8_t *>(region) + koshm::kHeader);
        c->next = c->previous = 0;
        c->size = r->usable;
        r->firstFree = koshm::kHeader;
    }
}

KO_EXPORT void *ossMemAlloc(void *region, uint32_t size) {
    if (region == nullptr) return std::malloc(size == 0 ? 1 : size);
    return koshm::regionAlloc(static_cast<ossMemRegion *>(region), size);
}

KO_EXPORT void ossMemFree(void *region, void *address, uint32_t size) {
    if (address == nullptr) return;
    if (region == nullptr) {
        std::free(address);
        return;
    }
    koshm::regionFree(static_cast<ossMemRegion *>(region), address, size);
}

}  // extern "C"

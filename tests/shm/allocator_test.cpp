// allocator_test.cpp: the region allocator: 12-byte granularity, best fit,
// merging of neighbours in either order and the size-ordered free list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "koshm.h"

namespace {

class ShmAllocator : public ::testing::Test {
protected:
    void SetUp() override { ossMemInitialize(region(), static_cast<uint32_t>(memory_.size())); }

    uint8_t *region() { return memory_.data(); }
    ossMemRegion *header() { return reinterpret_cast<ossMemRegion *>(memory_.data()); }
    uint32_t offsetOf(void *p) { return static_cast<uint32_t>(static_cast<uint8_t *>(p) - region()); }

    // The free list as (offset, size) pairs, first to last; checks the links.
    std::vector<std::pair<uint32_t, uint32_t>> freeList() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        uint32_t prev = 0;
        for (uint32_t off = header()->firstFree; off != 0 && out.size() < 1000;) {
            auto *c = reinterpret_cast<ossMemFreeChunk *>(region() + off);
            EXPECT_EQ(prev, c->previous);
            out.emplace_back(off, c->size);
            prev = off;
            off = c->next;
        }
        return out;
    }

    void expectOrdered() {
        auto list = freeList();
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                                   [](auto &a, auto &b) { return a.second > b.second; }));
    }

    // Shorthand: allocate, failing the test on NULL.
    void *take(uint32_t size) {
        void *p = ossMemAlloc(region(), size);
        EXPECT_NE(nullptr, p) << size;
        return p;
    }

    std::vector<uint8_t> memory_ = std::vector<uint8_t>(20 + 12 * 100 + 7);
};

TEST_F(ShmAllocator, initialRegionIsOneChunkOfWholeGranules) {
    EXPECT_EQ(1200u, header()->usable);
    ASSERT_EQ(1u, freeList().size());
    EXPECT_EQ(std::make_pair(20u, 1200u), freeList()[0]);
}

TEST_F(ShmAllocator, sizesRoundUpToTwelveBytes) {
    const struct { uint32_t size, consumed; } cases[] = {{1, 12}, {12, 12}, {13, 24}, {24, 24}, {100, 108}};
    for (const auto &c : cases) {
        SetUp();
        void *p = take(c.size);
        EXPECT_EQ(20u, offsetOf(p));
        ASSERT_EQ(1u, freeList().size());
        EXPECT_EQ(20u + c.consumed, freeList()[0].first) << c.size;
        EXPECT_EQ(1200u - c.consumed, freeList()[0].second) << c.size;
    }
}

TEST_F(ShmAllocator, adjacentFreesMergeInEitherOrder) {
    for (bool lowFirst : {true, false}) {
        SetUp();
        void *a = take(36), *b = take(48), *guard = take(12);
        (void)guard;
        ossMemFree(region(), lowFirst ? a : b, lowFirst ? 36 : 48);
        ossMemFree(region(), lowFirst ? b : a, lowFirst ? 48 : 36);
        auto list = freeList();
        ASSERT_EQ(2u, list.size()) << lowFirst;
        // The tail after the guard, then a + b as one chunk.
        EXPECT_EQ(std::make_pair(offsetOf(a), 84u), list[1]) << lowFirst;
        // Freeing the guard joins all three and the tail back into one.
        ossMemFree(region(), guard, 12);
        ASSERT_EQ(1u, freeList().size());
        EXPECT_EQ(std::make_pair(20u, 1200u), freeList()[0]);
    }
}

TEST_F(ShmAllocator, bestFitTakesTheSmallestChunkThatFits) {
    // Free chunks of 120, 48 and 72 bytes, kept apart by guards.
    void *c120 = take(120);
    take(12);
    void *c48 = take(48);
    take(12);
    void *c72 = take(72);
    take(12);
    void *rest = take(1200 - 120 - 48 - 72 - 36);
    ossMemFree(region(), c120, 120);
    ossMemFree(region(), c48, 48);
    ossMemFree(region(), c72, 72);
    expectOrdered();
    EXPECT_EQ(3u, freeList().size());

    EXPECT_EQ(c48, ossMemAlloc(region(), 40));   // 48 fits best
    EXPECT_EQ(c72, ossMemAlloc(region(), 49));   // 60: 72 fits best; 12 remain
    expectOrdered();
    auto list = freeList();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(std::make_pair(offsetOf(c120), 120u), list[0]);
    EXPECT_EQ(std::make_pair(offsetOf(c72) + 60, 12u), list[1]);
    EXPECT_EQ(nullptr, ossMemAlloc(region(), 121));
    EXPECT_EQ(c120, ossMemAlloc(region(), 110));
    (void)rest;
}

TEST_F(ShmAllocator, exhaustionFailsAndFreedSpaceIsReused) {
    std::vector<void *> all;
    for (void *p; (p = ossMemAlloc(region(), 12)) != nullptr;) all.push_back(p);
    EXPECT_EQ(100u, all.size());
    EXPECT_EQ(0u, header()->firstFree);
    // Free every other granule, then the rest: the list ends as one chunk.
    for (size_t i = 0; i < all.size(); i += 2) ossMemFree(region(), all[i], 12);
    EXPECT_EQ(50u, freeList().size());
    EXPECT_EQ(nullptr, ossMemAlloc(region(), 13));
    for (size_t i = 1; i < all.size(); i += 2) ossMemFree(region(), all[i], 12);
    ASSERT_EQ(1u, freeList().size());
    EXPECT_EQ(1200u, freeList()[0].second);
}

TEST_F(ShmAllocator, nullRegionUsesTheProcessHeap) {
    void *p = ossMemAlloc(nullptr, 100);
    ASSERT_NE(nullptr, p);
    std::memset(p, 1, 100);
    ossMemFree(nullptr, p, 100);
    ossMemFree(region(), nullptr, 12);  // ignored
    EXPECT_EQ(1u, freeList().size());
}

}  // namespace

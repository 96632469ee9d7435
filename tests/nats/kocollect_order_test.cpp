// The collector's bookkeeping of batch order: where an arriving batch
// stands, the bounded list of missing batch numbers, and the hold-back that
// keeps batches after a gap per channel.
#include <gtest/gtest.h>

#include "holdback.h"
#include "order.h"

using namespace kocollect;

namespace {

using Ranges = std::vector<SeqRange>;

// An accepted batch with just the fields that ordering looks at; the output is filler.
CheckedBatch batchOf(const std::string &channel, uint64_t seq, size_t bytes = 10) {
    CheckedBatch batch;
    batch.ok = true;
    batch.channel = channel;
    batch.seq = seq;
    batch.output = std::string(bytes, 'x');
    return batch;
}

}  // namespace

TEST(KocollectOrder, whereABatchStands) {
    // Everything up to 10 has been dealt with except 3, 4 and 7. So 5 is a duplicate, 7 is late,
    // 11 is next, and 12 is ahead because 11 has not come.
    ChannelProgress progress{10, {{3, 4}, {7, 7}}};
    struct Case {
        uint64_t seq;
        Arrival arrival;
    } cases[] = {{1, Arrival::Duplicate}, {3, Arrival::Late},  {4, Arrival::Late},      {5, Arrival::Duplicate},
                 {7, Arrival::Late},      {10, Arrival::Duplicate}, {11, Arrival::Next}, {12, Arrival::Ahead}};
    for (const auto &c : cases) EXPECT_EQ(classify(progress, c.seq), c.arrival) << c.seq;
    EXPECT_EQ(classify(ChannelProgress{}, 1), Arrival::Next);
    // Numbering starts at 1, so a new channel that opens with batch 2 already has a gap.
    EXPECT_EQ(classify(ChannelProgress{}, 2), Arrival::Ahead);
}

TEST(KocollectOrder, missingRangesMergeSplitAndStayBounded) {
    Ranges missing;
    addMissing(&missing, {5, 6});
    addMissing(&missing, {10, 12});
    addMissing(&missing, {7, 8});  // touches 5-6
    EXPECT_EQ(missing, (Ranges{{5, 8}, {10, 12}}));
    // Batch numbers start at 1, so a range from 0 is ignored, as is one that ends before it
    // starts.
    addMissing(&missing, {0, 3});  // not a range of batch numbers
    addMissing(&missing, {9, 8});
    EXPECT_EQ(missing, (Ranges{{5, 8}, {10, 12}}));

    EXPECT_FALSE(takeMissing(&missing, 9));
    // Taking 11 out of 10-12 splits the range in two; taking an end, as below, shortens it, and a
    // range of one number disappears.
    EXPECT_TRUE(takeMissing(&missing, 11));
    EXPECT_EQ(missing, (Ranges{{5, 8}, {10, 10}, {12, 12}}));
    EXPECT_TRUE(takeMissing(&missing, 5));
    EXPECT_TRUE(takeMissing(&missing, 8));
    EXPECT_TRUE(takeMissing(&missing, 10));
    EXPECT_EQ(missing, (Ranges{{6, 7}, {12, 12}}));
    EXPECT_FALSE(takeMissing(&missing, 10)) << "written once only";
    EXPECT_TRUE(isMissing(missing, 7));
    EXPECT_FALSE(isMissing(missing, 8));

    // Beyond the bound the oldest gaps are forgotten, also when a range splits.
    missing.clear();
    size_t forgotten = 0;
    // Three ranges too many: 1-5, 11-15 and 21-25 are dropped, so the list now starts at 31-35.
    // The return value counts forgotten ranges, not batch numbers.
    for (uint64_t i = 0; i < kMaxMissingRanges + 3; ++i) forgotten += addMissing(&missing, {10 * i + 1, 10 * i + 5});
    EXPECT_EQ(forgotten, 3u);
    ASSERT_EQ(missing.size(), kMaxMissingRanges);
    EXPECT_EQ(missing.front(), (SeqRange{31, 35}));
    EXPECT_TRUE(takeMissing(&missing, 33));
    EXPECT_EQ(missing.size(), kMaxMissingRanges);
    // Taking 33 leaves 31-32 and 34-35, one range over the bound, so the older half 31-32 is
    // forgotten.
    EXPECT_EQ(missing.front(), (SeqRange{34, 35}));
}

TEST(KocollectOrder, theHoldBackKeepsEachChannelApartAndCountsWhatItHolds) {
    HoldBack held;
    auto t0 = Clock::now();
    EXPECT_EQ(held.hold(batchOf("a", 5), nullptr, 100, t0 + std::chrono::seconds(1)), nullptr);
    EXPECT_EQ(held.hold(batchOf("a", 4), nullptr, 100, t0 + std::chrono::seconds(2)), nullptr);
    EXPECT_EQ(held.hold(batchOf("b", 9), nullptr, 50, t0), nullptr);
    EXPECT_EQ(held.count(), 3u);
    // The sum of the sizes passed to hold, 100 + 100 + 50, and not of the ten-byte outputs.
    EXPECT_EQ(held.bytes(), 250u);

    std::string channel;
    Clock::time_point since;
    ASSERT_TRUE(held.longestWaiting(&channel, &since));
    // Chosen by arrival time, not by batch number or order of insertion: b was held last but
    // arrived at t0.
    EXPECT_EQ(channel, "b");
    EXPECT_EQ(since, t0);

    // A delivery again takes the place of the held one; the first arrival counts.
    natsMsg *later = reinterpret_cast<natsMsg *>(&held);
    EXPECT_EQ(held.hold(batchOf("b", 9), later, 50, t0 + std::chrono::seconds(5)), nullptr);
    EXPECT_EQ(held.count(), 3u);
    HeldBatch out;
    // Only the exact batch number is handed out; the held batch 9 does not answer for 8.
    EXPECT_FALSE(held.take("b", 8, &out));
    ASSERT_TRUE(held.take("b", 9, &out));
    EXPECT_EQ(out.message, later);
    // Keeping the first arrival means that repeated deliveries cannot push the end of the gap wait
    // further away.
    EXPECT_EQ(out.arrived, t0);
    EXPECT_FALSE(held.holds("b"));

    ASSERT_TRUE(held.longestWaiting(&channel, &since));
    EXPECT_EQ(channel, "a");
    // The time is that of batch 5, which arrived before batch 4 although its number is higher.
    EXPECT_EQ(since, t0 + std::chrono::seconds(1));
    ASSERT_TRUE(held.takeFirst("a", &out));
    // Within a channel the lowest number comes out first, whatever the order of arrival.
    EXPECT_EQ(out.batch.seq, 4u);
    EXPECT_EQ(held.bytes(), 100u);
    held.clear();
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(held.bytes(), 0u);
    EXPECT_FALSE(held.longestWaiting(&channel, &since));
}

// Where a batch stands in its channel's order. A channel's batches are
// numbered 1, 2, 3, ...; the collector knows the last number written and
// the numbers it reported missing (written later, out of order, should
// they still come). The list of missing numbers is kept short: a few
// ranges per channel, the oldest forgotten first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kocollect {

// Ranges of missing batch numbers remembered per channel.
constexpr size_t kMaxMissingRanges = 32;

// The batch numbers first to last (inclusive).
struct SeqRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool operator==(const SeqRange &other) const { return first == other.first && last == other.last; }
};

struct ChannelProgress {
    uint64_t last = 0;              // the highest Ko-Seq written
    std::vector<SeqRange> missing;  // reported missing, all below last, ascending, disjoint
};

enum class Arrival {
    Duplicate,  // written before (a delivery again)
    Late,       // reported missing before: write it now, out of order
    Next,       // the one after the last written
    Ahead,      // batches before it have not come (yet)
};

Arrival classify(const ChannelProgress &progress, uint64_t seq);

// Enters range into the ascending list, merging it with ranges it touches;
// beyond kMaxMissingRanges the lowest ranges are forgotten. Returns how many
// ranges were forgotten.
size_t addMissing(std::vector<SeqRange> *missing, SeqRange range);

// Removes seq from the list (splitting its range); false when it is not in it.
bool takeMissing(std::vector<SeqRange> *missing, uint64_t seq);

// True when seq is in the list.
bool isMissing(const std::vector<SeqRange> &missing, uint64_t seq);

}  // namespace kocollect

// Where a batch stands in its channel's order: see order.h.
#include "order.h"

#include <algorithm>

namespace kocollect {

namespace {

// The first range whose last number is at least seq.
std::vector<SeqRange>::const_iterator rangeAtOrAfter(const std::vector<SeqRange> &missing, uint64_t seq) {
    // The binary search needs the list ascending and disjoint. With 3-5 and 9-9, seq 6 finds 9-9,
    // so callers must still check that first is not above seq.
    return std::lower_bound(missing.begin(), missing.end(), seq,
                            [](const SeqRange &range, uint64_t value) { return range.last < value; });
}

}  // namespace

bool isMissing(const std::vector<SeqRange> &missing, uint64_t seq) {
    auto found = rangeAtOrAfter(missing, seq);
    return found != missing.end() && found->first <= seq;
}

// With last 10 and 4-6 missing, 5 is Late, 7 is Duplicate, 11 is Next and 12 is Ahead.
Arrival classify(const ChannelProgress &progress, uint64_t seq) {
    if (seq <= progress.last) return isMissing(progress.missing, seq) ? Arrival::Late : Arrival::Duplicate;
    return seq == progress.last + 1 ? Arrival::Next : Arrival::Ahead;
}

size_t addMissing(std::vector<SeqRange> *missing, SeqRange range) {
    // Batch numbers start at 1, so a range from 0 or a reversed one adds nothing.
    if (range.first == 0 || range.first > range.last) return 0;
    std::vector<SeqRange> merged;
    merged.reserve(missing->size() + 1);
    bool placed = false;
    for (const SeqRange &existing : *missing) {
        // Ranges that overlap or touch the new one become part of it.
        bool touches = existing.last + 1 >= range.first && range.last + 1 >= existing.first;
        if (touches) {
            // The grown range is what later entries are compared with: adding 5-6 to 3-4 and 7-8
            // gives 3-6 first, then 3-8.
            range.first = std::min(range.first, existing.first);
            range.last = std::max(range.last, existing.last);
            continue;
        }
        // Placing the range before the first entry above it keeps the list ascending.
        if (!placed && existing.first > range.last) {
            merged.push_back(range);
            placed = true;
        }
        merged.push_back(existing);
    }
    if (!placed) merged.push_back(range);
    // A forgotten number is no longer Late: classify calls it Duplicate from then on.
    size_t forgotten = merged.size() > kMaxMissingRanges ? merged.size() - kMaxMissingRanges : 0;
    merged.erase(merged.begin(), merged.begin() + static_cast<long>(forgotten));
    *missing = std::move(merged);
    return forgotten;
}

bool takeMissing(std::vector<SeqRange> *missing, uint64_t seq) {
    auto found = rangeAtOrAfter(*missing, seq);
    if (found == missing->end() || found->first > seq) return false;
    auto at = missing->begin() + (found - missing->cbegin());
    // Copied because the split below overwrites at->last before the upper half is built.
    SeqRange range = *at;
    if (range.first == range.last) {
        missing->erase(at);
    } else if (seq == range.first) {
        at->first = seq + 1;
    } else if (seq == range.last) {
        at->last = seq - 1;
    } else {
        // Taking 5 out of 3-9 leaves 3-4 and 6-9.
        at->last = seq - 1;
        missing->insert(at + 1, SeqRange{seq + 1, range.last});
        // A split adds one range, so dropping the lowest is enough to keep the limit.
        if (missing->size() > kMaxMissingRanges) missing->erase(missing->begin());
    }
    return true;
}

}  // namespace kocollect

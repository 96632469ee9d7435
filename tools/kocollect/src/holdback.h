// Batches held back: a batch whose channel still misses an earlier one
// waits here, neither written nor acknowledged (a collector killed meanwhile
// has it delivered again), until the missing one comes or the wait is given
// up. Held per channel, so one channel's gap holds up no other channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "batch.h"

typedef struct __natsMsg natsMsg;

namespace kocollect {

using Clock = std::chrono::steady_clock;

struct HeldBatch {
    CheckedBatch batch;
    natsMsg *message = nullptr;  // the delivery, acknowledged once written
    size_t bytes = 0;            // what it keeps in memory
    Clock::time_point arrived;   // its first delivery
};

class HoldBack {
public:
    HoldBack() = default;
    ~HoldBack() { clear(); }
    HoldBack(const HoldBack &) = delete;
    HoldBack &operator=(const HoldBack &) = delete;

    // Holds batch. When that batch is held already (delivered again), the
    // newer delivery takes the place of the older, keeping its arrival
    // time; the older delivery is returned for the caller to release.
    natsMsg *hold(CheckedBatch batch, natsMsg *message, size_t bytes, Clock::time_point now);

    // Takes out batch seq of channel when it is held.
    bool take(const std::string &channel, uint64_t seq, HeldBatch *out);
    // Takes out the lowest batch held for channel; false when none is.
    bool takeFirst(const std::string &channel, HeldBatch *out);

    bool holds(const std::string &channel) const { return channels_.count(channel) != 0; }
    // The channel that has waited longest (the earliest arrival among its
    // batches) and since when; false when nothing is held.
    bool longestWaiting(std::string *channel, Clock::time_point *since) const;

    size_t bytes() const { return bytes_; }
    size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Releases every delivery held, unacknowledged: they come again.
    void clear();

private:
    bool takeAt(std::map<std::string, std::map<uint64_t, HeldBatch>>::iterator channel,
                std::map<uint64_t, HeldBatch>::iterator at, HeldBatch *out);

    std::map<std::string, std::map<uint64_t, HeldBatch>> channels_;
    size_t bytes_ = 0;
    size_t count_ = 0;
};

}  // namespace kocollect

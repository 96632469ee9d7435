// Batches held back until their channel's gap closes: see holdback.h.
#include "holdback.h"

#include <nats/nats.h>

namespace kocollect {

// Takes over the message. For a sequence already held, the newer delivery replaces the older,
// which goes back to the caller to deal with; batch, size and arrival time stay those of the
// first, so neither the totals nor the wait change.
natsMsg *HoldBack::hold(CheckedBatch batch, natsMsg *message, size_t bytes, Clock::time_point now) {
    auto &held = channels_[batch.channel];
    auto found = held.find(batch.seq);
    if (found != held.end()) {
        natsMsg *older = found->second.message;
        found->second.message = message;
        return older;
    }
    // Copied first, because batch is moved from in the same call that needs the key.
    uint64_t seq = batch.seq;
    held.emplace(seq, HeldBatch{std::move(batch), message, bytes, now});
    bytes_ += bytes;
    ++count_;
    return nullptr;
}

// Passes the message on to *out and ends both iterators. Dropping an emptied channel keeps the
// rule that takeFirst() relies on: a channel in the map has at least one batch. The constant true
// lets callers chain it after their lookup.
bool HoldBack::takeAt(std::map<std::string, std::map<uint64_t, HeldBatch>>::iterator channel,
                      std::map<uint64_t, HeldBatch>::iterator at, HeldBatch *out) {
    *out = std::move(at->second);
    channel->second.erase(at);
    if (channel->second.empty()) channels_.erase(channel);
    bytes_ -= out->bytes;
    --count_;
    return true;
}

bool HoldBack::take(const std::string &channel, uint64_t seq, HeldBatch *out) {
    auto held = channels_.find(channel);
    if (held == channels_.end()) return false;
    auto at = held->second.find(seq);
    return at != held->second.end() && takeAt(held, at, out);
}

// The map is ordered by sequence, so begin() is the lowest batch held.
bool HoldBack::takeFirst(const std::string &channel, HeldBatch *out) {
    auto held = channels_.find(channel);
    return held != channels_.end() && takeAt(held, held->second.begin(), out);
}

// Looks at every batch, since sequence order need not be arrival order. On a tie the first found
// stays; with nothing held the outputs are untouched.
bool HoldBack::longestWaiting(std::string *channel, Clock::time_point *since) const {
    bool any = false;
    for (const auto &[name, held] : channels_) {
        for (const auto &[seq, batch] : held) {
            if (!any || batch.arrived < *since) {
                *channel = name;
                *since = batch.arrived;
                any = true;
            }
        }
    }
    return any;
}

// Destroys the messages without acknowledging them.
void HoldBack::clear() {
    for (auto &[name, held] : channels_)
        for (auto &[seq, batch] : held)
            if (batch.message != nullptr) natsMsg_Destroy(batch.message);
    channels_.clear();
    bytes_ = 0;
    count_ = 0;
}

}  // namespace kocollect

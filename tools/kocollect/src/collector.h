// The collector's loop: fetch a batch of messages, check each, skip the
// batches written before, write the rest in each channel's batch order,
// flush, record the state, and only then acknowledge. A gap in a channel's
// batch numbers first rewinds the consumer once (a delivery may only be
// late), and the batches after the gap are held back, unwritten and
// unacknowledged, until the missing one comes; a gap still open after the
// gap wait (or when the hold-back is full) is reported and the data after
// it written. A missing batch that comes later still is written then, out
// of order, with a warning.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "consumer.h"

namespace kocollect {

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNats = 2;      // NATS unreachable (with --once), or the stream or consumer unusable
constexpr int kExitOutput = 3;    // an output file, standard output or the state file failed
constexpr int kExitWarnings = 4;  // ended normally, but messages were refused, batches missing or late

struct CollectorSettings {
    ConsumerSettings consumer;
    std::string outputDirectory;  // empty: standard output
    std::string statePath;        // empty: no state kept (standard output only)
    int64_t idleExitMs = -1;      // --once: end after this long without a message; -1: run until a signal
    int64_t gapWaitMs = 5000;     // how long batches after a gap are held back
    uint64_t holdBytes = 64 << 20;  // bound of the batches held back in memory
};

// Batches held back at most at once: well below the unacknowledged
// deliveries a JetStream consumer allows by default (1000) less a fetch, so
// held batches never stop the deliveries of other channels.
constexpr size_t kMaxHeldBatches = 500;

// Runs until *stop is set (by SIGINT or SIGTERM) or, with idleExitMs, until
// no message came for that long. Returns an exit status above.
int runCollector(const CollectorSettings &settings, const volatile sig_atomic_t *stop);

}  // namespace kocollect

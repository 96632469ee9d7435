// The collector's loop: fetch a batch of messages, check each, skip the
// batches written before, write the rest, flush, record the state, and only
// then acknowledge. A gap in a channel's batch numbers first rewinds the
// consumer once (a delivery may only be late); a gap that is still there
// afterwards is reported and the data after it written.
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
constexpr int kExitWarnings = 4;  // ended normally, but messages were refused or batches missing

struct CollectorSettings {
    ConsumerSettings consumer;
    std::string outputDirectory;  // empty: standard output
    std::string statePath;        // empty: no state kept (standard output only)
    int64_t idleExitMs = -1;      // --once: end after this long without a message; -1: run until a signal
};

// Runs until *stop is set (by SIGINT or SIGTERM) or, with idleExitMs, until
// no message came for that long. Returns an exit status above.
int runCollector(const CollectorSettings &settings, const volatile sig_atomic_t *stop);

}  // namespace kocollect

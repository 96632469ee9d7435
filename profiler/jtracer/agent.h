// agent.h: the agent's process-wide state: the VM it runs in, its binding
// handle, the record for work not tied to a Java thread, and the run-state
// words that the event handlers, the command thread and the trace output
// share (suspended, stopped, header written, init done, ...).
//
// The run-state words are atomics: one thread at a time writes a word, all
// threads read it. Relaxed reads are enough on the event paths; the order in
// which the lifecycle code writes them (suspended before events are
// disabled, events disabled before stacks are cleared) keeps concurrent
// handlers from writing records after a stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "ko_jvmpi.h"
#include "kobind.h"
#include "kotransport.h"
#include "options.h"

namespace jtracer {

struct ThreadRecord; // tables.h

// Version and vendor codes of the JVM, read at initialisation done; only the
// monitor handler uses them.
constexpr uint32_t kJvmVersionUnknown = 4;
constexpr uint32_t kJvmVendorOther = 3;

// Optimized-heap error codes.
constexpr uint32_t kOptHeapOk = 0;
constexpr uint32_t kOptHeapDiskFull = 1;
constexpr uint32_t kOptHeapCreateFailed = 2;

struct AgentState {
    // ---- the environment (set once at load)
    bool loaded = false;                // JVM_OnLoad succeeded
    JavaVM *vm = nullptr;               // the JavaVM passed to JVM_OnLoad
    JVMPI_Interface *jvmpi = nullptr;   // the VM interface table
    KOBindHandle *binding = nullptr;    // from kobind_register
    ThreadRecord *agentThread = nullptr; // record of the null environment: trace
                                        // head, shut-down and heap-dump records

    // ---- run state
    std::atomic<bool> suspended{true};   // no record is written
    std::atomic<bool> stopped{false};    // collection stopped inside the current trace
    std::atomic<bool> headerWritten{false};
    std::atomic<bool> initDone{false};
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> listenerStarted{false};
    std::atomic<bool> triggered{false};  // trigger modes: tracing has been triggered
    std::atomic<JNIEnv *> singleThreadTarget{nullptr}; // the only thread traced, when set
    std::atomic<bool> timeBurst{false};
    std::atomic<uint64_t> burstEnd{0};   // clock ticks
    std::atomic<uint32_t> invocationBudget{0};

    // Data channel (under the daemon): open flag, kind and handle.
    std::atomic<bool> channelOpen{false};
    KOTransportChannel channel{0, 0};

    // Heap dumps.
    std::atomic<uint32_t> heapDumpCount{0};
    std::atomic<uint64_t> heapMarkTime{0};
    std::atomic<bool> optDumpInProgress{false};
    std::atomic<uint32_t> optHeapError{kOptHeapOk};

    uint32_t jvmVersionCode = kJvmVersionUnknown;
    uint32_t jvmVendorCode = kJvmVendorOther;
};

AgentState &agentState();

// True while records may be written (output not suspended).
inline bool tracingActive() { return !agentState().suspended.load(std::memory_order_relaxed); }

// Server-mode shorthands over the options.
inline bool isStandalone() { return agentOptions().standalone; }

} // namespace jtracer

// output_staging.h: methodEntry and methodExit records staged per thread as
// binary events and formatted into their text by a background thread.
//
// A traced call then costs its thread a copy of the record's values instead
// of building the text and appending it to the sink. Each OS thread stages
// into a bounded ring of its own; the formatter takes the events of every
// ring in order and sends the records they make. What holds:
//   - the records of one thread reach the sink in the order the thread
//     produced them: before a thread sends any record that is not staged
//     (a definition, threadEnd, ...), the events it staged are sent first;
//   - a definition is never staged, so it is sent before any staged record
//     that names its id;
//   - a full ring is formatted by its own thread (inline), never grown and
//     never dropped;
//   - stagingFlushAll() sends every staged event (trace end, stop, start,
//     detach, shut-down, the file's close);
//   - the formatter is a plain native thread (never attached to the VM), so
//     it keeps no VM from exiting; it sleeps while no thread stages.
// KO_JTRACER_STAGING=off (or 0) in the environment makes every record go
// out on its own thread as it is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records_method.h"

namespace jtracer {

// The values of one methodEntry or methodExit with every id resolved: the
// event no longer refers to table entries, which may go before it is
// formatted. One cache line: the producer's write and the formatter's read
// of an event move one line between their cores. The trace id is read when
// the record is formatted (every staged record is sent before the trace
// ends); records with the thread's CPU time are not staged.
struct alignas(64) StagedMethodRecord {
    uint16_t conditions; // packConditions
    uint8_t exit;
    uint8_t hasReceiver : 1, hasObjectRecord : 1;
    int32_t threadStatic, threadTransient;
    int32_t methodStatic, methodTransient, classStatic, classTransient, objectStatic, objectTransient;
    int32_t stackDepth;
    uint32_t ticket;
    uint32_t collation;
    uint64_t time;
    uint64_t overhead;
};
static_assert(sizeof(StagedMethodRecord) == 64, "a staged record is one cache line");

inline uint16_t packConditions(const Conditions &c) {
    return static_cast<uint16_t>(c.S | c.R << 1 | c.T << 2 | c.V << 3 | c.I << 4 | c.K << 5 | c.U << 6 | c.F << 7 |
                                 c.L << 8 | c.M << 9 | c.A << 10 | c.fullMode << 11 | c.gcEvents << 12);
}
inline Conditions unpackConditions(uint16_t v) {
    Conditions c;
    c.S = v & 1;
    c.R = v >> 1 & 1;
    c.T = v >> 2 & 1;
    c.V = v >> 3 & 1;
    c.I = v >> 4 & 1;
    c.K = v >> 5 & 1;
    c.U = v >> 6 & 1;
    c.F = v >> 7 & 1;
    c.L = v >> 8 & 1;
    c.M = v >> 9 & 1;
    c.A = v >> 10 & 1;
    c.fullMode = v >> 11 & 1;
    c.gcEvents = v >> 12 & 1;
    return c;
}

// Whether records are staged (read once, from KO_JTRACER_STAGING).
bool stagingEnabled();
// For tests: turns staging on or off for the threads' next records (what is
// staged already stays staged until it is flushed).
void stagingSetEnabled(bool on);

// The slot of the calling thread's next staged record, to be filled and
// then committed; null when staging is off (the caller then sends the
// record itself).
StagedMethodRecord *stagingSlot();
void stagingCommit();

// Sends what the calling thread has staged (before a record of its own).
void stagingFlushOwn();
// Sends what every thread has staged.
void stagingFlushAll();

// For tests: while paused the formatter takes nothing, so that rings fill
// and their threads format inline.
void stagingPauseFormatter(bool paused);
// Events staged and not sent yet, over every thread (tests).
uint64_t stagingPendingEvents();
// Ring capacity in events (a thread with this many staged formats inline).
// A ring is 1 MiB of address space, touched only as far as its thread
// stages: rings much smaller than a core's cache keep their lines in the
// formatter's cache until their thread writes them again, and each such
// write costs the thread a cross-core invalidation.
inline constexpr uint32_t kStagingRingEvents = 16384;
// On a data channel a thread stages at most this many: a stop, start or
// detach sends what every thread has staged, and a channel (a socket above
// all) takes records more slowly than the file.
inline constexpr uint32_t kStagingChannelEvents = 512;

// The direct text of a staged record (out: room for kMethodRecordMax bytes).
size_t formatStagedRecord(char *out, const StagedMethodRecord &r, TimeTextCache *cache);
// The ids of a staged record as the direct writers take them.
MethodRecordIds stagedIds(const StagedMethodRecord &r);

} // namespace jtracer

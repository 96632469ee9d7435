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
// formatted.
struct StagedMethodRecord {
    Conditions c;
    bool exit;
    MethodRecordIds ids;
    int32_t stackDepth;
    uint32_t ticket;
    uint32_t collation;
    uint64_t time;
    uint64_t overhead;
    uint64_t cpuTime;
    const char *traceId; // the trace's id text: lives until the trace's end
};

// Whether records are staged (read once, from KO_JTRACER_STAGING).
bool stagingEnabled();
// For tests: turns staging on or off for the threads' next records (what is
// staged already stays staged until it is flushed).
void stagingSetEnabled(bool on);

// Stages the record on the calling thread; false when staging is off (the
// caller then sends it itself).
bool stageMethodRecord(const StagedMethodRecord &r);

// Sends what the calling thread has staged (before a record of its own).
void stagingFlushOwn();
// Sends what every thread has staged.
void stagingFlushAll();

// For tests: while paused the formatter takes nothing, so that rings fill
// and their threads format inline.
void stagingPauseFormatter(bool paused);
// Ring capacity in events (a thread with this many staged formats inline).
inline constexpr uint32_t kStagingRingEvents = 1024;

// The direct text of a staged record (out: room for kMethodRecordMax bytes).
size_t formatStagedRecord(char *out, const StagedMethodRecord &r, TimeTextCache *cache);

} // namespace jtracer

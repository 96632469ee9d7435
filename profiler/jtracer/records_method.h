// records_method.h: the methodEntry and methodExit texts. They are written
// on every traced call, so they have a direct writer besides the general
// record builder: these records hold no text value but the trace id, their
// longest form fits in a thread's record buffer, and the direct writer
// fills the buffer in one pass without bound checks. Both writers give the
// same bytes; the general one serves records built outside a thread's own
// buffer (and is the reference the tests compare the direct one with).
#pragma once

#include <cstddef>
#include <cstdint>

#include "records_common.h"

namespace jtracer {

// What one methodEntry or methodExit shows besides the options.
struct MethodRecordValues {
    const ThreadRecord *thread;
    const StackFrame *frame;
    int32_t stackDepth;  // methodEntry only
    uint64_t time;       // ticks: the entry's arrival, or the exit's "now"
    uint64_t overhead;   // methodExit only, ticks
    uint64_t cpuTime;    // 100-ns units (U)
    uint32_t collation;  // V
    const char *traceId; // I: plain text of at most kMethodTraceIdMax bytes for the direct writer
    // The direct writer's cache of the time's seconds text: the writing
    // thread's own record, or null (no cache).
    ThreadRecord *timeCache;
};

// The ids both records name, resolved from the frame and the thread.
struct MethodRecordIds {
    int32_t threadStatic, threadTransient;
    int32_t methodStatic, methodTransient, classStatic, classTransient, objectStatic, objectTransient;
    bool hasReceiver;     // the frame has a receiver (its transient id is written)
    bool hasObjectRecord; // the receiver has a record (its static id is written)
};
MethodRecordIds methodRecordIds(const ThreadRecord *t, const StackFrame *f);

// The receiver as a frame's records name it: the ids the frame keeps, or,
// for a frame that keeps none (one built outside the event handlers), its
// node's.
struct FrameReceiver {
    bool present;   // the frame has a receiver
    bool hasRecord; // it has an object record
    int32_t transientId, staticId;
};
FrameReceiver frameReceiver(const StackFrame *f);
// Sets the frame's receiver (node: live now, or null) and keeps its ids.
void keepReceiver(StackFrame *f, IdNode *node);

// A cache of the seconds text of the last time written ("1700000000.").
struct TimeTextCache {
    int64_t secondNanos = 0;
    uint8_t length = 0; // 0: nothing cached
    char text[23];
};

// Room the direct writer needs (the longest record with every condition on).
inline constexpr size_t kMethodRecordMax = 640;
inline constexpr size_t kMethodTraceIdMax = 64;
static_assert(kMethodRecordMax <= kRecordBufferSize, "a method record fits in a thread's buffer");

// Time text of formatNanos (nanos since 1970), reusing the seconds text
// that t caches from its previous call when the second is the same (t
// null: no cache). out: room for 32 bytes.
size_t formatCachedNanos(int64_t nanos, ThreadRecord *t, char *out);
size_t formatCachedNanos(int64_t nanos, TimeTextCache *cache, char *out);

// Direct writers: out has room for kMethodRecordMax bytes; returns the length.
size_t formatMethodEntry(char *out, const Conditions &c, const MethodRecordValues &v);
size_t formatMethodExit(char *out, const Conditions &c, const MethodRecordValues &v);
// The direct writers from resolved ids (ticket and cpu time given).
size_t formatMethodEntryIds(char *out, const Conditions &c, const MethodRecordIds &ids, const MethodRecordValues &v,
                            uint32_t ticket, uint64_t cpuTime, TimeTextCache *cache);
size_t formatMethodExitIds(char *out, const Conditions &c, const MethodRecordIds &ids, const MethodRecordValues &v,
                           uint32_t ticket, TimeTextCache *cache);
// The same records through the general builder.
void buildMethodEntry(RecordBuilder &b, const Conditions &c, const MethodRecordValues &v);
void buildMethodExit(RecordBuilder &b, const Conditions &c, const MethodRecordValues &v);

} // namespace jtracer

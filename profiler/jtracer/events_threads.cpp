// events_threads.cpp: thread start and end.
#include "agent.h"
#include "events.h"
#include "records.h"

namespace jtracer {

namespace {
// Under modes OptHeap and None both handlers return at once: no record is made or removed.
bool threadEventsOff() {
    const TraceMode m = agentOptions().traceMode;
    return m == TraceMode::OptHeap || m == TraceMode::None;
}
} // namespace

void onThreadStart(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t) {
    if (threadEventsOff())
        return;
    const auto &ts = e->u.thread_start;
    // The event can name a thread other than the one it arrives on; then that thread's record is
    // used.
    ThreadRecord *r = ts.thread_env_id && ts.thread_env_id != e->env_id ? ensureThreadRecord(ts.thread_env_id) : t;
    if (!r)
        return;
    setRecordString(&r->threadName, ts.thread_name ? ts.thread_name : "");
    setRecordString(&r->groupName, ts.group_name ? ts.group_name : "");
    setRecordString(&r->parentName, ts.parent_name ? ts.parent_name : "");
    r->threadObjectId = KO_JVMPI_ID32(ts.thread_id);
    r->flags |= kThreadStarted;
    // Clearing kThreadIgnore lets the sampler count this thread.
    r->flags &= ~(kThreadStackValid | kThreadIgnore);
    // A record already defined is not defined twice.
    if (!isDefined(r->node) && agentState().headerWritten.load() && tracingActive())
        defineThread(r);
}

void onThreadEnd(JVMPI_Event *, ThreadRecord *t, bool, uint64_t) {
    if (threadEventsOff() || !t || !t->env || t == agentState().agentThread)
        return;
    if (tracingActive() && (t->flags & kThreadStarted))
        writeThreadEnd(t);
    // The end record is written first because it needs the record; the cache lets go before
    // tableRemove frees it.
    forgetCachedThread(t);
    tableRemove(t->node); // frees the frames and the record buffer with the record
}

} // namespace jtracer

// events_gc.cpp: garbage collection start and finish. These handlers run
// inside the collector's callbacks: they never call into the VM.
#include "agent.h"
#include "events.h"
#include "records.h"

namespace jtracer {

namespace {
bool gcRecordsWanted() {
    const TraceMode m = agentOptions().traceMode;
    return m != TraceMode::OptHeap && m != TraceMode::None && tracingActive();
}
} // namespace

void onGcStart(JVMPI_Event *, ThreadRecord *t, bool, uint64_t) {
    if (gcRecordsWanted())
        writeGcStart(t);
}

void onGcFinish(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t) {
    if (gcRecordsWanted())
        writeGcFinish(t, static_cast<uint64_t>(e->u.gc_info.used_objects),
                      static_cast<uint64_t>(e->u.gc_info.used_object_space),
                      static_cast<uint64_t>(e->u.gc_info.total_object_space));
}

} // namespace jtracer

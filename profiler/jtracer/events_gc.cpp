// events_gc.cpp: garbage collection start and finish. These handlers run
// inside the collector's callbacks: they never call into the VM.
#include "agent.h"
#include "events.h"
#include "heap.h"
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

namespace jtracer {

// DATA_DUMP_REQUEST (the VM's dump signal): in heap mode an analysed heap
// dump is requested; in optHeap mode an optimized dump, after which the
// writer's event tracking rests when the dump completed a cycle.
void onDataDumpRequest(JVMPI_Event *, ThreadRecord *, bool, uint64_t) {
    AgentState &a = agentState();
    const TraceMode m = agentOptions().traceMode;
    if ((m != TraceMode::Heap && m != TraceMode::OptHeap) || !a.jvmpi)
        return;
    a.heapDumpCount.fetch_add(1);
    JVMPI_HeapDumpArg arg{JVMPI_DUMP_LEVEL_1};
    a.jvmpi->RequestEvent(JVMPI_EVENT_HEAP_DUMP, &arg);
    if (m == TraceMode::OptHeap)
        optHeapSuspendAtCycleEnd();
}

} // namespace jtracer

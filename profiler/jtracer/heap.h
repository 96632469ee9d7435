// heap.h: the agent's handling of heap dumps. Level-0 dumps keep the object
// table in step with the heap (a mark pass, or a sweep that drops objects
// missing from two sweeps in a row); level-1 dumps become heapDumpDef,
// gcRoot and objReference records, or, in optHeap mode, optimized heap
// dump files (heap_writer.h). Also the entry points through which the
// optHeap mode's class loads, frees, moves and unloads reach the writer.
#pragma once

#include <cstdint>
#include <vector>

#include "ko_jvmpi.h"
#include "tables.h"

namespace jtracer {

// HEAP_DUMP handler (installed in the dispatcher's table).
void onHeapDump(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts);

// Level-0 dump over [begin, end): sweep = true for the sweep pass (the
// requests of ANALYSEHEAP, RUNGC, OPTHEAP, FINAL_OPTHEAP), false for a mark.
void heapProcessLevel0(const char *begin, const char *end, bool sweep, ThreadRecord *t);

// Level-1 analysis over [begin, end) into the trace with the dump name.
// Never reads outside the range; a record it cannot read or does not know
// ends the analysis with a warning. Returns false when it stopped early.
bool heapAnalyseLevel1(const char *begin, const char *end, const char *name, ThreadRecord *t, uint64_t basetime);

// The failure and warning reports of heap dump handling: through the
// binding to the controller, or "0: text" on standard error standalone.
void heapReport(int severity, const char *text);

// The interface count and the field ids of the reference-typed static
// fields of a class as the VM describes it now (a requested class load);
// false when the VM does not answer.
struct HeapClassShape {
    uint32_t interfaces = 0;
    std::vector<int32_t> refStaticFieldIds;
    std::vector<int32_t> refInstanceFieldIds;
};
bool heapClassShape(uint32_t classId, HeapClassShape &out);

// ---- optHeap mode (heap_optheap.cpp)

// Creates the writer and its helpers once and fixes the work directory
// (under the daemon LOCAL_AGENT_TEMP_DIR, else TMP, when set).
void optHeapPrepare();
// A level-1 dump written as optimized dump files; the result code
// (kOptHeapOk, kOptHeapDiskFull, kOptHeapCreateFailed).
uint32_t optHeapWriteDump(const char *begin, const char *end);
// True while the writer takes the heap events (optHeap mode, no failure
// pending); the handlers below are then called instead of the tables'.
bool optHeapTakesEvents();
void optHeapObjectFreed(uint32_t id);
void optHeapObjectMoved(uint32_t oldId, uint32_t newId);
void optHeapClassUnloaded(uint32_t classId);
// The class-load event of optHeap mode: stores the class name and counts
// for the dump being written.
void optHeapClassLoaded(const JVMPI_Event *e);
// After a data-dump request's dump: at the end of a cycle the VM's move and
// unload events are off until the next dump's second pass.
void optHeapSuspendAtCycleEnd();
// Ends optimized dumping: a pending event file is deleted, the cycle ends.
void optHeapFinish();

} // namespace jtracer

// heap_dump.cpp: the HEAP_DUMP event by level and trace mode, the level-0
// mark and sweep that keep the object table in step with the heap, and the
// reports of heap dump handling.
#include <cstdio>

#include "agent.h"
#include "events.h"
#include "heap.h"
#include "heap_cursor.h"
#include "records.h"

namespace jtracer {

namespace {

// Routes a heap dump by level and trace mode, and keeps the object table in step from level-0
// dumps. A sweep first flags every listed object that the table knows, then visits the whole table
// to clear the flags and count misses for the rest. A mark pass stamps the listed objects with the
// dump count instead. Flag and miss count share one byte: bit 0 and bits 1 to 4.
constexpr uint8_t kSeen = 1u << 0;
constexpr uint8_t kMissShift = 1;
constexpr uint8_t kMissMask = 0x0f << kMissShift;

struct SweepWalk {
    ThreadRecord *t;
};

int sweepVisit(IdNode *node, void *arg) {
    ObjectRecord *r = objectOf(node);
    if (!r)
        return 0;
    if (r->sweepState & kSeen) {
        r->sweepState &= static_cast<uint8_t>(~kSeen);
        return 0;
    }
    const uint8_t misses = static_cast<uint8_t>((((r->sweepState & kMissMask) >> kMissShift) + 1) & 0x0f);
    // A first miss turns a state of 0 into 0x02.
    r->sweepState = static_cast<uint8_t>((r->sweepState & ~kMissMask) | (misses << kMissShift));
    if (misses >= 2) {
        // Absent from two sweeps in a row: the object is gone.
        if (isDefined(node) && agentOptions().gcKind != GcKind::None)
            writeObjFree(static_cast<SweepWalk *>(arg)->t, node);
        // Comes last, because the free record is written from this node.
        tableRemove(node);
    }
    return 0;
}

// The request flag may sit on the reporting thread or on the agent's own, so both are tested;
// either may be null.
bool sweepRequested(const ThreadRecord *t) {
    const ThreadRecord *own = agentState().agentThread;
    return (t && (t->flags & kThreadAgentRequest)) || (own && (own->flags & kThreadAgentRequest));
}

} // namespace

void heapReport(int severity, const char *text) {
    AgentState &a = agentState();
    if (agentOptions().standalone || !a.binding)
        std::fprintf(stderr, "0: %s\n", text);
    else
        kobind_logMessage(a.binding, severity, "0", text);
}

void heapProcessLevel0(const char *begin, const char *end, bool sweep, ThreadRecord *t) {
    DumpCursor in(begin, end);
    const auto mark = static_cast<uint8_t>(agentState().heapDumpCount.load());
    uint8_t kind;
    uint32_t id;
    // Each record is a kind byte and a four-byte id; a shorter remainder ends the loop without a
    // report.
    while (!in.atEnd() && in.u1(kind) && in.id(id)) {
        if (!id)
            continue;
        if (sweep) {
            // A sweep only looks objects up, while a mark pass may also request unknown ones.
            if (IdNode *n = tableFind(kObjectTable, id))
                objectOf(n)->sweepState |= kSeen;
        } else if (IdNode *n = findOrRequestObject(id, false)) {
            objectOf(n)->heapMark = mark;
        }
    }
    if (sweep) {
        SweepWalk w{t ? t : agentState().agentThread};
        tableForEach(kObjectTable, sweepVisit, &w);
    }
}

void onHeapDump(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t ts) {
    const AgentOptions &o = agentOptions();
    AgentState &a = agentState();
    if (o.traceMode == TraceMode::None)
        return;
    const auto &d = e->u.heap_dump;
    if (d.dump_level == JVMPI_DUMP_LEVEL_0) {
        if (o.traceMode == TraceMode::OptHeap)
            return;
        heapProcessLevel0(d.begin, d.end, sweepRequested(t), t);
    } else if (d.dump_level == JVMPI_DUMP_LEVEL_1) {
        // Once an optimized dump has failed, the stored code sends later level-1 dumps to the
        // trace analysis below.
        if (o.traceMode == TraceMode::OptHeap && a.optHeapError.load() == kOptHeapOk) {
            a.optHeapError.store(optHeapWriteDump(d.begin, d.end));
            return;
        }
        heapAnalyseLevel1(d.begin, d.end, "default", t, ts);
    }
}

} // namespace jtracer

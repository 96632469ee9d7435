// records_common.h: what the record writers share: the option conditions
// of a record, id conversions, and the thread-head and trace-tail groups.
#pragma once

#include <cstdint>

#include "agent.h"
#include "clock.h"
#include "options.h"
#include "output.h"
#include "records.h"
#include "tables.h"

namespace jtracer {

// The conditions of optional attributes, read once per record.
struct Conditions {
    bool S, R, T, V, I, K, U, F, L, M, A;
    bool fullMode;
    bool gcEvents; // TRACK_GC_EVENT_TYPES is not none

    static Conditions now() {
        const AgentOptions &o = agentOptions();
        Conditions c;
        c.S = o.idStyle != IdStyle::Relocatable;
        c.R = o.idStyle != IdStyle::Static;
        c.T = o.flag(OPT_TIMESTAMPS);
        c.V = o.flag(OPT_COLLATION_VALUES);
        c.I = o.flag(OPT_TRACE_IDREFS);
        c.K = o.flag(OPT_TICKET);
        c.U = o.flag(OPT_THREAD_CPU_TIME);
        c.F = o.flag(OPT_CONTEXT_FLOW);
        c.L = o.flag(OPT_CLASS_LOAD_DETAILS);
        c.M = o.flag(OPT_METHOD_DETAILS);
        c.A = o.flag(OPT_OBJ_ALLOC_IS_ARRAY);
        c.fullMode = o.traceMode == TraceMode::Full;
        c.gcEvents = o.gcKind != GcKind::None;
        return c;
    }
};

// A VM id as the trace writes it: signed 32-bit.
inline int32_t transientId(uintptr_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id)); }
inline int32_t threadTransientId(const ThreadRecord *t) { return transientId(reinterpret_cast<uintptr_t>(t->env)); }
// A class's transient id: its current VM id; 0 for the primitive-array classes.
inline int32_t classTransientId(const IdNode *cls) {
    const ClassRecord *c = classOf(cls);
    if (!c || (c->flags & kClassAlwaysDefine)) return 0;
    return transientId(nodeKey(cls));
}
inline uint32_t classStaticId(const IdNode *cls) { return cls ? classOf(cls)->staticId : 0; }

inline void threadHead(RecordBuilder &b, const Conditions &c, const ThreadRecord *t) {
    if (c.S) b.attrI32(" threadIdRef=\"", t ? static_cast<int32_t>(t->staticId) : 0);
    if (c.R) b.attrI32(" transientThreadIdRef=\"", t ? threadTransientId(t) : 0);
}

inline void traceIdRef(RecordBuilder &b) {
    b.lit(" traceIdRef=\"");
    b.text(traceId());
    b.putChar('"');
}

inline void traceTail(RecordBuilder &b, const Conditions &c, uint32_t collation) {
    if (c.V) b.attrU32(" collationValue=\"", collation);
    if (c.I) traceIdRef(b);
}

inline void contextFlow(RecordBuilder &b, const Conditions &c) {
    if (c.F) b.lit(" sequenceCounter=\"0\" contextData=\"##not implemented yet##\"");
}

// The collation value of a record written now; nothing is written when
// nothing is sent. The process-wide counter is advanced only while
// COLLATION_VALUES is on: no record shows it otherwise, and a shared counter
// touched by every record of every thread would make each record pay for a
// contended atomic operation.
inline uint32_t recordCollation(const Conditions &c) { return c.V ? nextCollation() : 0; }

// A record carrying only the thread head, the time and the trace tail.
template <size_t N>
void writeSimpleThreadRecord(ThreadRecord *t, const char (&open)[N]) {
    if (!tracingActive()) return;
    if (!defineThread(t)) return;
    Conditions c = Conditions::now();
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    emitRecord(t, [&](RecordBuilder &b) {
        b.lit(open);
        threadHead(b, c, t);
        if (c.T) b.attrTime(" time=\"", now);
        traceTail(b, c, coll);
        b.end();
    });
}

} // namespace jtracer

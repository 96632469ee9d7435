// records_heap.cpp: the records of a heap dump analysis: heapDumpDef,
// gcRoot and objReference.
#include "records_common.h"

namespace jtracer {

// Announces a heap dump under the id that objReference records repeat in heapDumpIdRef. It carries
// two times: the time of writing, which depends on the timestamp option, and basetime, which comes
// from the caller and is written in any case. Like the other writers here it defines nothing
// first; without a thread the record goes out under the agent's own.
void writeHeapDumpDef(ThreadRecord *t, uint32_t heapDumpId, const char *name, uint64_t basetime) {
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    uint64_t now = c.T ? clockNow() : 0;
    emitRecord(t ? t : agentState().agentThread, [&](RecordBuilder &b) {
        b.attrI32("<heapDumpDef heapDumpId=\"", static_cast<int32_t>(heapDumpId));
        if (c.T) b.attrTime(" time=\"", now);
        if (c.I) traceIdRef(b);
        b.attrText(" name=\"", name);
        b.attrTime(" basetime=\"", basetime);
        b.end();
    });
}

void writeGcRoot(ThreadRecord *t, bool stickyClass, uint32_t staticId, const char *type) {
    if (!tracingActive() || agentOptions().gcKind == GcKind::None) return;
    emitRecord(t ? t : agentState().agentThread, [&](RecordBuilder &b) {
        // staticId is read as a class id when stickyClass is set and as an object id otherwise, so
        // the attribute name is what tells the two apart.
        if (stickyClass) b.attrI32("<gcRoot classIdRef=\"", static_cast<int32_t>(staticId));
        else b.attrI32("<gcRoot objIdRef=\"", static_cast<int32_t>(staticId));
        b.attrText(" type=\"", type);
        b.end();
    });
}

namespace {

// Common body for references from array elements and from fields. slotName is the start of the
// attribute up to its opening quote, and slot is the value that goes into it.
template <size_t N>
void writeObjReference(ThreadRecord *t, uint32_t owner, uint32_t target, const char (&slotName)[N], int32_t slot,
                       uint32_t heapDumpId, uint32_t firstSeen) {
    if (!tracingActive()) return;
    emitRecord(t ? t : agentState().agentThread, [&](RecordBuilder &b) {
        b.attrI32("<objReference ownerObjIdRef=\"", static_cast<int32_t>(owner));
        b.attrI32(" targetObjIdRef=\"", static_cast<int32_t>(target));
        b.attrI32(slotName, slot);
        b.attrI32(" heapDumpIdRef=\"", static_cast<int32_t>(heapDumpId));
        // Reduced to the range 0 to 255: a firstSeen of 300 is written as 44.
        b.attrI32(" firstSeenIndex=\"", static_cast<int32_t>(firstSeen % 256));
        b.end();
    });
}

} // namespace

void writeObjReferenceIndex(ThreadRecord *t, uint32_t owner, uint32_t target, int32_t arrayIndex, uint32_t heapDumpId,
                            uint32_t firstSeen) {
    writeObjReference(t, owner, target, " objArrayIndex=\"", arrayIndex, heapDumpId, firstSeen);
}

void writeObjReferenceField(ThreadRecord *t, uint32_t owner, uint32_t target, int32_t fieldId, uint32_t heapDumpId,
                            uint32_t firstSeen) {
    writeObjReference(t, owner, target, " fieldIdRef=\"", fieldId, heapDumpId, firstSeen);
}

} // namespace jtracer

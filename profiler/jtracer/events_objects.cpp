// events_objects.cpp: object allocation, free and move.
#include <mutex>

#include "agent.h"
#include "clock.h"
#include "events.h"
#include "events_vmstack.h"
#include "heap.h"
#include "records.h"

namespace jtracer {

namespace {
// Inserts of the same object id by two threads (an allocation and a
// request for it) are serialised per stripe so that one node results.
constexpr size_t kInsertStripes = 64;
std::mutex g_insertLocks[kInsertStripes];

// The thread's current frame has its entry written. Under instrumentation
// the shadow stack's top is the nearest instrumented frame: the VM's
// current frame may be one of an excluded class below it.
bool currentFrameWritten(const ThreadRecord *t) {
    return t && t->depth > 0 && (t->frames[t->depth - 1].flags & kFrameEntryWritten) &&
           (!instrumentedEvents() || vmTopIsShadowTop(t, static_cast<JNIEnv *>(t->env)));
}
} // namespace

void onObjectAlloc(JVMPI_Event *e, ThreadRecord *t, bool requested, uint64_t ts) {
    const AgentOptions &o = agentOptions();
    if (o.traceMode == TraceMode::OptHeap || o.traceMode == TraceMode::None)
        return;
    const uintptr_t id = KO_JVMPI_ID32(e->u.obj_alloc.obj_id);
    if (id == 0 || tableFind(kObjectTable, id))
        return;
    const uintptr_t classId = KO_JVMPI_ID32(e->u.obj_alloc.class_id);
    const jint isArray = e->u.obj_alloc.is_array;
    const bool filterStart = !o.triggerStart();
    IdNode *cls;
    if (classId == 0) {
        // An array of a primitive type.
        cls = primitiveArrayClass(isArray);
        ClassRecord *c = classOf(cls);
        const bool wanted = c && (c->flags & kClassIncluded) && o.objectTracking() &&
                            (requested || currentFrameWritten(t) || o.stackInfo == StackInfo::None);
        if (!wanted)
            return;
    } else {
        cls = findOrRequestClass(classId);
        ClassRecord *c = classOf(cls);
        if (filterStart && c && !(c->flags & kClassIncluded) && !requested)
            return;
    }
    ClassRecord *c = classOf(cls);
    IdNode *node;
    {
        std::lock_guard<std::mutex> g(g_insertLocks[id % kInsertStripes]);
        if (tableFind(kObjectTable, id))
            return;
        ObjectRecord *r = newObjectRecord();
        r->flags = (c && (c->flags & kClassIncluded)) || !c ? kObjectIncluded : 0;
        if (isArray != JVMPI_NORMAL_OBJECT)
            r->flags |= kObjectIsArray;
        r->classNode = cls;
        r->size = static_cast<uint32_t>(e->u.obj_alloc.size);
        node = tableInsert(kObjectTable, id, r);
    }
    ObjectRecord *r = objectOf(node);
    bool write;
    if (classId == 0)
        write = true; // the conditions were checked above
    else if (filterStart)
        write = (r->flags & kObjectIncluded) && o.objectTracking();
    else
        write = !requested && currentFrameWritten(t) && o.objectTracking();
    if (write && tracingActive())
        defineObject(t, node, ts);
    if (!requested && t && t->depth > 0 && (t->frames[t->depth - 1].flags & kFrameChargeOverhead))
        t->frames[t->depth - 1].overhead += clockNow() - ts;
}

void onObjectFree(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t) {
    if (optHeapTakesEvents()) {
        optHeapObjectFreed(static_cast<uint32_t>(KO_JVMPI_ID32(e->u.obj_free.obj_id)));
        return;
    }
    IdNode *node = tableFind(kObjectTable, KO_JVMPI_ID32(e->u.obj_free.obj_id));
    if (!node)
        return;
    if (isDefined(node) && tracingActive() && agentOptions().tracksFrees())
        writeObjFree(t, node);
    tableRemove(node);
}

void onObjectMove(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t) {
    const uintptr_t oldId = KO_JVMPI_ID32(e->u.obj_move.obj_id);
    const uintptr_t newId = KO_JVMPI_ID32(e->u.obj_move.new_obj_id);
    if (optHeapTakesEvents()) {
        optHeapObjectMoved(static_cast<uint32_t>(oldId), static_cast<uint32_t>(newId));
        return;
    }
    if (oldId == 0 || newId == 0)
        return;
    if (IdNode *node = tableFind(kObjectTable, oldId)) {
        tableRekey(node, newId);
        if (isDefined(node) && tracingActive() && agentOptions().tracksMoves())
            writeObjMove(t, node, oldId);
    }
    if (IdNode *cls = tableFind(kClassTable, oldId)) {
        tableRekey(cls, newId);
        classOf(cls)->classId = newId;
    }
}

} // namespace jtracer

// events_classes.cpp: class load (always a requested event), class unload
// and the class-load hook. A class record is built from the event's own
// class data, so classes of any loader, hidden classes included, are known
// by their id.
#include <cstdlib>
#include <mutex>

#include "agent.h"
#include "events.h"
#include "events_details.h"
#include "filters.h"
#include "heap.h"
#include "records.h"

namespace jtracer {

namespace {
// Two threads may request the same class at once; one record results.
std::mutex g_classLoadLock;

// Copies the event's field list into the agent's own array. The zeroed memory gives
// setRecordString null pointers to start from. Null comes back for an empty list and for a failed
// allocation alike.
FieldInfo *copyFields(const JVMPI_Field *fields, jint count) {
    if (count <= 0 || !fields)
        return nullptr;
    auto *out = static_cast<FieldInfo *>(std::calloc(static_cast<size_t>(count), sizeof(FieldInfo)));
    if (!out)
        return nullptr;
    for (jint i = 0; i < count; ++i) {
        setRecordString(&out[i].name, fields[i].field_name);
        setRecordString(&out[i].signature, fields[i].field_signature);
        out[i].fieldId = fields[i].field_id;
    }
    return out;
}

// Runs under g_classLoadLock, taken by onClassLoad after its handler-side checks. The class
// verdict, method verdicts and trigger counts are worked out here once and stored in the records.
IdNode *createClass(const JVMPI_Event *e, uint64_t ts) {
    const auto &cl = e->u.class_load;
    const uintptr_t classId = KO_JVMPI_ID32(cl.class_id);
    const char *name = cl.class_name ? cl.class_name : "";
    ClassRecord *c = newClassRecord();
    c->classId = classId;
    c->flags = classVerdict(name) ? kClassIncluded : 0;
    setRecordString(&c->name, name);
    setRecordString(&c->sourceName, cl.source_name);
    c->numInterfaces = cl.num_interfaces;
    c->staticFields = copyFields(cl.statics, cl.num_static_fields);
    // The count follows the array: if the copy failed it is 0, so loops over the fields never run
    // past what exists. The instance fields and methods below keep the same rule.
    c->numStaticFields = c->staticFields ? cl.num_static_fields : 0;
    c->instanceFields = copyFields(cl.instances, cl.num_instance_fields);
    c->numInstanceFields = c->instanceFields ? cl.num_instance_fields : 0;
    if (cl.num_methods > 0 && cl.methods)
        c->methods = static_cast<IdNode **>(std::calloc(static_cast<size_t>(cl.num_methods), sizeof(IdNode *)));
    c->numMethods = c->methods ? cl.num_methods : 0;
    c->loadTime = ts;
    // The node must exist before the methods, because each method record points back to it. From
    // here on other threads can find the class while its methods are still being added.
    IdNode *node = tableInsert(kClassTable, classId, c);
    for (jint i = 0; i < c->numMethods; ++i) {
        const JVMPI_Method &jm = cl.methods[i];
        const uintptr_t methodId = reinterpret_cast<uintptr_t>(jm.method_id);
        // A method already in the table keeps its record and the slot here stays null. With three
        // methods and the second already known, the slots are node, null, node and numMethods is
        // still 3, so readers must test each slot.
        if (methodId == 0 || tableFind(kMethodTable, methodId))
            continue;
        MethodRecord *m = newMethodRecord();
        const char *mname = jm.method_name ? jm.method_name : "";
        m->flags = methodVerdict(name, mname) ? kMethodIncluded : 0;
        m->classNode = node;
        setRecordString(&m->name, mname);
        setRecordString(&m->signature, jm.method_signature);
        m->startLine = jm.start_lineno;
        m->endLine = jm.end_lineno;
        m->methodId = methodId;
        m->triggerCount = static_cast<uint32_t>(triggerCount(name, mname));
        c->methods[i] = tableInsert(kMethodTable, methodId, m);
    }
    return node;
}
} // namespace

// Taking the lock blocks until the creating thread has left createClass; nothing is done while
// holding it. The mutex is not recursive, so a caller must not hold it already.
void waitForClassCreation() { std::lock_guard<std::mutex> g(g_classLoadLock); }

void onClassLoad(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t ts) {
    const AgentOptions &o = agentOptions();
    // Comes before the mode test, because OptHeap mode leaves the handler right after it.
    optHeapClassLoaded(e); // a heap dump asking for the class's shape (only then)
    if (o.traceMode == TraceMode::None || o.traceMode == TraceMode::OptHeap)
        return;
    const uintptr_t classId = KO_JVMPI_ID32(e->u.class_load.class_id);
    if (classId == 0)
        return;
    decidePackageSeparator(e->u.class_load.class_name ? e->u.class_load.class_name : "");
    IdNode *node;
    {
        // Search and insertion share one hold of the lock, so the second of two threads finds the
        // record and leaves the handler. Details and definitions below are then written by the
        // creating thread only.
        std::lock_guard<std::mutex> g(g_classLoadLock);
        if (tableFind(kClassTable, classId))
            return;
        node = createClass(e, ts);
    }
    ClassRecord *c = classOf(node);
    // The lock is free again by now: reflection runs Java code, and other threads' class loads
    // should not have to wait for it.
    gatherClassDetails(t, e->env_id, classId, node);
    // The class id also serves as the key of the class object in the object table; the link is
    // made only if that object is already known.
    IdNode *classObject = tableFind(kObjectTable, classId);
    if (classObject)
        c->classObject = classObject;
    // A class is defined at once when unreferenced symbols are wanted and it passes the filter, or
    // when its class object is already defined. The methods follow only under the option.
    const bool define = (o.flag(OPT_UNREFERENCED_SYMBOLS) && (c->flags & kClassIncluded)) || isDefined(classObject);
    if (define && tracingActive()) {
        defineClass(t, node);
        if (o.flag(OPT_UNREFERENCED_SYMBOLS))
            for (jint i = 0; i < c->numMethods; ++i)
                if (c->methods[i] && (methodOf(c->methods[i])->flags & kMethodIncluded))
                    defineMethod(t, c->methods[i]);
    }
}

void onClassUnload(JVMPI_Event *e, ThreadRecord *t, bool, uint64_t) {
    const uintptr_t classId = KO_JVMPI_ID32(e->u.class_unload.class_id);
    if (agentOptions().traceMode == TraceMode::OptHeap) {
        if (optHeapTakesEvents())
            optHeapClassUnloaded(static_cast<uint32_t>(classId)); // goes to the optimized heap writer
        return;
    }
    IdNode *node = tableFind(kClassTable, classId);
    if (!node)
        return;
    // The class is hidden even when no trace is active. The node is still used for the unload
    // record afterwards, so hiding must not free it.
    tableHide(node);
    if (tracingActive())
        writeClassUnload(t, node, classId);
}

void onClassLoadHook(JVMPI_Event *, ThreadRecord *, bool, uint64_t) {
    // Enabled only so that an instrumenting extension sees the class bytes;
    // the agent itself leaves them unchanged.
}

} // namespace jtracer

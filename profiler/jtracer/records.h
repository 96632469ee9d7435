// records.h: one writer per trace element. Each takes the record of the
// thread it writes on (its buffer and static id) and the table nodes or
// event data of the element, builds the record and sends it (output.h).
// No writer reports a result; while output is suspended
// (agentState().suspended) writers send nothing and mark nothing defined.
//
// Writers read the options (ID_STYLE, TIMESTAMPS, COLLATION_VALUES, ...)
// from agentOptions() and the verdict bits from the table records.
//
// Definitions before use: every writer that names a thread, class, method
// or object first writes the definitions not yet written in this trace:
// the thread's threadStart (once it has seen its thread-start event and the
// header is written), a class's class object (object-tracking modes) then
// its classDef, a method's class then its methodDef, an object's class then
// its objAlloc. When two threads reach the same undefined entity, one
// writes the definition and the other waits until it is written.
//
// Time arguments are clock ticks (clock.h); 0 means "now" where a writer
// documents it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables.h"

namespace jtracer {

// ------------------------------------------------------------ trace state

// The trace id (36-character UUID, "" before the first traceStart).
const char *traceId();

// ------------------------------------------------------------- trace head

// "<?xml version="1.0"?>" and "<TRACE>" (standalone file head).
void writeFileHead();
void writeNode(ThreadRecord *t);
void writeProcessCreate(ThreadRecord *t);
void writeAgentCreate(ThreadRecord *t);
// Resets the collation counter, makes a new trace id, writes traceStart.
void writeTraceStart(ThreadRecord *t);

// One class filter as text (its method filter optional).
enum class FilterMatch : uint32_t { None = 0, Prefix = 1, Suffix = 2 }; // NONE, PREFIX, SUFFIX
struct FilterText {
    const char *pattern; // class pattern; '/' is written as '.'
    bool include;
    FilterMatch match;
    const char *methodPattern; // null: the filter has no method filter
    bool methodInclude;
    FilterMatch methodMatch;
};
void writeFilter(ThreadRecord *t, const FilterText &filter);
void writeOption(ThreadRecord *t, const char *key, const char *value);
// The option records in their fixed order (from agentOptions()).
void writeOptionRecords(ThreadRecord *t);

// Writes the filter records (one writeFilter per filter, in filter order).
using FilterRecordsWriter = void (*)(ThreadRecord *t);
// The whole trace head, in order: the file head (standalone), node,
// processCreate, agentCreate, traceStart, the filter records (FILTERS) via
// writeFilters (may be null), the option records (OPTIONS).
void writeTraceHeader(ThreadRecord *t, FilterRecordsWriter writeFilters);

// ------------------------------------------------------------- trace tail

void writeRuntimeInitDone(ThreadRecord *t);
void writeRuntimeShutdown(ThreadRecord *t);
// One methodCount for a method whose method and class are included
// (defining them first); nothing otherwise.
void writeMethodCount(ThreadRecord *t, IdNode *method);
// methodCount for every known method (walk of the method table).
void writeMethodCounts(ThreadRecord *t);
void writeTraceEnd(ThreadRecord *t);
void writeAgentDestroy(ThreadRecord *t);
// At VM shut-down: runtimeShutdown, the methodCounts (METHOD_COUNTS),
// traceEnd, agentDestroy. The caller then closes the file (outputCloseFile
// writes "</TRACE>").
void writeTraceTail(ThreadRecord *t);

// ---------------------------------------------------------------- threads

// The thread's own definition (threadStart) when not yet written in this
// trace. The three names have '<' and '>' replaced by '-' in place first.
// True when the thread is defined on return: a record naming it is written
// only then (a stop and a start racing the record could else let it out
// before the definition).
bool defineThread(ThreadRecord *t);
void writeThreadEnd(ThreadRecord *t);

// ------------------------------------------------------------ definitions

// classDef (and its staticField / instanceField records with
// CLASS_LOAD_DETAILS), after the class object's objAlloc in object-tracking
// modes, when not yet written in this trace.
void defineClass(ThreadRecord *t, IdNode *cls);
// methodDef after its class's definition, when not yet written (only when
// STACK_INFORMATION is not none or METHOD_COUNTS is on).
// False when the definition is still missing (a racing stop): the record
// that needs it is not written.
bool defineMethod(ThreadRecord *t, IdNode *method);
// objAlloc after its class's definition (and, for a class object, the
// definition of the class it represents), when not yet written. time: the
// allocation event's ticks, 0 = now. representedClass: for a class object,
// the class node it stands for (else null).
void defineObject(ThreadRecord *t, IdNode *object, uint64_t time, IdNode *representedClass = nullptr);

// ----------------------------------------------------------------- events

// methodEntry for a frame of t; time = the entry event's arrival ticks.
// True when definitions were written before it (the handling took longer
// than a plain entry).
// A frame written after the handler that pushed it has its receiver found
// again by its kept id (one that is gone is no longer named by the frame).
bool writeMethodEntry(ThreadRecord *t, StackFrame *frame, uint64_t time);
// methodExit for the top frame; arrival = the exit event's ticks. Its time
// ("now") is arrival + span, where span is the handler's measured span of a
// plain exit; kSpanUnmeasured, or definitions written first, read the
// clock instead. overhead = now - arrival + frame->overhead.
inline constexpr uint64_t kSpanUnmeasured = UINT64_MAX;
void writeMethodExit(ThreadRecord *t, const StackFrame *frame, uint64_t arrival, uint64_t span = kSpanUnmeasured);
void writeObjFree(ThreadRecord *t, IdNode *object);
// After tableRekey: oldId is the id before the move (the node has the new).
void writeObjMove(ThreadRecord *t, IdNode *object, uintptr_t oldId);
// classId: the id the unload event carries.
void writeClassUnload(ThreadRecord *t, IdNode *cls, uintptr_t classId);
void writeGcStart(ThreadRecord *t);
void writeGcFinish(ThreadRecord *t, uint64_t usedObjects, uint64_t usedObjectSpace, uint64_t totalObjectSpace);
// Monitor records: object null means no monitor object (-1 ids). time 0 =
// now. owner: the owning thread found by a monitor dump (null: 0).
void writeMonContendedEnter(ThreadRecord *t, IdNode *object, ThreadRecord *owner, uint64_t time);
void writeMonContendedEntered(ThreadRecord *t, IdNode *object, uint64_t time);
void writeMonWait(ThreadRecord *t, IdNode *object, uint64_t timeoutMillis, uint64_t time);
void writeMonWaited(ThreadRecord *t, IdNode *object, uint64_t timeoutMillis, uint64_t time);
// throw / catch: exception = the exception object's node (null when it has
// no record), exceptionId = its VM id (0 unknown), objHandle = the Java
// reference it was passed by, methodId = the VM id of the method that threw
// or caught, ticket = that method's frame ticket.
void writeThrow(ThreadRecord *t, IdNode *exception, uintptr_t exceptionId, int32_t objHandle, uintptr_t methodId,
                uint32_t ticket);
void writeCatch(ThreadRecord *t, IdNode *exception, uintptr_t exceptionId, int32_t objHandle, uintptr_t methodId,
                uint32_t ticket);
void writeLine(ThreadRecord *t, uint32_t lineNumber, uintptr_t methodId);

// ------------------------------------------------------------- heap dumps

void writeHeapDumpDef(ThreadRecord *t, uint32_t heapDumpId, const char *name, uint64_t basetime);
// stickyClass: classIdRef = staticId (a class), else objIdRef = staticId.
void writeGcRoot(ThreadRecord *t, bool stickyClass, uint32_t staticId, const char *type);
// Array form (arrayIndex) or field form (fieldId).
void writeObjReferenceIndex(ThreadRecord *t, uint32_t owner, uint32_t target, int32_t arrayIndex, uint32_t heapDumpId,
                            uint32_t firstSeen);
void writeObjReferenceField(ThreadRecord *t, uint32_t owner, uint32_t target, int32_t fieldId, uint32_t heapDumpId,
                            uint32_t firstSeen);

// ------------------------------------------------------------ fragments

// Bytes supplied by Java, sent unchanged as one record.
void writeFragment(ThreadRecord *t, const char *bytes, size_t length);

} // namespace jtracer

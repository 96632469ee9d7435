// records_events.cpp: the event records: object free and move, class
// unload, collections, monitors, exceptions and lines (method entry and exit
// are in records_method.cpp).
#include "records_common.h"

namespace jtracer {

// ------------------------------------------------------------------ objects

void writeObjFree(ThreadRecord *t, IdNode *object) {
    // Both ids are read from the node while the record is built, so the caller may drop the table
    // entry only after this returns.
    if (!tracingActive() || !object) return;
    Conditions c = Conditions::now();
    // Tested before defineThread, so that an unwanted event does not cause a threadStart.
    if (!c.gcEvents) return;
    if (!defineThread(t)) return;
    // The clock and the shared counter are read once, ahead of the lambda, and only if the record
    // will show them; otherwise the values are 0 and stay unused.
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    emitRecord(t, [&](RecordBuilder &b) {
        b.lit("<objFree");
        threadHead(b, c, t);
        if (c.T) b.attrTime(" time=\"", now);
        if (c.S) b.attrI32(" objIdRef=\"", static_cast<int32_t>(objectOf(object)->staticId));
        if (c.R) b.attrI32(" transientObjIdRef=\"", transientId(nodeKey(object)));
        contextFlow(b, c);
        traceTail(b, c, coll);
        b.end();
    });
}

// The node must already carry its new id: oldId supplies transientObjIdRef and the node's key
// supplies newObjId. A move from 0x1000 to 0x2000 is written as 4096 and 8192, while the static id
// names the object before and after. The collection option is not consulted here, which leaves
// that choice to the caller.
void writeObjMove(ThreadRecord *t, IdNode *object, uintptr_t oldId) {
    if (!tracingActive() || !object) return;
    if (!defineThread(t)) return;
    Conditions c = Conditions::now();
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    emitRecord(t, [&](RecordBuilder &b) {
        b.lit("<objMove");
        threadHead(b, c, t);
        if (c.T) b.attrTime(" time=\"", now);
        if (c.S) b.attrI32(" objIdRef=\"", static_cast<int32_t>(objectOf(object)->staticId));
        if (c.R) {
            b.attrI32(" transientObjIdRef=\"", transientId(oldId));
            b.attrI32(" newObjId=\"", transientId(nodeKey(object)));
        }
        traceTail(b, c, coll);
        b.end();
    });
}

// The VM id comes as a separate argument and is written as given, so the record does not depend on
// the node's current key.
void writeClassUnload(ThreadRecord *t, IdNode *cls, uintptr_t classId) {
    if (!tracingActive() || !cls) return;
    Conditions c = Conditions::now();
    // Classes not marked kClassIncluded are skipped before the thread or the class is defined on
    // their account.
    if (!c.gcEvents || !(classOf(cls)->flags & kClassIncluded)) return;
    if (!defineThread(t)) return;
    // A class can be unloaded before any record has used it; its classDef is then written now, so
    // that classIdRef has something to refer to.
    defineClass(t, cls);
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    emitRecord(t, [&](RecordBuilder &b) {
        b.lit("<classUnload");
        threadHead(b, c, t);
        if (c.R) b.attrI32(" transientClassIdRef=\"", transientId(classId));
        if (c.S) b.attrI32(" classIdRef=\"", static_cast<int32_t>(classOf(cls)->staticId));
        if (c.T) b.attrTime(" time=\"", now);
        traceTail(b, c, coll);
        b.end();
    });
}

// -------------------------------------------------------------- collections

void writeGcStart(ThreadRecord *t) {
    // Checked here because writeSimpleThreadRecord does not look at the collection option and
    // would also define the thread.
    if (agentOptions().gcKind == GcKind::None) return;
    writeSimpleThreadRecord(t, "<gcStart");
}

// Follows the steps of writeSimpleThreadRecord but cannot use it, since the three totals have to
// stand between the time and the trace tail.
void writeGcFinish(ThreadRecord *t, uint64_t usedObjects, uint64_t usedObjectSpace, uint64_t totalObjectSpace) {
    if (!tracingActive()) return;
    Conditions c = Conditions::now();
    if (!c.gcEvents) return;
    if (!defineThread(t)) return;
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    emitRecord(t, [&](RecordBuilder &b) {
        b.lit("<gcFinish");
        threadHead(b, c, t);
        if (c.T) b.attrTime(" time=\"", now);
        b.attrU64(" usedObjects=\"", usedObjects);
        b.attrU64(" usedObjSpace=\"", usedObjectSpace);
        b.attrU64(" totalObjSpace=\"", totalObjectSpace);
        traceTail(b, c, coll);
        b.end();
    });
}

// ----------------------------------------------------------------- monitors

namespace {

// The monitor object's two ids (-1 without one).
void monitorObject(RecordBuilder &b, const Conditions &c, const IdNode *object) {
    if (c.S) b.attrI32(" objIdRef=\"", object ? static_cast<int32_t>(objectOf(object)->staticId) : -1);
    if (c.R) b.attrI32(" transientObjIdRef=\"", object ? transientId(nodeKey(object)) : -1);
}

// Common body of the four monitor records; open gives the element name. The two has-flags decide
// whether an attribute appears at all, because 0 is itself a value to write: a Java wait without a
// limit has a timeout of 0, and a contended enter without an owner record gets threadOwner 0.
template <size_t N>
void writeMonitorRecord(ThreadRecord *t, const char (&open)[N], IdNode *object, uint64_t time, bool hasTimeout,
                        uint64_t timeout, bool hasOwner, ThreadRecord *owner) {
    if (!tracingActive()) return;
    if (!defineThread(t)) return;
    // The object and the owner are defined ahead of the record that names them. Both may be null;
    // a null object is written with ids of -1.
    if (object) defineObject(t, object, 0);
    if (owner) defineThread(owner);
    Conditions c = Conditions::now();
    // A time measured by the caller is kept, so the definitions written just above do not shift
    // the event. 0 asks for the clock.
    if (c.T && time == 0) time = clockNow();
    uint32_t coll = recordCollation(c);
    // One attribute holds the owner in every id style, so the static id wins when both kinds are
    // on: an owner with static id 7 is written as 7. Only the relocatable style uses the id taken
    // from the thread's environment.
    uint32_t ownerId = !owner ? 0 : c.S ? owner->staticId : static_cast<uint32_t>(threadTransientId(owner));
    emitRecord(t, [&](RecordBuilder &b) {
        b.lit(open);
        threadHead(b, c, t);
        if (c.T) b.attrTime(" time=\"", time);
        monitorObject(b, c, object);
        if (hasTimeout) b.attrU64(" timeout=\"", timeout);
        if (hasOwner) b.attrU32(" threadOwner=\"", ownerId);
        traceTail(b, c, coll);
        b.end();
    });
}

} // namespace

void writeMonContendedEnter(ThreadRecord *t, IdNode *object, ThreadRecord *owner, uint64_t time) {
    writeMonitorRecord(t, "<monContendedEnter", object, time, false, 0, true, owner);
}

void writeMonContendedEntered(ThreadRecord *t, IdNode *object, uint64_t time) {
    writeMonitorRecord(t, "<monContendedEntered", object, time, false, 0, false, nullptr);
}

void writeMonWait(ThreadRecord *t, IdNode *object, uint64_t timeoutMillis, uint64_t time) {
    writeMonitorRecord(t, "<monWait", object, time, true, timeoutMillis, false, nullptr);
}

void writeMonWaited(ThreadRecord *t, IdNode *object, uint64_t timeoutMillis, uint64_t time) {
    writeMonitorRecord(t, "<monWaited", object, time, true, timeoutMillis, false, nullptr);
}

// --------------------------------------------------------------- exceptions

namespace {

// Common body of throw and catch. The table node and the VM id are tested separately, so an
// exception that has an id but no table entry shows its transient id next to an unavailable static
// one.
template <size_t N>
void writeExceptionRecord(ThreadRecord *t, const char (&open)[N], IdNode *exception, uintptr_t exceptionId,
                          int32_t objHandle, uintptr_t methodId, uint32_t ticket) {
    if (!tracingActive()) return;
    if (!defineThread(t)) return;
    if (exception) defineObject(t, exception, 0);
    Conditions c = Conditions::now();
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    emitRecord(t, [&](RecordBuilder &b) {
        b.lit(open);
        threadHead(b, c, t);
        if (c.T) b.attrTime(" time=\"", now);
        if (c.R) {
            if (exceptionId) b.attrI32(" transientObjIdRef=\"", transientId(exceptionId));
            else b.lit(" transientObjIdRef=\"-Unavailable-\"");
        }
        if (c.S) {
            if (exception) b.attrI32(" objIdRef=\"", static_cast<int32_t>(objectOf(exception)->staticId));
            else b.lit(" objIdRef=\"-Unavailable-\"");
        }
        b.attrI32(" objHandle=\"", objHandle);
        // The method is known here by its VM id alone; it is neither looked up nor defined.
        b.attrI32(" transientMethodIdRef=\"", transientId(methodId));
        if (c.K) b.attrU32(" ticket=\"", ticket);
        traceTail(b, c, coll);
        b.end();
    });
}

} // namespace

void writeThrow(ThreadRecord *t, IdNode *exception, uintptr_t exceptionId, int32_t objHandle, uintptr_t methodId,
                uint32_t ticket) {
    writeExceptionRecord(t, "<throw", exception, exceptionId, objHandle, methodId, ticket);
}

void writeCatch(ThreadRecord *t, IdNode *exception, uintptr_t exceptionId, int32_t objHandle, uintptr_t methodId,
                uint32_t ticket) {
    writeExceptionRecord(t, "<catch", exception, exceptionId, objHandle, methodId, ticket);
}

void writeLine(ThreadRecord *t, uint32_t lineNumber, uintptr_t methodId) {
    if (!tracingActive()) return;
    if (!defineThread(t)) return;
    Conditions c = Conditions::now();
    uint64_t now = c.T ? clockNow() : 0;
    uint32_t coll = recordCollation(c);
    emitRecord(t, [&](RecordBuilder &b) {
        b.lit("<line");
        threadHead(b, c, t);
        if (c.T) b.attrTime(" time=\"", now);
        // Keeps the low 16 bits, the width of a line number in a class file. A value of 70000
        // would be written as 4464.
        b.attrU32(" line_number=\"", lineNumber & 0xFFFFu);
        b.attrI32(" transientMethodIdRef=\"", transientId(methodId));
        traceTail(b, c, coll);
        b.end();
    });
}

} // namespace jtracer

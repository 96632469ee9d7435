// records_defs.cpp: the definition records (threadStart, classDef with its
// field records, methodDef, objAlloc) and the order in which they are
// written before first use.
#include <cstdlib>
#include <cstring>

#include "records_common.h"

namespace jtracer {
namespace {

// True once writeTraceHeader has finished. The acquire load pairs with the release store there, so
// a thread that reads true also sees what the header's writer stored before it. defineThread uses
// this to hold threadStart back until the head records have been issued.
bool headerWritten() { return agentState().headerWritten.load(std::memory_order_acquire); }

// A copy of text with '<' and '>' turned into '-' (constructor names).
struct NoAngles {
    char *text;
    explicit NoAngles(const char *s) : text(nullptr) {
        // Works on an owned copy so that the method record keeps its real name: <init> stays in
        // the table and -init- goes into the trace. A null name becomes an empty string. The
        // destructor frees the copy, so the object has to outlive the emitRecord call that reads
        // text.
        setRecordString(&text, s ? s : "");
        replaceAngleBrackets(text);
    }
    ~NoAngles() { free(text); }
};

// Writes one record per field, each through its own emitRecord call. The records carry no class
// id; they follow the classDef they belong to. A null array writes nothing, whatever the count
// says.
void writeFields(ThreadRecord *t, const FieldInfo *fields, int32_t count, bool isStatic) {
    for (int32_t i = 0; fields && i < count; ++i) {
        const FieldInfo &f = fields[i];
        emitRecord(t, [&](RecordBuilder &b) {
            if (isStatic) b.lit("<staticField name=\"");
            else b.lit("<instanceField name=\"");
            b.text(f.name);
            b.putChar('"');
            b.attrText(" signature=\"", f.signature);
            b.attrI32(" fieldId=\"", f.fieldId);
            b.end();
        });
    }
}

bool writeClassDef(ThreadRecord *t, IdNode *node) {
    ClassRecord *cls = classOf(node);
    Conditions c = Conditions::now();
    // The first attempt fixes the load time if nobody has set it, so a second attempt after a
    // dropped record reports the same time and not a later one.
    if (c.T && cls->loadTime == 0) cls->loadTime = clockNow();
    const bool sent = emitRecord(t, [&](RecordBuilder &b) {
        b.lit("<classDef");
        threadHead(b, c, t);
        b.attrText(" name=\"", cls->name);
        b.attrText(" sourceName=\"", cls->sourceName);
        if (c.L) {
            if (cls->classLoader && *cls->classLoader) b.attrText(" classLoader=\"", cls->classLoader);
            if (cls->superclass && *cls->superclass) b.attrText(" superclass=\"", cls->superclass);
            b.attrI32(" numInterfaces=\"", cls->numInterfaces);
            if (cls->interfaceNames && *cls->interfaceNames) b.attrText(" interfaceNames=\"", cls->interfaceNames);
            b.attrI32(" numMethods=\"", cls->numMethods);
            b.attrI32(" numStaticFields=\"", cls->numStaticFields);
            b.attrI32(" numInstanceFields=\"", cls->numInstanceFields);
        }
        if (c.R) b.attrI32(" transientClassId=\"", classTransientId(node));
        if (c.S) b.attrI32(" classId=\"", static_cast<int32_t>(cls->staticId));
        // The reference appears only when the class object has an object record of its own. When
        // objects are tracked, defineClass has already asked for that object's objAlloc.
        if (c.S && cls->classObject && objectOf(cls->classObject))
            b.attrI32(" objIdRef=\"", static_cast<int32_t>(objectOf(cls->classObject)->staticId));
        if (c.T) b.attrTime(" time=\"", cls->loadTime);
        contextFlow(b, c);
        traceTail(b, c, cls->collation);
        b.end();
    });
    // The fields follow in records of their own, static ones first. The value returned speaks for
    // the classDef alone.
    if (c.L) {
        writeFields(t, cls->staticFields, cls->numStaticFields, true);
        writeFields(t, cls->instanceFields, cls->numInstanceFields, false);
    }
    return sent;
}

bool writeMethodDef(ThreadRecord *t, IdNode *node) {
    MethodRecord *m = methodOf(node);
    Conditions c = Conditions::now();
    NoAngles name(m->name);
    return emitRecord(t, [&](RecordBuilder &b) {
        b.attrText("<methodDef name=\"", name.text);
        b.attrText(" signature=\"", m->signature);
        if (c.M) {
            // The first flag that matches wins. A package-private method has none of the three and
            // gets no visibility attribute.
            if (m->flags & kMethodPrivate) b.lit(" visibility=\"private\"");
            else if (m->flags & kMethodProtected) b.lit(" visibility=\"protected\"");
            else if (m->flags & kMethodPublic) b.lit(" visibility=\"public\"");
            b.attrBool(" isNative=\"", m->flags & kMethodNative);
            b.attrBool(" isAbstract=\"", m->flags & kMethodAbstract);
            b.attrBool(" isStatic=\"", m->flags & kMethodStatic);
            b.attrBool(" isSynchronized=\"", m->flags & kMethodSynchronized);
            if (m->exceptions && *m->exceptions) b.attrText(" exceptions=\"", m->exceptions);
        }
        // -1 marks a line number that is not there; the attribute is then left out.
        if (m->startLine != -1) b.attrI32(" startLineNumber=\"", m->startLine);
        if (m->endLine != -1) b.attrI32(" endLineNumber=\"", m->endLine);
        if (c.S) b.attrI32(" methodId=\"", static_cast<int32_t>(m->staticId));
        if (c.R) {
            // Only the low 32 bits of the VM id are kept and read as signed: 0x7f1290000010 is cut
            // to 0x90000010 and written as -1879048176.
            b.attrI32(" transientMethodId=\"", transientId(nodeKey(node)));
            b.attrI32(" transientClassIdRef=\"", classTransientId(m->classNode));
        }
        if (c.S) b.attrI32(" classIdRef=\"", static_cast<int32_t>(classStaticId(m->classNode)));
        traceTail(b, c, m->collation);
        b.end();
    });
}

bool writeObjAlloc(ThreadRecord *t, IdNode *node, uint64_t time) {
    ObjectRecord *o = objectOf(node);
    Conditions c = Conditions::now();
    // A time of 0 means the caller has none, as when defineClass asks for the object. The clock is
    // read only if the time will be written.
    if (c.T && time == 0) time = clockNow();
    return emitRecord(t, [&](RecordBuilder &b) {
        b.lit("<objAlloc");
        threadHead(b, c, t);
        if (c.T) b.attrTime(" time=\"", time);
        if (c.S) {
            b.attrI32(" objId=\"", static_cast<int32_t>(o->staticId));
            b.attrI32(" classIdRef=\"", static_cast<int32_t>(classStaticId(o->classNode)));
        }
        if (c.R) {
            b.attrI32(" transientObjId=\"", transientId(nodeKey(node)));
            b.attrI32(" transientClassIdRef=\"", classTransientId(o->classNode));
        }
        if (c.A) b.attrI32(" isArray=\"", (o->flags & kObjectIsArray) ? 1 : 0);
        b.attrI32(" size=\"", static_cast<int32_t>(o->size));
        traceTail(b, c, o->collation);
        b.end();
    });
}

} // namespace

// ------------------------------------------------------------------ threads

// A definition counts as written only when its record went out: one that a
// stop coming after the checks dropped is claimed again by the next use
// once collection runs, so no record ever names an entry left undefined.
static void endDefinition(IdNode *node, bool sent) {
    if (sent)
        markDefined(node);
    else
        abandonDefinition(node);
}

// True tells the caller to go on with its own record; that covers a null thread, one already
// defined and one that has not started yet. False tells it to drop the record.
bool defineThread(ThreadRecord *t) {
    if (!t || !t->node || isDefined(t->node)) return true; // nothing (more) to define
    // Until the header is out, writers that check this result are held back along with the
    // threadStart. The head records do not pass through here, so they are not blocked.
    if (!tracingActive() || !headerWritten()) return false;
    // A Java thread is defined once its thread-start event has given it its
    // names; the agent's own record (no environment) has none to wait for.
    if (t->env && !(t->flags & kThreadStarted)) return true; // written without, as before its start
    // A lost claim means the definition is in other hands or was finished a moment ago; only a
    // finished one lets the caller go on.
    if (!claimDefinition(t->node)) return isDefined(t->node);
    Conditions c = Conditions::now();
    // The names are changed in place, and only while holding the claim, so two threads do not
    // rewrite them here at once.
    replaceAngleBrackets(t->threadName);
    replaceAngleBrackets(t->groupName);
    replaceAngleBrackets(t->parentName);
    uint64_t now = c.T ? clockNow() : 0;
    // The thread object is looked up but not defined here. Without an entry in the object table
    // the static reference is 0.
    IdNode *threadObject = t->threadObjectId ? tableFind(kObjectTable, t->threadObjectId) : nullptr;
    uint32_t objectStaticId = threadObject ? objectOf(threadObject)->staticId : 0;
    const bool sent = emitRecord(t, [&](RecordBuilder &b) {
        b.lit("<threadStart");
        if (c.S) b.attrI32(" threadId=\"", static_cast<int32_t>(t->staticId));
        if (c.R) b.attrI32(" transientThreadId=\"", threadTransientId(t));
        if (c.T) b.attrTime(" time=\"", now);
        b.attrText(" threadName=\"", t->threadName);
        b.attrText(" groupName=\"", t->groupName);
        b.attrText(" parentName=\"", t->parentName);
        if (c.R) b.attrI32(" transientObjIdRef=\"", transientId(t->threadObjectId));
        if (c.S) b.attrI32(" objIdRef=\"", static_cast<int32_t>(objectStaticId));
        traceTail(b, c, t->collation);
        b.end();
    });
    endDefinition(t->node, sent);
    return sent;
}

void writeThreadEnd(ThreadRecord *t) { writeSimpleThreadRecord(t, "<threadEnd"); }

// -------------------------------------------------------------- definitions

void defineClass(ThreadRecord *t, IdNode *cls) {
    if (!cls || isDefined(cls) || !tracingActive()) return;
    defineThread(t);
    // The claim comes before the class object is handled because defineClass and defineObject call
    // each other. For java.lang.Class, the class of its class object is this same class; that
    // nested call fails its claim and returns, which ends the recursion.
    if (!claimDefinition(cls)) return;
    ClassRecord *c = classOf(cls);
    // The objAlloc goes out before the classDef that names it. Passing cls spares defineObject the
    // table lookup.
    if (c->classObject && agentOptions().objectTracking()) defineObject(t, c->classObject, 0, cls);
    endDefinition(cls, writeClassDef(t, cls));
}

bool defineMethod(ThreadRecord *t, IdNode *method) {
    if (!method || isDefined(method)) return true;
    if (!tracingActive()) return false;
    const AgentOptions &o = agentOptions();
    // With neither stack information nor method counts no methodDef is wanted, and true lets the
    // caller write its record without one.
    if (o.stackInfo == StackInfo::None && !o.flag(OPT_METHOD_COUNTS)) return true;
    MethodRecord *m = methodOf(method);
    // The methodDef refers to its class by id, so the class goes first.
    defineClass(t, m->classNode);
    if (!claimDefinition(method)) return isDefined(method);
    const bool sent = writeMethodDef(t, method);
    endDefinition(method, sent);
    return sent;
}

void defineObject(ThreadRecord *t, IdNode *object, uint64_t time, IdNode *representedClass) {
    if (!object || isDefined(object) || !tracingActive()) return;
    defineThread(t);
    ObjectRecord *o = objectOf(object);
    // The objAlloc names the object's class, so that class is defined before the object is
    // claimed.
    defineClass(t, o->classNode);
    if (!claimDefinition(object)) return;
    endDefinition(object, writeObjAlloc(t, object, time));
    // A class object: the class it stands for is defined too.
    if (!representedClass) {
        // The class table is searched with the object's own id. Comparing classObject with the
        // object rejects a class entry that has the same key but belongs to another object.
        IdNode *cls = tableFind(kClassTable, nodeKey(object));
        if (cls && classOf(cls)->classObject == object) representedClass = cls;
    }
    // Coming from defineClass, the class is already claimed and nothing is written twice. When the
    // object was met first, this call writes the classDef after the objAlloc.
    if (representedClass) defineClass(t, representedClass);
}

} // namespace jtracer

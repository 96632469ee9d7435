// heap_analysis.cpp: a level-1 heap dump turned into trace records: the
// heapDumpDef, one gcRoot per root the agent knows the object of, and one
// objReference per reference whose owner's or target's class is included.
// The dump is read through DumpCursor: a record that runs past the range,
// or a record type the format does not have, ends the analysis with a
// warning instead of reading on out of step.
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "agent.h"
#include "events.h"
#include "heap.h"
#include "heap_cursor.h"
#include "records.h"

namespace jtracer {

namespace {

// Walks a level-1 dump record by record: a type byte selects a reader, which consumes exactly its
// own record so that the next type byte lines up. Ids become table nodes, and objects and classes
// are defined in the trace before a root or reference names them. Class dumps also set the
// superclass links that instance dumps follow to find inherited fields. The dump count is read
// once, so all records of one analysis carry the same dump number.
constexpr const char *kBadData = "Heap dump failed because bad data passed from JVM.";
constexpr const char *kUnknownClass = "Heap dump failed because an unknown class could not be resolved.";
// A superclass chain longer than this is taken as a cycle in the links.
constexpr int kMaxClassDepth = 256;

// Signatures such as "Ljava/lang/String;" and "[I" are references; "I" or a null signature is not.
bool isReference(const char *signature) { return signature && (signature[0] == 'L' || signature[0] == '['); }

class Level1 {
public:
    // The mark is the low eight bits of the dump number, so dump 257 marks with 1.
    Level1(ThreadRecord *t, const char *begin, const char *end)
        : t_(t), in_(begin, end), dumpNo_(agentState().heapDumpCount.load()),
          mark_(static_cast<uint8_t>(dumpNo_)) {}

    bool run();

private:
    // Only an unmarked object is stamped, so one marked by an earlier dump keeps its older mark.
    void setMark(IdNode *n) {
        ObjectRecord *r = objectOf(n);
        if (r && r->heapMark == 0)
            r->heapMark = mark_;
    }
    // Step 1 of a class dump (also used for an instance's class): the class
    // object's record, linked with its class record.
    IdNode *resolveClassObject(uint32_t classId, IdNode **cls);
    void reference(IdNode *owner, IdNode *target, bool arrayForm, int32_t slot);
    void objectRoot(uint32_t id, const char *kind);
    // The four record readers return false only to end the whole analysis, after reporting the
    // reason themselves. An object that cannot be resolved is skipped with true, except in a class
    // dump, where the class must resolve.
    bool classDump();
    bool instanceDump();
    bool objArrayDump();
    bool primArrayDump();
    bool truncated();
    const std::vector<int32_t> &instanceRefFields(IdNode *cls);

    ThreadRecord *t_;
    // Reference-typed instance fields per class, asked of the VM once per dump.
    std::unordered_map<IdNode *, std::vector<int32_t>> instanceRefs_;
    DumpCursor in_;
    // Must stay declared before mark_, which is computed from it: members are initialised in
    // declaration order.
    uint32_t dumpNo_;
    uint8_t mark_;
};

// Either result may be null, so callers check both before use. The link is written only when both
// records exist.
IdNode *Level1::resolveClassObject(uint32_t classId, IdNode **cls) {
    IdNode *object = findOrRequestObject(classId, false);
    IdNode *c = findOrRequestClass(classId);
    if (object && c && classOf(c)->classObject != object)
        classOf(c)->classObject = object;
    *cls = c;
    return object;
}

// The slot is an element index for arrays and a field id otherwise. The target's mark is read as
// it stands now, so a caller that wants this dump's mark on it must call setMark first.
void Level1::reference(IdNode *owner, IdNode *target, bool arrayForm, int32_t slot) {
    ObjectRecord *o = objectOf(owner), *g = objectOf(target);
    if (!o || !g || !o->classNode || !g->classNode)
        return;
    const bool included = (classOf(o->classNode)->flags & kClassIncluded) ||
                          (classOf(g->classNode)->flags & kClassIncluded);
    if (!included)
        return;
    defineObject(t_, target, 0);
    defineObject(t_, owner, 0);
    if (arrayForm)
        writeObjReferenceIndex(t_, o->staticId, g->staticId, slot, dumpNo_, g->heapMark);
    else
        writeObjReferenceField(t_, o->staticId, g->staticId, slot, dumpNo_, g->heapMark);
}

// Looks the object up without asking the VM for it, so an id of zero or one not in the table
// writes nothing.
void Level1::objectRoot(uint32_t id, const char *kind) {
    IdNode *n = id ? tableFind(kObjectTable, id) : nullptr;
    if (!n)
        return;
    defineObject(t_, n, 0);
    writeGcRoot(t_, false, objectOf(n)->staticId, kind);
}

bool Level1::classDump() {
    uint32_t classId = 0, superId = 0;
    if (!in_.id(classId) || !in_.id(superId))
        return truncated();
    IdNode *cls = nullptr;
    IdNode *classObject = classId ? resolveClassObject(classId, &cls) : nullptr;
    if (!classObject || !cls) {
        heapReport(3, kUnknownClass);
        return false;
    }
    ClassRecord *c = classOf(cls);
    // instanceDump climbs these links to reach inherited reference fields.
    if (superId)
        c->superClass = findOrRequestClass(superId);
    // The interface and static counts as the VM describes the class now
    // (a record made before the class was prepared may lack them).
    HeapClassShape shape;
    // Without an answer from the VM, the counts come from the stored record, with a negative
    // interface count taken as zero. The shape decides how many bytes are consumed below, so a
    // wrong count would shift every later read.
    if (!heapClassShape(classId, shape)) {
        shape.interfaces = c->numInterfaces > 0 ? static_cast<uint32_t>(c->numInterfaces) : 0;
        for (int32_t i = 0; i < c->numStaticFields; ++i)
            if (isReference(c->staticFields[i].signature))
                shape.refStaticFieldIds.push_back(c->staticFields[i].fieldId);
    }
    // Loader, signers, protection domain, name, reserved; instance size.
    if (!in_.skipIds(5) || !in_.skip(4) || !in_.skipIds(shape.interfaces))
        return truncated();
    uint16_t entries = 0;
    if (!in_.u2(entries))
        return truncated();
    // Each entry is a two-byte index, a type byte and a value whose width depends on the type; an
    // int entry takes 2 + 1 + 4 = 7 bytes.
    for (uint16_t i = 0; i < entries; ++i) {
        uint16_t index;
        uint8_t type;
        if (!in_.u2(index) || !in_.u1(type))
            return truncated();
        const int width = constantPoolValueWidth(type);
        if (width < 0)
            std::fputs("Wrong type\n", stdout);
        else if (!in_.skip(static_cast<uint64_t>(width)))
            return truncated();
    }
    // The dump holds one id per reference-typed static field, in the order of this list. A null
    // field still occupies its four bytes, so the id is read before it is tested.
    for (int32_t fieldId : shape.refStaticFieldIds) {
        uint32_t targetId = 0;
        if (!in_.id(targetId))
            return truncated();
        if (!targetId)
            continue;
        IdNode *target = findOrRequestObject(targetId, false);
        if (!target)
            continue;
        setMark(target);
        reference(classObject, target, false, fieldId);
    }
    return true;
}

// The returned reference stays valid while other classes are added, since unordered_map does not
// move its elements on a rehash. An empty list is cached too, which saves asking the VM again.
const std::vector<int32_t> &Level1::instanceRefFields(IdNode *cls) {
    auto it = instanceRefs_.find(cls);
    if (it != instanceRefs_.end())
        return it->second;
    const ClassRecord *c = classOf(cls);
    HeapClassShape shape;
    if (!c->classId || !heapClassShape(static_cast<uint32_t>(c->classId), shape)) {
        shape.refInstanceFieldIds.clear();
        for (int32_t i = 0; i < c->numInstanceFields; ++i)
            if (isReference(c->instanceFields[i].signature))
                shape.refInstanceFieldIds.push_back(c->instanceFields[i].fieldId);
    }
    return instanceRefs_.emplace(cls, std::move(shape.refInstanceFieldIds)).first->second;
}

bool Level1::instanceDump() {
    uint32_t id = 0, classId = 0, count = 0;
    if (!in_.id(id) || !in_.id(classId) || !in_.u4(count))
        return truncated();
    // Checked before the nested cursor is built, because its end is computed from count and must
    // lie within the dump.
    if (count > in_.left())
        return truncated();
    // A cursor of its own confines the field reads to this instance, so a field list that is too
    // long cannot run into the next record.
    DumpCursor fields(in_.position(), in_.position() + count);
    in_.skip(count); // the next record begins after the byte count, whatever the fields read
    IdNode *cls = nullptr;
    if (classId)
        resolveClassObject(classId, &cls);
    IdNode *owner = id ? findOrRequestObject(id, false) : nullptr;
    ObjectRecord *o = objectOf(owner);
    // Not an error: the outer cursor already stands at the next record.
    if (!o || !o->classNode)
        return true;
    setMark(owner);
    // The values start with the object's own class and go on through its superclasses. With two
    // reference fields in the class and one in its superclass, the first eight bytes belong to the
    // class and the next four to the superclass.
    IdNode *walk = o->classNode;
    for (int depth = 0; walk && depth < kMaxClassDepth; ++depth, walk = classOf(walk)->superClass) {
        for (int32_t fieldId : instanceRefFields(walk)) {
            uint32_t targetId = 0;
            if (!fields.id(targetId))
                return true; // fewer values than fields: the rest are not in the dump
            if (!targetId)
                continue;
            if (IdNode *target = findOrRequestObject(targetId, false))
                reference(owner, target, false, fieldId);
        }
    }
    return true;
}

bool Level1::objArrayDump() {
    uint32_t id = 0, count = 0, elementClass = 0;
    if (!in_.id(id) || !in_.u4(count) || !in_.id(elementClass))
        return truncated();
    // The product is taken in 64 bits: a count of 0x40000000 would wrap to zero in 32 bits and
    // pass.
    if (uint64_t(count) * 4 > in_.left())
        return truncated();
    IdNode *array = id ? findOrRequestObject(id, false) : nullptr;
    ObjectRecord *a = objectOf(array);
    if (!a || !a->classNode)
        return in_.skipIds(count) || truncated();
    setMark(array);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t targetId = 0;
        in_.id(targetId); // within the range: checked above
        // Null elements write nothing but still use up an index: the array [a, null, b] gives
        // references at 0 and 2.
        if (!targetId)
            continue;
        if (IdNode *target = findOrRequestObject(targetId, false))
            reference(array, target, true, static_cast<int32_t>(i));
    }
    return true;
}

// The record is only this header of 4 + 4 + 1 bytes; count and type are read just to move the
// cursor on. The array is defined whatever its class's filter verdict.
bool Level1::primArrayDump() {
    uint32_t id = 0, count = 0;
    uint8_t type = 0;
    if (!in_.id(id) || !in_.u4(count) || !in_.u1(type))
        return truncated();
    IdNode *array = id ? findOrRequestObject(id, false) : nullptr;
    if (array) {
        setMark(array);
        defineObject(t_, array, 0);
    }
    return true;
}

// Returns false so that a reader can report and stop in one return statement.
bool Level1::truncated() {
    heapReport(2, "Heap dump analysis stopped: a record runs past the end of the dump.");
    return false;
}

bool Level1::run() {
    while (!in_.atEnd()) {
        uint8_t type = 0;
        in_.u1(type);
        uint32_t id = 0, ignored = 0;
        bool ok = true;
        switch (type) {
        case JVMPI_GC_ROOT_UNKNOWN:
            // The comma expression makes ok depend only on the reads: the root is handled once all
            // its fields were there, and an unknown object does not end the analysis.
            ok = in_.id(id) && (objectRoot(id, "UNKNOWN"), true);
            break;
        case JVMPI_GC_ROOT_JNI_GLOBAL:
            ok = in_.id(id) && in_.id(ignored) && (objectRoot(id, "JNI_GLOBAL"), true);
            break;
        case JVMPI_GC_ROOT_JNI_LOCAL:
            ok = in_.id(id) && in_.id(ignored) && in_.u4(ignored) && (objectRoot(id, "JNI_LOCAL"), true);
            break;
        case JVMPI_GC_ROOT_JAVA_FRAME:
            ok = in_.id(id) && in_.id(ignored) && in_.u4(ignored) && (objectRoot(id, "JAVA_FRAME"), true);
            break;
        case JVMPI_GC_ROOT_NATIVE_STACK:
            ok = in_.id(id) && in_.id(ignored) && (objectRoot(id, "NATIVE_STACK"), true);
            break;
        case JVMPI_GC_ROOT_STICKY_CLASS:
            if ((ok = in_.id(id))) {
                // The id here is a class id, so it is looked up in the class table and the root
                // refers to the class's static id.
                if (IdNode *cls = id ? tableFind(kClassTable, id) : nullptr) {
                    defineClass(t_, cls);
                    writeGcRoot(t_, true, classOf(cls)->staticId, "STICKY_CLASS");
                }
            }
            break;
        // Read only to stay in step; no root record is written for it.
        case JVMPI_GC_ROOT_THREAD_BLOCK:
            ok = in_.id(id) && in_.id(ignored);
            break;
        case JVMPI_GC_ROOT_MONITOR_USED:
            ok = in_.id(id) && (objectRoot(id, "MONITOR_USED"), true);
            break;
        case JVMPI_GC_CLASS_DUMP:
            if (!classDump())
                return false;
            continue;
        case JVMPI_GC_INSTANCE_DUMP:
            if (!instanceDump())
                return false;
            continue;
        case JVMPI_GC_OBJ_ARRAY_DUMP:
            if (!objArrayDump())
                return false;
            continue;
        case JVMPI_GC_PRIM_ARRAY_DUMP:
            if (!primArrayDump())
                return false;
            continue;
        default: {
            char text[160];
            std::snprintf(text, sizeof text,
                          "Heap dump analysis stopped at a record of unknown type 0x%02x; the rest of the dump "
                          "is not analysed.",
                          type);
            heapReport(2, text);
            return false;
        }
        }
        // Shared by the root cases above. The dump readers return directly instead, since they
        // have already reported their failure.
        if (!ok)
            return truncated();
    }
    return true;
}

} // namespace

bool heapAnalyseLevel1(const char *begin, const char *end, const char *name, ThreadRecord *t, uint64_t basetime) {
    AgentState &a = agentState();
    if (!t)
        t = a.agentThread;
    // Written before the range is checked, so a dump with bad bounds still has its definition in
    // the trace.
    writeHeapDumpDef(t, a.heapDumpCount.load(), name, basetime);
    if (!begin || !end || end < begin) {
        heapReport(3, kBadData);
        return false;
    }
    return Level1(t, begin, end).run();
}

} // namespace jtracer

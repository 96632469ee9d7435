// JVMTI layer: HEAP_DUMP at level 0 (IterateThroughHeap) and level 1
// (FollowReferences), written in the JVMPI heap-dump byte layout.
#include <algorithm>
#include <set>

#include "layer.h"

namespace kojvmpi {

namespace {

// A heap root as the traversal reported it. The thread id and depth matter for stack and JNI
// locals, a thread root names itself as its thread, and the other kinds leave both at 0.
struct Root {
    uint8_t type;
    uint32_t id;
    uint32_t thread;
    uint32_t depth;
};

// One reference between two tagged objects. What the index means depends on the list that holds
// the edge: a JVMTI field index, an array position or a constant pool index.
struct Edge {
    uint32_t owner;
    int index;
    uint32_t target;
};

// Tags of the objects a class refers to, as met during the traversal; 0 means that no such
// reference was reported.
struct ClassLinks {
    uint32_t super = 0, loader = 0, signers = 0, domain = 0;
};

// Everything the heap callbacks collect. They may not call JNI or look up classes through it, so
// they only record tags here, and the write functions resolve them once the traversal is over.
struct Walk {
    std::unordered_map<uint32_t, DumpObject> objects;
    std::vector<uint32_t> order; // objects in discovery order
    std::vector<Root> roots;
    std::vector<Edge> fields, statics, elements, pool; // pool: (class, constant pool index, resolved entry)
    std::unordered_map<uint32_t, ClassLinks> links;

    // An object is met once per reference to it, but emplace keeps the first record, and order
    // receives the id only then, so each object is dumped once. Sizes beyond the jint range are
    // clamped to 0x7fffffff. For anything but an array JVMTI passes a length of -1, which later
    // tells instances from arrays.
    void see(uint32_t id, jlong classTag, jlong size, jint length) {
        auto [it, fresh] = objects.emplace(id, DumpObject{static_cast<uint32_t>(classTag),
                                                          static_cast<jint>(std::min<jlong>(size, 0x7fffffff)),
                                                          length});
        if (fresh) order.push_back(id);
    }
};

jint JNICALL iterateCallback(jlong classTag, jlong size, jlong *tagPtr, jint length, void *user) {
    uint32_t id = tagFromHeap(tagPtr);
    if (id) static_cast<Walk *>(user)->see(id, classTag, size, length);
    return JVMTI_VISIT_OBJECTS;
}

// Runs once for each reference, not once for each object. It records the target first and then
// files the reference under its kind, as an edge, a class link or a root.
jint JNICALL referenceCallback(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo *info, jlong classTag,
                               jlong, jlong size, jlong *tagPtr, jlong *referrerTagPtr, jint length, void *user) {
    Walk &w = *static_cast<Walk *>(user);
    uint32_t target = tagFromHeap(tagPtr);
    // An object without an id is left out of the dump, yet the traversal still goes on through it,
    // so that what lies behind it is reached.
    if (!target) return JVMTI_VISIT_OBJECTS;
    w.see(target, classTag, size, length);
    // JVMTI passes no referrer tag for references from heap roots; the owner is then 0 and the
    // root cases do not use it.
    uint32_t owner = referrerTagPtr ? tagFromHeap(referrerTagPtr) : 0;
    switch (kind) {
    case JVMTI_HEAP_REFERENCE_FIELD: w.fields.push_back({owner, info->field.index, target}); break;
    case JVMTI_HEAP_REFERENCE_STATIC_FIELD: w.statics.push_back({owner, info->field.index, target}); break;
    case JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT: w.elements.push_back({owner, info->array.index, target}); break;
    case JVMTI_HEAP_REFERENCE_CONSTANT_POOL: w.pool.push_back({owner, info->constant_pool.index, target}); break;
    case JVMTI_HEAP_REFERENCE_SUPERCLASS: w.links[owner].super = target; break;
    case JVMTI_HEAP_REFERENCE_CLASS_LOADER: w.links[owner].loader = target; break;
    case JVMTI_HEAP_REFERENCE_SIGNERS: w.links[owner].signers = target; break;
    case JVMTI_HEAP_REFERENCE_PROTECTION_DOMAIN: w.links[owner].domain = target; break;
    case JVMTI_HEAP_REFERENCE_JNI_GLOBAL: w.roots.push_back({JVMPI_GC_ROOT_JNI_GLOBAL, target, 0, 0}); break;
    case JVMTI_HEAP_REFERENCE_SYSTEM_CLASS: w.roots.push_back({JVMPI_GC_ROOT_STICKY_CLASS, target, 0, 0}); break;
    case JVMTI_HEAP_REFERENCE_MONITOR: w.roots.push_back({JVMPI_GC_ROOT_MONITOR_USED, target, 0, 0}); break;
    case JVMTI_HEAP_REFERENCE_STACK_LOCAL:
        w.roots.push_back({JVMPI_GC_ROOT_JAVA_FRAME, target, static_cast<uint32_t>(info->stack_local.thread_tag),
                           static_cast<uint32_t>(info->stack_local.depth)});
        break;
    case JVMTI_HEAP_REFERENCE_JNI_LOCAL:
        w.roots.push_back({JVMPI_GC_ROOT_JNI_LOCAL, target, static_cast<uint32_t>(info->jni_local.thread_tag),
                           static_cast<uint32_t>(info->jni_local.depth)});
        break;
    case JVMTI_HEAP_REFERENCE_THREAD: w.roots.push_back({JVMPI_GC_ROOT_THREAD_BLOCK, target, target, 0}); break;
    case JVMTI_HEAP_REFERENCE_OTHER: w.roots.push_back({JVMPI_GC_ROOT_UNKNOWN, target, 0, 0}); break;
    default: break; // class and interface links carry nothing for the dump
    }
    return JVMTI_VISIT_OBJECTS;
}

// Returns the class with its fields loaded where that was possible; callers that need them still
// test fieldsReady. The local reference is dropped at once because this runs for whole superclass
// chains and interface trees within one native call.
ClassInfo *fieldsOf(JNIEnv *jni, uint32_t tag) {
    ClassInfo *ci = classByTag(tag);
    if (!ci) return nullptr;
    jclass k = classRef(jni, ci);
    ensureFields(jni, ci, k);
    if (k) jni->DeleteLocalRef(k);
    return ci;
}

// Number of fields declared by the interfaces (and their superinterfaces).
void interfaceFields(JNIEnv *jni, ClassInfo *ci, std::set<uint32_t> &seen, size_t &count) {
    for (uint32_t t : ci->interfaceTags) {
        // An interface reached by several paths counts once, as in the JVMTI numbering; a second
        // count would shift the index of every field after it.
        if (!seen.insert(t).second) continue;
        if (ClassInfo *ic = fieldsOf(jni, t)) {
            count += ic->fields.size();
            interfaceFields(jni, ic, seen, count);
        }
    }
}

// Maps the JVMTI field indices of a class onto the dump's value slots. The
// index counts the fields of all implemented interfaces first, then the
// fields of java.lang.Object down to the class itself.
void layoutFor(JNIEnv *jni, ClassInfo *ci) {
    // Example: C extends Object and implements I, which declares one field; C declares int a, a
    // reference b and a static reference s. Index 0 belongs to I, and a, b and s get 1, 2 and 3.
    // The instance table becomes -1, -1, 0, -1 and the static table -1, -1, -1, 0, where -1 means
    // that the dump has no slot for the field.
    if (ci->layoutReady || !ci->fieldsReady) return;
    std::vector<ClassInfo *> chain; // the class first, then its superclasses
    // The limit of 256 bounds the walk even if the superclass tags formed a loop.
    for (ClassInfo *c = ci; c && chain.size() < 256; c = c->superTag ? fieldsOf(jni, c->superTag) : nullptr)
        chain.push_back(c);
    std::set<uint32_t> seen;
    size_t n = 0;
    if (ci->isInterface) {
        interfaceFields(jni, ci, seen, n);
        // An interface is numbered by its superinterfaces and its own fields alone, so a
        // superclass in the chain must not contribute.
        chain.resize(1);
    } else {
        // The set is shared along the chain, so an interface implemented by both a class and its
        // superclass is counted once.
        for (ClassInfo *c : chain) interfaceFields(jni, c, seen, n);
    }
    // Slots run from the class up to its superclasses, the reverse of the index order. With 2
    // instance references in the class and 3 in its superclass, the offsets are 0 and 2, and there
    // are 5 slots.
    std::vector<size_t> offset(chain.size());
    size_t slots = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        offset[i] = slots;
        slots += chain[i]->refInstances.size();
    }
    // The first n entries stand for interface fields and stay at -1, since those have no slot in
    // this class's dump.
    std::vector<int> inst(n, -1), stat(n, -1);
    // Counts down from the topmost superclass to the class at position 0, so that the push_back
    // calls below follow the JVMTI index order.
    for (size_t ci_i = chain.size(); ci_i-- > 0;) {
        ClassInfo *c = chain[ci_i];
        for (size_t f = 0; f < c->fields.size(); ++f) {
            int islot = -1, sslot = -1;
            const FieldInfo &fi = c->fields[f];
            if (fi.isRef && !fi.isStatic) {
                auto pos = std::find(c->refInstances.begin(), c->refInstances.end(), static_cast<int>(f));
                islot = static_cast<int>(offset[ci_i] + (pos - c->refInstances.begin()));
            } else if (fi.isRef && ci_i == 0) {
                auto pos = std::find(c->refStatics.begin(), c->refStatics.end(), static_cast<int>(f));
                sslot = static_cast<int>(pos - c->refStatics.begin());
            }
            inst.push_back(islot);
            stat.push_back(sslot);
        }
    }
    ci->instanceSlotByIndex = std::move(inst);
    ci->staticSlotByIndex = std::move(stat);
    ci->instanceSlots = slots;
    ci->layoutReady = true;
}

ClassInfo *layoutOf(JNIEnv *jni, uint32_t classTag) {
    ClassInfo *ci = fieldsOf(jni, classTag);
    if (!ci) return nullptr;
    // The lock keeps two threads from building the same layout at once; layoutReady then makes
    // later calls return at once.
    std::lock_guard<std::mutex> lock(ci->fieldsLock);
    layoutFor(jni, ci);
    return ci;
}

// Writes the roots, then the class dumps, then instances and arrays. In between, the edges are
// sorted into per-owner slot tables, because a record must list its references in a fixed order
// while the traversal reports them in any order.
void writeLevel1(JNIEnv *jni, Walk &w, std::vector<char> &out) {
    for (const Root &r : w.roots) {
        putU1(out, r.type);
        putId(out, r.id);
        // The fields after the id depend on the root type; types not listed here consist of the id
        // alone.
        switch (r.type) {
        case JVMPI_GC_ROOT_JNI_GLOBAL: putId(out, 0); break;
        case JVMPI_GC_ROOT_JNI_LOCAL:
        case JVMPI_GC_ROOT_JAVA_FRAME:
            putId(out, r.thread);
            putU4(out, r.depth);
            break;
        case JVMPI_GC_ROOT_NATIVE_STACK:
        case JVMPI_GC_ROOT_THREAD_BLOCK: putId(out, r.thread); break;
        default: break;
        }
    }
    std::unordered_map<uint32_t, std::vector<uint32_t>> values; // owner -> slots
    std::unordered_map<uint32_t, std::vector<uint32_t>> staticValues;
    auto slotsFor = [&](std::unordered_map<uint32_t, std::vector<uint32_t>> &m, uint32_t owner, size_t n) -> auto & {
        auto &v = m[owner];
        // New slots start at 0, so a reference that the traversal did not report, such as a null
        // field, is written as id 0.
        if (v.size() < n) v.resize(n, 0);
        return v;
    };
    for (const Edge &e : w.fields) {
        // The field index can only be read through the layout of the owner's class, which is found
        // in the owner's own record. An edge whose owner has no record is skipped.
        auto it = w.objects.find(e.owner);
        ClassInfo *ci = it == w.objects.end() ? nullptr : layoutOf(jni, it->second.classTag);
        if (!ci || e.index < 0 || static_cast<size_t>(e.index) >= ci->instanceSlotByIndex.size()) continue;
        int slot = ci->instanceSlotByIndex[static_cast<size_t>(e.index)];
        if (slot >= 0) slotsFor(values, e.owner, ci->instanceSlots)[static_cast<size_t>(slot)] = e.target;
    }
    for (const Edge &e : w.statics) {
        // For a static field the referrer is the class object itself, so its tag is already the
        // class id.
        ClassInfo *ci = layoutOf(jni, e.owner);
        if (!ci || e.index < 0 || static_cast<size_t>(e.index) >= ci->staticSlotByIndex.size()) continue;
        int slot = ci->staticSlotByIndex[static_cast<size_t>(e.index)];
        if (slot >= 0) slotsFor(staticValues, e.owner, ci->refStatics.size())[static_cast<size_t>(slot)] = e.target;
    }
    std::unordered_map<uint32_t, std::vector<std::pair<int, uint32_t>>> arrays;
    // Null elements produce no edge; the array dump below fills those gaps.
    for (const Edge &e : w.elements) arrays[e.owner].emplace_back(e.index, e.target);
    // The resolved entries of each class's constant pool (classes and
    // strings: the ones that are heap objects), in index order.
    std::unordered_map<uint32_t, std::vector<std::pair<int, uint32_t>>> pools;
    for (const Edge &e : w.pool)
        if (e.index > 0 && e.index <= 0xffff) pools[e.owner].emplace_back(e.index, e.target);
    for (auto &[owner, entries] : pools) std::sort(entries.begin(), entries.end());

    std::vector<uint32_t> sorted = w.order;
    // Records come out in ascending id order, whatever order the traversal took.
    std::sort(sorted.begin(), sorted.end());
    // A class's instance size from its instances in this dump, before the
    // class dumps that carry it are written.
    for (uint32_t id : sorted) {
        auto it = w.objects.find(id);
        // Arrays and class objects are passed over: their sizes say nothing about the instance
        // size of a class. A size that is already known is kept.
        if (it == w.objects.end() || it->second.length >= 0 || classByTag(id)) continue;
        ClassInfo *ci = classByTag(it->second.classTag);
        if (ci && ci->instanceSize.load() == 0) ci->instanceSize.store(it->second.size);
    }
    // Class dumps first: instance dumps rely on the superclass links.
    for (uint32_t id : sorted) {
        ClassInfo *ci = classByTag(id);
        if (!ci || ci->kind < 0) continue;
        ci = layoutOf(jni, id);
        if (!ci || !ci->fieldsReady) continue; // not yet linked: no instances, no statics
        // A class without recorded links gets an empty entry here, so the ids below are written as
        // 0, except for the superclass, which falls back to superTag.
        const ClassLinks &l = w.links[id];
        putU1(out, JVMPI_GC_CLASS_DUMP);
        putId(out, id);
        putId(out, l.super ? l.super : ci->superTag);
        putId(out, l.loader);
        putId(out, l.signers);
        putId(out, l.domain);
        putId(out, 0); // name
        putId(out, 0); // reserved
        putU4(out, static_cast<uint32_t>(ci->instanceSize.load()));
        // Exactly as many interface ids as the class-load event reports: a
        // reader skips them by that count.
        for (jint i = 0; i < ci->numInterfaces; ++i)
            putId(out, static_cast<size_t>(i) < ci->interfaceTags.size() ? ci->interfaceTags[static_cast<size_t>(i)] : 0);
        auto pool = pools.find(id);
        // The count field has two bytes, hence the upper bound.
        const size_t entries = pool == pools.end() ? 0 : std::min<size_t>(pool->second.size(), 0xffff);
        putU2(out, static_cast<uint16_t>(entries));
        for (size_t i = 0; i < entries; ++i) {
            const auto &[index, target] = pool->second[i];
            putU2(out, static_cast<uint16_t>(index));
            putU1(out, static_cast<uint8_t>(classByTag(target) ? JVMPI_CLASS : JVMPI_NORMAL_OBJECT));
            putId(out, target);
        }
        auto sv = staticValues.find(id);
        // One id for each static reference field, in refStatics order, which is the order the slot
        // numbers in layoutFor refer to. Null fields are written as 0 to keep the later ones in
        // position.
        for (size_t i = 0; i < ci->refStatics.size(); ++i)
            putId(out, sv != staticValues.end() && i < sv->second.size() ? sv->second[i] : 0);
    }
    for (uint32_t id : sorted) {
        // Class objects belong to the loop above and must not appear a second time as instances.
        if (classByTag(id)) continue;
        const DumpObject &o = w.objects[id];
        ClassInfo *ci = classByTag(o.classTag);
        if (o.length < 0) {
            ci = ci ? layoutOf(jni, o.classTag) : nullptr;
            // With an unknown class the record is still written, with no values and a length of 0.
            size_t n = ci ? ci->instanceSlots : 0;
            if (ci && ci->instanceSize.load() == 0) ci->instanceSize.store(o.size);
            putU1(out, JVMPI_GC_INSTANCE_DUMP);
            putId(out, id);
            putId(out, o.classTag);
            // The length is in bytes and covers reference fields alone, at 4 bytes per id: 5 slots
            // give 20.
            putU4(out, static_cast<uint32_t>(4 * n));
            auto v = values.find(id);
            for (size_t i = 0; i < n; ++i) putId(out, v != values.end() && i < v->second.size() ? v->second[i] : 0);
        } else if (ci && ci->kind > JVMPI_CLASS) {
            // Primitive arrays are described by length and element type; their values are not
            // written.
            putU1(out, JVMPI_GC_PRIM_ARRAY_DUMP);
            putId(out, id);
            putU4(out, static_cast<uint32_t>(o.length));
            putU1(out, static_cast<uint8_t>(ci->kind));
        } else {
            putU1(out, JVMPI_GC_OBJ_ARRAY_DUMP);
            putId(out, id);
            putU4(out, static_cast<uint32_t>(o.length));
            putId(out, ci ? ci->elementTag : 0);
            // Starts with a 0 for each element, then puts the reported ones in place: length 4
            // with the edges (1, 77) and (3, 90) is written as 0, 77, 0, 90. An array of unknown
            // class also comes here, with element class 0.
            std::vector<uint32_t> elems(static_cast<size_t>(o.length), 0);
            auto a = arrays.find(id);
            if (a != arrays.end())
                for (const auto &[index, target] : a->second)
                    if (index >= 0 && index < o.length) elems[static_cast<size_t>(index)] = target;
            for (uint32_t t : elems) putId(out, t);
        }
    }
}

// Writes one kind byte and one id per object, in discovery order. An array whose class is unknown
// is reported as an object array.
void writeLevel0(const Walk &w, std::vector<char> &out) {
    for (uint32_t id : w.order) {
        const DumpObject &o = w.objects.at(id);
        jint kind = JVMPI_NORMAL_OBJECT;
        if (o.length >= 0) {
            ClassInfo *ci = classByTag(o.classTag);
            kind = ci && ci->kind > 0 ? ci->kind : JVMPI_CLASS;
        }
        putU1(out, static_cast<uint8_t>(kind));
        putId(out, id);
    }
}

} // namespace

jint requestHeapDump(JNIEnv *jni, jint level) {
    if (level != JVMPI_DUMP_LEVEL_0 && level != JVMPI_DUMP_LEVEL_1) return JVMPI_NOT_AVAILABLE;
    if (!g.caps.can_tag_objects) return JVMPI_NOT_AVAILABLE;
    // One dump at a time (its objects answer requests); a handler may ask again.
    static std::recursive_mutex dumpLock;
    std::lock_guard<std::recursive_mutex> lock(dumpLock);
    // Clears out garbage first, which matters at level 0, where the iteration also visits
    // unreachable objects. If it fails, the dump goes on.
    check(g.jvmti->ForceGarbageCollection(), "ForceGarbageCollection");
    registerLoadedClasses(jni, false); // every class object carries its class id
    Walk walk;
    jvmtiHeapCallbacks callbacks{};
    if (level == JVMPI_DUMP_LEVEL_0) {
        callbacks.heap_iteration_callback = iterateCallback;
        if (!check(g.jvmti->IterateThroughHeap(0, nullptr, &callbacks, &walk), "IterateThroughHeap"))
            return JVMPI_FAIL;
    } else {
        callbacks.heap_reference_callback = referenceCallback;
        // With no initial object the traversal starts at the heap roots, so level 1 holds
        // reachable objects only.
        if (!check(g.jvmti->FollowReferences(0, nullptr, nullptr, &callbacks, &walk), "FollowReferences"))
            return JVMPI_FAIL;
    }
    std::vector<char> bytes;
    // A level 0 record takes exactly 5 bytes, one for the kind and four for the id; 16 is a
    // starting size for level 1, and the vector grows beyond it as needed.
    bytes.reserve(walk.order.size() * (level == 0 ? 5 : 16));
    if (level == JVMPI_DUMP_LEVEL_0)
        writeLevel0(walk, bytes);
    else
        writeLevel1(jni, walk, bytes);

    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_HEAP_DUMP | JVMPI_REQUESTED_EVENT;
    ev.env_id = jni;
    ev.u.heap_dump.dump_level = level;
    // The event points into the local buffer, so a handler has to copy what it wants to keep
    // before it returns.
    ev.u.heap_dump.begin = bytes.data();
    ev.u.heap_dump.end = bytes.data() + bytes.size();
    // The cache refers to the local walk. It is in place while the handler runs and has to be
    // withdrawn before this function returns, or it would point to a destroyed map.
    setDumpCache(&walk.objects);
    {
        EventScope scope(jni);
        deliver(ev);
    }
    setDumpCache(nullptr);
    return JVMPI_SUCCESS;
}

} // namespace kojvmpi

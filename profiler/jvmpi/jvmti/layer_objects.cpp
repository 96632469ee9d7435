// JVMTI layer: object ids (JVMTI tags), allocation events and id conversions.
#include <climits>

#include "layer.h"

namespace kojvmpi {

namespace {
// Gives objects their ids, reports allocations under them and turns an id back into an object. The
// id is the object's JVMTI tag, so the VM keeps the mapping, and a nonzero tag makes the
// unrequested allocation paths skip an object. Ids given out during an event are also noted in the
// current EventScope, where objectById looks first. A request is answered from the dump cache if
// it holds the id, otherwise from the live object.
std::atomic<const std::unordered_map<uint32_t, DumpObject> *> g_dumpCache{nullptr};

// The event's size is a jint: an array of 3221225472 bytes is reported as 2147483647.
jint clampSize(jlong size) { return size > INT_MAX ? INT_MAX : static_cast<jint>(size); }

// Fills the class fields of an OBJECT_ALLOC event from the object's class.
void fillClass(JVMPI_Event &ev, const ClassInfo *ci) {
    // Fields not set here keep the zeros of the caller's ev{}, also when the class is unknown. An
    // array of objects carries its elementTag, not the array class's own tag; other arrays are
    // told by kind alone and get no class id.
    auto &u = ev.u.obj_alloc;
    if (!ci) return;
    if (ci->kind == JVMPI_NORMAL_OBJECT) {
        u.class_id = KO_JVMPI_OBJ(ci->tag);
    } else if (ci->kind == JVMPI_CLASS) {
        u.is_array = JVMPI_CLASS;
        u.class_id = KO_JVMPI_OBJ(ci->elementTag);
    } else if (ci->kind > 0) {
        u.is_array = ci->kind;
    }
}
} // namespace

uint32_t objectId([[maybe_unused]] JNIEnv *jni, jobject object) {
    if (!object) return 0;
    jlong tag = 0;
    if (!check(g.jvmti->GetTag(object, &tag), "GetTag")) return 0;
    if (!tag) {
        // A class object gets a plain id too; when the class is registered
        // later its record keeps this id as the class id.
        tag = newId();
        if (!tag || !check(g.jvmti->SetTag(object, tag), "SetTag")) return 0;
        g.liveTagged.fetch_add(1, std::memory_order_relaxed);
    }
    // Noted for tags old and new, so that objectById can resolve the id during the event without
    // searching the VM's tags.
    if (EventScope *s = currentScope()) s->objects.emplace_back(static_cast<uint32_t>(tag), object);
    return static_cast<uint32_t>(tag);
}

// Takes the tag pointer a JVMTI heap callback receives: storing through it tags the object, where
// calling SetTag is not allowed. There is no reference to note in a scope. If newId gives 0, the
// object stays untagged.
uint32_t tagFromHeap(jlong *tagPtr) {
    if (*tagPtr == 0) {
        uint32_t id = newId();
        if (!id) return 0;
        *tagPtr = id;
        g.liveTagged.fetch_add(1, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(*tagPtr);
}

namespace {
// Tags an object known to have no tag (no second lookup) and registers it
// in the current scope.
uint32_t tagUntagged(jobject object) {
    // A tag already on the object would be overwritten and its old id would no longer find it,
    // hence the callers' check for zero.
    const uint32_t tag = newId();
    if (!tag || !check(g.jvmti->SetTag(object, tag), "SetTag")) return 0;
    g.liveTagged.fetch_add(1, std::memory_order_relaxed);
    if (EventScope *s = currentScope()) s->objects.emplace_back(tag, object);
    return tag;
}

void deliverUntagged(JNIEnv *jni, jobject object, jclass klass, jlong size, bool requested, bool knownUntagged) {
    // Opened before the id is made, so that the object is registered in this scope while the event
    // is delivered.
    EventScope scope(jni);
    uint32_t id = knownUntagged ? tagUntagged(object) : objectId(jni, object);
    if (!id) return;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_OBJECT_ALLOC | (requested ? JVMPI_REQUESTED_EVENT : 0);
    ev.env_id = jni;
    ev.u.obj_alloc.size = clampSize(size);
    ev.u.obj_alloc.obj_id = KO_JVMPI_OBJ(id);
    fillClass(ev, classFor(jni, klass));
    deliver(ev);
}
} // namespace

void deliverObjectAlloc(JNIEnv *jni, jobject object, jclass klass, jlong size, bool requested) {
    jlong tag = 0;
    if (!check(g.jvmti->GetTag(object, &tag), "GetTag")) return;
    if (tag && !requested) return; // already reported (sampled and VM allocation both fire)
    deliverUntagged(jni, object, klass, size, requested, !tag);
}

void deliverNewObject(JNIEnv *jni, jobject object) {
    jlong tag = 0;
    if (!check(g.jvmti->GetTag(object, &tag), "GetTag") || tag) return;
    jclass klass = jni->GetObjectClass(object);
    jlong size = 0;
    // If this fails the size stays 0 and the event is still sent.
    check(g.jvmti->GetObjectSize(object, &size), "GetObjectSize");
    deliverUntagged(jni, object, klass, size, false, true);
    jni->DeleteLocalRef(klass);
}

// Only the pointer is kept, so the map must outlive its use here; null turns the cache off.
void setDumpCache(const std::unordered_map<uint32_t, DumpObject> *cache) { g_dumpCache.store(cache); }

// Needs no reference to the object, only its dump record, so nothing is noted in a scope.
void deliverAllocFromDump(JNIEnv *jni, uint32_t id, const DumpObject &info, bool requested) {
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_OBJECT_ALLOC | (requested ? JVMPI_REQUESTED_EVENT : 0);
    ev.env_id = jni;
    ev.u.obj_alloc.size = info.size;
    ev.u.obj_alloc.obj_id = KO_JVMPI_OBJ(id);
    fillClass(ev, classByTag(info.classTag));
    deliver(ev);
}

jobject objectById(JNIEnv *jni, uint32_t id) {
    if (!id || !jni) return nullptr;
    // From the innermost scope outwards, then the class records, and last the VM's tags, the
    // costliest search.
    for (EventScope *s = currentScope(); s; s = s->prev)
        for (const auto &o : s->objects)
            if (o.first == id) return jni->NewLocalRef(o.second);
    if (ClassInfo *ci = classByTag(id)) return classRef(jni, ci);
    jlong tag = id;
    jint count = 0;
    jobject *objects = nullptr;
    if (!check(g.jvmti->GetObjectsWithTags(1, &tag, &count, &objects, nullptr), "GetObjectsWithTags")) return nullptr;
    jobject result = count > 0 ? objects[0] : nullptr;
    for (jint i = 1; i < count; ++i) jni->DeleteLocalRef(objects[i]);
    freeJvmti(objects);
    return result;
}

jint requestObjectAlloc(JNIEnv *jni, uint32_t id) {
    if (!id || !jni) return JVMPI_FAIL;
    if (const auto *cache = g_dumpCache.load()) {
        auto it = cache->find(id);
        if (it != cache->end()) {
            deliverAllocFromDump(jni, id, it->second, true);
            return JVMPI_SUCCESS;
        }
    }
    jobject object = objectById(jni, id);
    if (!object) return JVMPI_FAIL;
    jclass klass = jni->GetObjectClass(object);
    jlong size = 0;
    check(g.jvmti->GetObjectSize(object, &size), "GetObjectSize");
    // The object normally has a tag by now; requested being true is what gets it past the check
    // for reported objects.
    deliverObjectAlloc(jni, object, klass, size, true);
    jni->DeleteLocalRef(klass);
    jni->DeleteLocalRef(object);
    return JVMPI_SUCCESS;
}

} // namespace kojvmpi

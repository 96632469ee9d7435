// JVMTI layer: class and method registry, compact method ids, class-load events.
#include <algorithm>
#include <cstring>

#include "layer.h"
#include "layer_bci.h"

namespace kojvmpi {

namespace {

// Owns every ClassInfo that classFor builds. An unload only sets the record's dead flag, so a
// ClassInfo pointer held elsewhere is not freed by anything in this registry.
IdMap<ClassInfo> g_classes;    // class tag -> record
IdMap<MethodInfo> g_methods;   // jmethodID -> record
IdMap<MethodInfo> g_methodIds; // compact id -> record
// Guards the second lookup plus insert in classFor and methodFor, so two threads meeting the same
// class or method agree on one record. Plain lookups go without it. It is not recursive: code that
// holds it must not call classFor or methodFor.
std::mutex g_registerLock;

// Maps a one-letter type descriptor to the JVMPI array code. Letters outside the eight primitives,
// 'V' included, give -1, which classFor reads as "not a primitive array".
jint primitiveCode(char c) {
    switch (c) {
    case 'Z': return JVMPI_BOOLEAN;
    case 'C': return JVMPI_CHAR;
    case 'F': return JVMPI_FLOAT;
    case 'D': return JVMPI_DOUBLE;
    case 'B': return JVMPI_BYTE;
    case 'S': return JVMPI_SHORT;
    case 'I': return JVMPI_INT;
    case 'J': return JVMPI_LONG;
    default: return -1;
    }
}

// Element class of an array of objects, through Class.getComponentType.
jclass componentType(JNIEnv *jni, jclass arrayClass) {
    // Looked up once, by the first caller, and then shared by all threads: a jmethodID is not tied
    // to a thread, unlike the local class reference, which is dropped here. A failed lookup is
    // kept as well, and object arrays then stay without an element class.
    static jmethodID getComponentType = [jni] {
        jclass c = jni->FindClass("java/lang/Class");
        jmethodID m = c ? jni->GetMethodID(c, "getComponentType", "()Ljava/lang/Class;") : nullptr;
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        if (c) jni->DeleteLocalRef(c);
        return m;
    }();
    if (!getComponentType) return nullptr;
    jobject r = jni->CallObjectMethod(arrayClass, getComponentType);
    // A pending exception has to be cleared before further JNI calls, and the result of the failed
    // call is not usable.
    if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
        return nullptr;
    }
    // The caller owns this local reference and has to delete it.
    return static_cast<jclass>(r);
}

} // namespace

// Tag 0 is JVMTI's "not tagged", so it is turned away before the lookup.
ClassInfo *classByTag(uint32_t tag) { return tag ? g_classes.find(tag) : nullptr; }

// Hands out a new local reference, which the caller deletes. The stored reference is weak, so the
// result can be null even while dead is still false: the class may be collected before its
// ObjectFree event arrives. Callers have to test for null.
jclass classRef(JNIEnv *jni, const ClassInfo *ci) {
    if (!ci || !ci->ref || ci->dead.load()) return nullptr;
    return static_cast<jclass>(jni->NewLocalRef(ci->ref));
}

// Finds or creates the record of a class. The quick path reads the tag and looks it up without a
// lock. Otherwise the record is built unlocked and entered only after a second look under
// g_registerLock. Null means that a JVMTI call failed or that no id was left.
ClassInfo *classFor(JNIEnv *jni, jclass klass) {
    if (!klass) return nullptr;
    jlong tag = 0;
    if (!check(g.jvmti->GetTag(klass, &tag), "GetTag(class)")) return nullptr;
    // A tag without a record is possible: a Class object may have been given an id as a plain
    // object. Such a class falls through and is registered below under the tag it already has, so
    // the id stays valid.
    if (tag) {
        if (ClassInfo *ci = g_classes.find(static_cast<uintptr_t>(tag))) return ci;
    }
    char *sig = nullptr;
    if (!check(g.jvmti->GetClassSignature(klass, &sig, nullptr), "GetClassSignature")) return nullptr;
    auto ci = std::make_unique<ClassInfo>();
    size_t len = std::strlen(sig);
    // Strips the leading 'L' and the closing ';': "Ljava/lang/String;" has 18 characters, so 16
    // are taken from the second on, giving "java/lang/String". Array and primitive signatures keep
    // their full form, such as "[I".
    if (sig[0] == 'L' && len >= 2) {
        ci->name.assign(sig + 1, len - 2);
    } else {
        ci->name = sig;
    }
    if (sig[0] == '[') {
        // Only a one-dimensional primitive array has a signature of length 2: "[I" gives
        // JVMPI_INT. "[[I" and "[Ljava/lang/String;" are longer and count as arrays of objects.
        jint prim = len == 2 ? primitiveCode(sig[1]) : -1;
        ci->kind = prim >= 0 ? prim : JVMPI_CLASS;
    } else if (len == 1) {
        ci->kind = -1; // int.class and friends
    }
    freeJvmti(sig);
    // Resolves the element class by recursion, which has to happen before the lock is taken below.
    // For "[[I" the element is "[I", whose kind is JVMPI_INT, so the recursion ends there.
    if (ci->kind == JVMPI_CLASS) {
        if (jclass elem = componentType(jni, klass)) {
            if (ClassInfo *e = classFor(jni, elem)) ci->elementTag = e->tag;
            jni->DeleteLocalRef(elem);
        }
    }

    // Another thread may have registered the class since the first GetTag. Reading the tag again
    // under the lock lets the later thread drop its own record and return the existing one,
    // instead of giving the class a second id.
    std::lock_guard<std::mutex> lock(g_registerLock);
    if (!check(g.jvmti->GetTag(klass, &tag), "GetTag(class)")) return nullptr;
    if (tag) {
        if (ClassInfo *existing = g_classes.find(static_cast<uintptr_t>(tag))) return existing;
    } else {
        tag = newId();
        if (!tag || !check(g.jvmti->SetTag(klass, tag), "SetTag(class)")) return nullptr;
        // Counts only tags set here; a tag found on the class is not counted again. onObjectFree
        // subtracts one for each tagged object that is freed.
        g.liveTagged.fetch_add(1, std::memory_order_relaxed);
    }
    ci->tag = static_cast<uint32_t>(tag);
    // Weak, because a strong global reference would keep the class from ever being unloaded.
    ci->ref = jni->NewWeakGlobalRef(klass);
    ClassInfo *raw = ci.release();
    return g_classes.insert(raw->tag, raw);
}

// Called from the ObjectFree callback, where JNI is not allowed, so it only flips the flag.
// classByTag still finds the record afterwards, while classRef and allClasses pass over it.
void markClassUnloaded(uint32_t tag) {
    if (ClassInfo *ci = classByTag(tag)) ci->dead.store(true);
}

std::vector<ClassInfo *> allClasses() {
    std::vector<ClassInfo *> out;
    g_classes.forEach([&](uintptr_t, ClassInfo *ci) {
        if (!ci->dead.load()) out.push_back(ci);
    });
    // Sorting by tag makes the result independent of the order in which the map is walked.
    std::sort(out.begin(), out.end(), [](ClassInfo *a, ClassInfo *b) { return a->tag < b->tag; });
    return out;
}

// Reads superclass, interfaces and fields once per class. fieldsLock is held throughout, and
// classFor may take g_registerLock inside it, so the lock order is fieldsLock first. Code holding
// g_registerLock must not call this.
void ensureFields(JNIEnv *jni, ClassInfo *ci, jclass klass) {
    std::lock_guard<std::mutex> lock(ci->fieldsLock);
    if (ci->fieldsReady || !klass) return;
    // An earlier attempt may have stopped halfway because the class was not prepared yet. Without
    // clearing, its interfaces would be entered twice.
    ci->fields.clear();
    ci->refStatics.clear();
    ci->refInstances.clear();
    ci->interfaceTags.clear();
    jboolean isInterface = JNI_FALSE;
    check(g.jvmti->IsInterface(klass, &isInterface), "IsInterface");
    ci->isInterface = isInterface;
    // Null for java.lang.Object and for interfaces; superTag is then left as it was.
    if (jclass super = jni->GetSuperclass(klass)) {
        if (ClassInfo *s = classFor(jni, super)) ci->superTag = s->tag;
        jni->DeleteLocalRef(super);
    }
    jint count = 0;
    jclass *ifaces = nullptr;
    if (check(g.jvmti->GetImplementedInterfaces(klass, &count, &ifaces), "GetImplementedInterfaces",
              {JVMTI_ERROR_CLASS_NOT_PREPARED})) {
        ci->numInterfaces = count;
        for (jint i = 0; i < count; ++i) {
            if (ClassInfo *ic = classFor(jni, ifaces[i])) ci->interfaceTags.push_back(ic->tag);
            jni->DeleteLocalRef(ifaces[i]);
        }
        // Interfaces that could not be registered have no tag, so the count is set to those that
        // do and matches interfaceTags.
        ci->numInterfaces = static_cast<jint>(ci->interfaceTags.size());
        freeJvmti(ifaces);
    }
    jint nfields = 0;
    jfieldID *fields = nullptr;
    jvmtiError err = g.jvmti->GetClassFields(klass, &nfields, &fields);
    if (err == JVMTI_ERROR_NONE) {
        for (jint i = 0; i < nfields; ++i) {
            char *name = nullptr, *sig = nullptr;
            jint mods = 0;
            FieldInfo f; // kept even when unreadable: positions must match JVMTI's field indices
            f.fieldId = i;
            if (check(g.jvmti->GetFieldName(klass, fields[i], &name, &sig, nullptr), "GetFieldName")) {
                f.name = name;
                f.signature = sig;
                f.isRef = sig[0] == 'L' || sig[0] == '[';
                freeJvmti(name);
                freeJvmti(sig);
            }
            check(g.jvmti->GetFieldModifiers(klass, fields[i], &mods), "GetFieldModifiers");
            // 0x0008 is the static bit of the access flags: a static final field has 0x0018 and
            // tests true. If the modifiers cannot be read, mods stays 0 and the field counts as an
            // instance field.
            f.isStatic = (mods & 0x0008) != 0;
            // Taken before the push, so it is the field's own position. refStatics and
            // refInstances hold such positions in ci->fields, not copies of the fields.
            int index = static_cast<int>(ci->fields.size());
            if (f.isRef) (f.isStatic ? ci->refStatics : ci->refInstances).push_back(index);
            ci->fields.push_back(std::move(f));
        }
        freeJvmti(fields);
    } else if (err == JVMTI_ERROR_CLASS_NOT_PREPARED) {
        return; // read again once the class is prepared
    } else {
        check(err, "GetClassFields");
    }
    // Also reached after an unexpected GetClassFields error, so that a failing class is not read
    // again on every call.
    ci->fieldsReady = true;
}

MethodInfo *methodById(uint32_t id) { return id ? g_methodIds.find(id) : nullptr; }

// Finds or creates the record of a method, in the same two steps as classFor. A null result means
// there is no id to report, and callers leave the method out.
MethodInfo *methodFor(JNIEnv *jni, jmethodID method) {
    if (!method) return nullptr;
    if (MethodInfo *mi = g_methods.find(reinterpret_cast<uintptr_t>(method))) return mi;
    jclass declaring = nullptr;
    if (!check(g.jvmti->GetMethodDeclaringClass(method, &declaring), "GetMethodDeclaringClass")) return nullptr;
    ClassInfo *ci = jni ? classFor(jni, declaring) : nullptr;
    if (jni && declaring) jni->DeleteLocalRef(declaring);
    auto mi = std::make_unique<MethodInfo>();
    mi->jmid = method;
    mi->classTag = ci ? ci->tag : 0;
    jint mods = 0;
    if (check(g.jvmti->GetMethodModifiers(method, &mods), "GetMethodModifiers")) mi->isStatic = (mods & 0x0008) != 0;
    // Taken only after classFor has returned, since classFor locks the same mutex and would
    // deadlock.
    std::lock_guard<std::mutex> lock(g_registerLock);
    if (MethodInfo *existing = g_methods.find(reinterpret_cast<uintptr_t>(method))) return existing;
    // With instrumentation active and the class known, the id comes from the instrumentation, so
    // both sides use one number for the method. Otherwise it is a fresh one; 0 means none is left.
    mi->id = bciActive() && ci ? bciMethodId(ci->name, method) : newId();
    if (!mi->id) return nullptr;
    MethodInfo *raw = mi.release();
    // Entered by compact id first: a method found in g_methods without the lock can then already
    // be resolved by methodById.
    g_methodIds.insert(raw->id, raw);
    return g_methods.insert(reinterpret_cast<uintptr_t>(method), raw);
}

// Fills in names and lines exactly once per method, also when threads race. deliverClassLoad
// passes out pointers into these strings, so they must not be assigned again later.
void ensureMethodDetails(MethodInfo *mi) {
    std::call_once(mi->detailsOnce, [mi] {
        char *name = nullptr, *sig = nullptr;
        if (check(g.jvmti->GetMethodName(mi->jmid, &name, &sig, nullptr), "GetMethodName")) {
            mi->name = name;
            mi->signature = sig;
            freeJvmti(name);
            freeJvmti(sig);
        }
        jint n = 0;
        jvmtiLineNumberEntry *table = nullptr;
        // Native and abstract methods have no line table: not an error.
        if (check(g.jvmti->GetLineNumberTable(mi->jmid, &n, &table), "GetLineNumberTable",
                  {JVMTI_ERROR_ABSENT_INFORMATION, JVMTI_ERROR_NATIVE_METHOD, JVMTI_ERROR_MUST_POSSESS_CAPABILITY})) {
            mi->lines.assign(table, table + n);
            // JVMTI does not promise any order for the table, and lineFor stops at the first entry
            // past the location.
            std::sort(mi->lines.begin(), mi->lines.end(),
                      [](const jvmtiLineNumberEntry &a, const jvmtiLineNumberEntry &b) {
                          return a.start_location < b.start_location;
                      });
            for (jint i = 0; i < n; ++i) {
                if (mi->startLine < 0 || table[i].line_number < mi->startLine) mi->startLine = table[i].line_number;
                if (table[i].line_number > mi->endLine) mi->endLine = table[i].line_number;
            }
            freeJvmti(table);
        }
    });
}

jint lineFor(MethodInfo *mi, jlocation location) {
    ensureMethodDetails(mi);
    jint line = -1;
    for (const auto &e : mi->lines) {
        if (e.start_location > location) break;
        line = e.line_number;
    }
    return line;
}

// Builds and sends one CLASS_LOAD event. Its pointers lead into local vectors and into the
// records, so a receiver that wants to keep a name has to copy it before returning. Arrays and
// primitive classes are sent without source and methods.
void deliverClassLoad(JNIEnv *jni, ClassInfo *ci, jclass klass, bool requested) {
    ensureFields(jni, ci, klass);
    std::string source;
    char *src = nullptr;
    if (ci->kind == JVMPI_NORMAL_OBJECT &&
        check(g.jvmti->GetSourceFileName(klass, &src), "GetSourceFileName",
              {JVMTI_ERROR_ABSENT_INFORMATION, JVMTI_ERROR_MUST_POSSESS_CAPABILITY})) {
        source = src;
        freeJvmti(src);
    }
    std::vector<JVMPI_Method> methods;
    jint nmethods = 0;
    jmethodID *mids = nullptr;
    if (ci->kind == JVMPI_NORMAL_OBJECT &&
        check(g.jvmti->GetClassMethods(klass, &nmethods, &mids), "GetClassMethods", {JVMTI_ERROR_CLASS_NOT_PREPARED})) {
        for (jint i = 0; i < nmethods; ++i) {
            MethodInfo *mi = methodFor(jni, mids[i]);
            if (!mi) continue;
            ensureMethodDetails(mi);
            methods.push_back({mi->name.c_str(), mi->signature.c_str(), mi->startLine, mi->endLine,
                               KO_JVMPI_MID(mi->id)});
        }
        freeJvmti(mids);
    }
    std::vector<FieldInfo> fields; // a copy: a class not yet prepared may be re-read meanwhile
    jint numInterfaces;
    {
        std::lock_guard<std::mutex> lock(ci->fieldsLock);
        fields = ci->fields;
        numInterfaces = ci->numInterfaces;
    }
    // These entries point into the strings of the local copy, which must stay unchanged and alive
    // until deliver returns.
    std::vector<JVMPI_Field> statics, instances;
    for (const FieldInfo &f : fields)
        (f.isStatic ? statics : instances).push_back({f.name.c_str(), f.signature.c_str(), f.fieldId});

    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_CLASS_LOAD | (requested ? JVMPI_REQUESTED_EVENT : 0);
    ev.env_id = jni;
    auto &u = ev.u.class_load;
    u.class_name = ci->name.c_str();
    u.source_name = source.c_str();
    u.num_interfaces = numInterfaces;
    u.num_methods = static_cast<jint>(methods.size());
    u.methods = methods.empty() ? nullptr : methods.data();
    u.num_static_fields = static_cast<jint>(statics.size());
    u.statics = statics.empty() ? nullptr : statics.data();
    u.num_instance_fields = static_cast<jint>(instances.size());
    u.instances = instances.empty() ? nullptr : instances.data();
    u.class_id = KO_JVMPI_OBJ(ci->tag);
    // Set before delivery, so that a ClassPrepare arriving meanwhile does not send the class
    // again. A requested event does not count as the announcement.
    if (!requested) ci->announced.store(true);
    EventScope scope(jni);
    scope.objects.emplace_back(ci->tag, klass);
    deliver(ev);
}

// Catches up on classes loaded before the VM was live. Each one is registered if possible, but
// only prepared ordinary classes are announced; the others are left to onClassPrepare or to a
// request.
void registerLoadedClasses(JNIEnv *jni, bool announce) {
    jint count = 0;
    jclass *classes = nullptr;
    if (!check(g.jvmti->GetLoadedClasses(&count, &classes), "GetLoadedClasses")) return;
    for (jint i = 0; i < count; ++i) {
        jint status = 0;
        check(g.jvmti->GetClassStatus(classes[i], &status), "GetClassStatus");
        ClassInfo *ci = classFor(jni, classes[i]);
        bool prepared = (status & JVMTI_CLASS_STATUS_PREPARED) != 0;
        if (ci && announce && prepared && ci->kind == JVMPI_NORMAL_OBJECT && !ci->announced.load() &&
            isEnabled(JVMPI_EVENT_CLASS_LOAD))
            deliverClassLoad(jni, ci, classes[i], false);
        // A VM can have thousands of loaded classes, and each array entry is a local reference of
        // its own, so it is released as soon as it is done with.
        jni->DeleteLocalRef(classes[i]);
    }
    freeJvmti(classes);
}

} // namespace kojvmpi

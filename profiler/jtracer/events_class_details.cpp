// events_class_details.cpp: the optional class-load details (loader,
// superclass, interfaces) and method details (modifiers, declared
// exceptions), read through reflection on the event's own class object, so
// that classes of any loader and hidden classes are described too. The
// thread's events are ignored while the agent runs Java on it.
#include <cstring>
#include <string>

#include "agent.h"
#include "events_details.h"

namespace jtracer {

namespace {
// Counts characters, commas included. With 240 already joined, a name of 8 still fits (240 + 1 + 8
// = 249), while one of 9 would make 250 and is left out.
constexpr size_t kMaxJoined = 249; // joined interface and exception lists

// Reflection entry points, resolved once; unusable when any is missing.
struct Reflection {
    // tried without ok means an earlier attempt failed; resolve then keeps answering false and the
    // details stay off for the rest of the process.
    bool tried = false, ok = false;
    jmethodID getClassLoader, getClass, getName, getSuperclass, getInterfaces;
    jmethodID getModifiers, getExceptionTypes;
    jclass modifier = nullptr;
    jmethodID isPublic, isProtected, isPrivate, isAbstract, isNative, isSynchronized, isStatic;
};
Reflection g_reflection;

// Most JNI calls must not be made with an exception pending, so this follows each risky call. True
// tells the caller to discard that call's result.
bool clearFailure(JNIEnv *env) {
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return true;
    }
    return false;
}

// Looks everything up on the first call and returns the remembered outcome afterwards. The local
// references it makes are released by the local frame that gatherClassDetails has open.
bool resolve(JNIEnv *env) {
    Reflection &r = g_reflection;
    if (r.tried)
        return r.ok;
    r.tried = true;
    jclass cls = env->FindClass("java/lang/Class");
    jclass method = env->FindClass("java/lang/reflect/Method");
    // getExceptionTypes is taken from Executable, the superclass of Method, and its id works on
    // Method objects too. A runtime without Executable ends the attempt here.
    jclass executable = env->FindClass("java/lang/reflect/Executable");
    jclass modifier = env->FindClass("java/lang/reflect/Modifier");
    if (clearFailure(env) || !cls || !method || !modifier || !executable)
        return false;
    r.getClassLoader = env->GetMethodID(cls, "getClassLoader", "()Ljava/lang/ClassLoader;");
    r.getClass = env->GetMethodID(env->FindClass("java/lang/Object"), "getClass", "()Ljava/lang/Class;");
    r.getName = env->GetMethodID(cls, "getName", "()Ljava/lang/String;");
    r.getSuperclass = env->GetMethodID(cls, "getSuperclass", "()Ljava/lang/Class;");
    r.getInterfaces = env->GetMethodID(cls, "getInterfaces", "()[Ljava/lang/Class;");
    r.getModifiers = env->GetMethodID(method, "getModifiers", "()I");
    r.getExceptionTypes = env->GetMethodID(executable, "getExceptionTypes", "()[Ljava/lang/Class;");
    r.isPublic = env->GetStaticMethodID(modifier, "isPublic", "(I)Z");
    r.isProtected = env->GetStaticMethodID(modifier, "isProtected", "(I)Z");
    r.isPrivate = env->GetStaticMethodID(modifier, "isPrivate", "(I)Z");
    r.isAbstract = env->GetStaticMethodID(modifier, "isAbstract", "(I)Z");
    r.isNative = env->GetStaticMethodID(modifier, "isNative", "(I)Z");
    r.isSynchronized = env->GetStaticMethodID(modifier, "isSynchronized", "(I)Z");
    r.isStatic = env->GetStaticMethodID(modifier, "isStatic", "(I)Z");
    // The test on r.ok does not look at the is* ids. A missing method raises NoSuchMethodError, so
    // this check is what catches it.
    if (clearFailure(env))
        return false;
    // Kept as a global reference because the local one dies with the caller's frame, while test
    // needs the class on later events.
    r.modifier = static_cast<jclass>(env->NewGlobalRef(modifier));
    r.ok = r.getClassLoader && r.getClass && r.getName && r.getSuperclass && r.getInterfaces && r.getModifiers &&
           r.getExceptionTypes && r.modifier;
    return r.ok;
}

// The name of a class object ("" when null or failing).
std::string className(JNIEnv *env, jobject cls) {
    // A null class is normal here: getSuperclass returns null for interfaces and for
    // java.lang.Object.
    if (!cls)
        return "";
    auto s = static_cast<jstring>(env->CallObjectMethod(cls, g_reflection.getName));
    if (clearFailure(env) || !s)
        return "";
    std::string out;
    if (const char *c = env->GetStringUTFChars(s, nullptr)) {
        out = c;
        env->ReleaseStringUTFChars(s, c);
    }
    env->DeleteLocalRef(s);
    return out;
}

// Names of the classes of an array, joined by ',' while they fit.
std::string joinedNames(JNIEnv *env, jobjectArray array) {
    std::string out;
    if (!array)
        return out;
    const jsize n = env->GetArrayLength(array);
    for (jsize i = 0; i < n; ++i) {
        jobject c = env->GetObjectArrayElement(array, i);
        std::string name = className(env, c);
        // Released in each round, so that a long array does not pile up references in the caller's
        // frame.
        env->DeleteLocalRef(c);
        const size_t grown = out.size() + (out.empty() ? 0 : 1) + name.size();
        // Skips this name but goes on, so a shorter one further along may still get in; the list
        // can therefore lack names from its middle.
        if (grown > kMaxJoined)
            continue;
        if (!out.empty())
            out += ',';
        out += name;
    }
    return out;
}

// Three independent reads: when one throws, its field is left as it was and the next is still
// tried.
void classDetails(JNIEnv *env, jclass cls, ClassRecord *c) {
    const Reflection &r = g_reflection;
    jobject loader = env->CallObjectMethod(cls, r.getClassLoader);
    // The bootstrap loader shows up as null, which leaves classLoader unset. For other loaders the
    // name of the loader's class is stored, not of the loader instance.
    if (!clearFailure(env) && loader) {
        jobject loaderClass = env->CallObjectMethod(loader, r.getClass);
        if (!clearFailure(env))
            setRecordString(&c->classLoader, className(env, loaderClass).c_str());
        env->DeleteLocalRef(loaderClass);
        env->DeleteLocalRef(loader);
    }
    jobject super = env->CallObjectMethod(cls, r.getSuperclass);
    if (!clearFailure(env)) {
        setRecordString(&c->superclass, className(env, super).c_str());
        env->DeleteLocalRef(super);
    }
    auto interfaces = static_cast<jobjectArray>(env->CallObjectMethod(cls, r.getInterfaces));
    if (!clearFailure(env)) {
        setRecordString(&c->interfaceNames, joinedNames(env, interfaces).c_str());
        env->DeleteLocalRef(interfaces);
    }
}

bool test(JNIEnv *env, jmethodID m, jint modifiers) {
    const jboolean v = env->CallStaticBooleanMethod(g_reflection.modifier, m, modifiers);
    return !clearFailure(env) && v;
}

void methodDetails(JNIEnv *env, jclass cls, MethodRecord *m) {
    // Constructors and static initialisers are left out: a constructor would be reflected as a
    // Constructor, which does not fit the getModifiers id taken from Method, and a static
    // initialiser cannot be reflected.
    if (!m->name || m->name[0] == '<' || !m->signature)
        return;
    bool isStatic = false;
    // The record does not say whether the method is static, so the instance lookup goes first. For
    // a static method it fails with NoSuchMethodError, which must be cleared before the second
    // lookup.
    jmethodID id = env->GetMethodID(cls, m->name, m->signature);
    if (clearFailure(env) || !id) {
        id = env->GetStaticMethodID(cls, m->name, m->signature);
        if (clearFailure(env) || !id)
            return;
        isStatic = true;
    }
    jobject reflected = env->ToReflectedMethod(cls, id, isStatic ? JNI_TRUE : JNI_FALSE);
    if (clearFailure(env) || !reflected)
        return;
    const Reflection &r = g_reflection;
    const jint mods = env->CallIntMethod(reflected, r.getModifiers);
    if (!clearFailure(env)) {
        // Starts from the filter verdict alone, so that bits from an earlier reading do not
        // linger. For a public static method mods is 1 + 8 = 9, and the public and static bits are
        // added.
        uint32_t f = m->flags & kMethodIncluded;
        if (test(env, r.isPublic, mods))
            f |= kMethodPublic;
        if (test(env, r.isProtected, mods))
            f |= kMethodProtected;
        if (test(env, r.isPrivate, mods))
            f |= kMethodPrivate;
        if (test(env, r.isAbstract, mods))
            f |= kMethodAbstract;
        if (test(env, r.isNative, mods))
            f |= kMethodNative;
        if (test(env, r.isSynchronized, mods))
            f |= kMethodSynchronized;
        if (test(env, r.isStatic, mods))
            f |= kMethodStatic;
        // The extra bit tells a method that has none of these modifiers from one whose modifiers
        // could not be read.
        m->flags = f | kMethodDetailsKnown;
    }
    auto exceptions = static_cast<jobjectArray>(env->CallObjectMethod(reflected, r.getExceptionTypes));
    if (!clearFailure(env)) {
        setRecordString(&m->exceptions, joinedNames(env, exceptions).c_str());
        env->DeleteLocalRef(exceptions);
    }
    // Together with the release above, this keeps the number of live references steady however
    // many methods the class has.
    env->DeleteLocalRef(reflected);
}
} // namespace

void gatherClassDetails(ThreadRecord *t, JNIEnv *env, uintptr_t classId, IdNode *classNode) {
    const AgentOptions &o = agentOptions();
    const bool wantClass = o.flag(OPT_CLASS_LOAD_DETAILS), wantMethods = o.flag(OPT_METHOD_DETAILS);
    AgentState &a = agentState();
    ClassRecord *c = classOf(classNode);
    if ((!wantClass && !wantMethods) || !env || !c || !a.vm || !a.jvmpi)
        return;
    // A JNIEnv is valid only on its own thread, so the event's environment must be the one the VM
    // reports for the calling thread.
    JNIEnv *current = nullptr;
    if (a.vm->GetEnv(reinterpret_cast<void **>(&current), JNI_VERSION_1_2) != JNI_OK || current != env)
        return; // JNI is not usable on this thread
    // Remembers a flag that was already up, so that the end of this function does not lower it for
    // an outer user.
    const bool ignoring = t && (t->flags & kThreadIgnore);
    // notifyEvent returns early for a flagged thread, requested events included. This also covers
    // static initialisers, which the method id lookups can run when the class is not yet
    // initialised.
    if (t)
        t->flags |= kThreadIgnore; // the agent's own Java calls are not traced
    // Popping the frame releases whatever the helpers left behind on their early returns, so they
    // need not clean up on every path.
    if (env->PushLocalFrame(32) == JNI_OK) {
        auto cls = static_cast<jclass>(a.jvmpi->jobjectID2jobject(KO_JVMPI_OBJ(classId)));
        if (cls && resolve(env)) {
            if (wantClass)
                classDetails(env, cls, c);
            if (wantMethods)
                for (int32_t i = 0; i < c->numMethods; ++i)
                    if (MethodRecord *m = methodOf(c->methods ? c->methods[i] : nullptr))
                        methodDetails(env, cls, m);
        }
        // The event interrupted the application's own code, which must not find an exception
        // raised by the agent's calls.
        clearFailure(env);
        env->PopLocalFrame(nullptr);
    }
    if (t && !ignoring)
        t->flags &= ~kThreadIgnore;
}

} // namespace jtracer

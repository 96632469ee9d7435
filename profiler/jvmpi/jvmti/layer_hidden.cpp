// JVMTI layer: instrumentation of hidden classes (the lambdas' classes and
// those of Lookup.defineHiddenClass). The VM posts no ClassFileLoadHook for
// them and cannot retransform them, so the native that defines them,
// java.lang.ClassLoader.defineClass0, is wrapped when the VM binds it: the
// wrapper rewrites the bytes of a hidden class the verdict includes before
// the VM defines it. A hidden class's name is not unique (the VM appends
// ".0x<address>"), so its methods get fresh ids, which the layer gives the
// same methods once the class exists.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "layer.h"
#include "layer_bci.h"
#include "rewriter.h"

namespace kojvmpi {

namespace {

constexpr jint kHiddenClassFlag = 0x2; // ClassLoader's HIDDEN_CLASS
constexpr const char *kDefineSignature =
    "(Ljava/lang/ClassLoader;Ljava/lang/Class;Ljava/lang/String;[BIILjava/security/ProtectionDomain;ZILjava/lang/Object;)Ljava/lang/Class;";

using DefineClass0 = jclass(JNICALL *)(JNIEnv *, jclass, jobject, jclass, jstring, jbyteArray, jint, jint, jobject,
                                       jboolean, jint, jobject);
std::atomic<DefineClass0> g_define{nullptr};

// The hidden class this thread is defining: its name in the bytes and the
// ids its members got.
struct Defining {
    std::string base;
    MemberIds ids;
};
thread_local Defining *t_defining = nullptr;

std::mutex g_hiddenLock;
std::unordered_map<std::string, MemberIds> g_hiddenIds; // full name ("N.0x...") -> ids

// Whether className is the class being defined on this thread ("N.0x...");
// if so its ids are kept under that name.
const MemberIds *idsFor(const std::string &className) {
    {
        std::lock_guard<std::mutex> lock(g_hiddenLock);
        auto it = g_hiddenIds.find(className);
        if (it != g_hiddenIds.end()) return &it->second;
    }
    Defining *d = t_defining;
    if (!d || className.size() <= d->base.size() + 1 || className.compare(0, d->base.size(), d->base) != 0 ||
        className[d->base.size()] != '.')
        return nullptr;
    bciMarkInstrumented(className);
    std::lock_guard<std::mutex> lock(g_hiddenLock);
    return &g_hiddenIds.emplace(className, d->ids).first->second;
}

std::string nameOfClass(jclass klass) {
    char *sig = nullptr;
    std::string name;
    if (klass && check(g.jvmti->GetClassSignature(klass, &sig, nullptr), "GetClassSignature") && sig && sig[0] == 'L')
        name.assign(sig + 1, std::strlen(sig) - 2);
    freeJvmti(sig);
    return name;
}

jclass JNICALL defineClass0(JNIEnv *jni, jclass self, jobject loader, jclass lookup, jstring name, jbyteArray bytes,
                            jint off, jint len, jobject pd, jboolean init, jint flags, jobject data) {
    DefineClass0 define = g_define.load();
    if ((flags & kHiddenClassFlag) && bytes && off >= 0 && len > 0 && !t_defining && bciActive() &&
        off <= jni->GetArrayLength(bytes) - len) {
        std::vector<unsigned char> in(static_cast<size_t>(len));
        jni->GetByteArrayRegion(bytes, off, len, reinterpret_cast<jbyte *>(in.data()));
        Defining d;
        d.base = kobci::classNameOf(in.data(), in.size());
        kobci::Bytes out;
        if (!jni->ExceptionCheck() && bciRewrite(d.base, in.data(), in.size(), out, &d.ids)) {
            jbyteArray rewritten = jni->NewByteArray(static_cast<jsize>(out.size()));
            if (rewritten) {
                jni->SetByteArrayRegion(rewritten, 0, static_cast<jsize>(out.size()),
                                        reinterpret_cast<const jbyte *>(out.data()));
                t_defining = &d;
                jclass k = define(jni, self, loader, lookup, name, rewritten, 0, static_cast<jint>(out.size()), pd,
                                  init, flags, data);
                // A class not prepared while it was defined gets its ids here.
                if (k && idsFor(nameOfClass(k))) bciRegisterMethods(jni, k);
                t_defining = nullptr;
                jni->DeleteLocalRef(rewritten);
                return k;
            }
            jni->ExceptionClear();
        }
    }
    return define(jni, self, loader, lookup, name, bytes, off, len, pd, init, flags, data);
}

} // namespace

void watchHiddenClasses() {
    if (g.caps.can_generate_native_method_bind_events)
        check(g.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr),
              "SetEventNotificationMode(NativeMethodBind)");
}

void JNICALL onNativeMethodBind(jvmtiEnv *, JNIEnv *, jthread, jmethodID method, void *address, void **newAddress) {
    if (!address || !newAddress || g_define.load()) return;
    char *name = nullptr, *sig = nullptr;
    if (!check(g.jvmti->GetMethodName(method, &name, &sig, nullptr), "GetMethodName", {JVMTI_ERROR_WRONG_PHASE})) return;
    bool match = name && sig && !std::strcmp(name, "defineClass0") && !std::strcmp(sig, kDefineSignature);
    freeJvmti(name);
    freeJvmti(sig);
    if (!match) return;
    jclass declaring = nullptr;
    char *cls = nullptr;
    if (check(g.jvmti->GetMethodDeclaringClass(method, &declaring), "GetMethodDeclaringClass") &&
        check(g.jvmti->GetClassSignature(declaring, &cls, nullptr), "GetClassSignature") && cls &&
        !std::strcmp(cls, "Ljava/lang/ClassLoader;")) {
        g_define.store(reinterpret_cast<DefineClass0>(address));
        *newAddress = reinterpret_cast<void *>(defineClass0);
    }
    freeJvmti(cls);
}

uint32_t hiddenMethodId(const std::string &className, const std::string &member) {
    const MemberIds *ids = idsFor(className);
    if (!ids) return 0;
    auto it = ids->find(member);
    return it != ids->end() ? it->second : 0;
}

void hiddenClassPrepared(const std::string &className) { idsFor(className); }

} // namespace kojvmpi

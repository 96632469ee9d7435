// JVMTI layer: allocations reported from instrumented code. While the
// method events come from instrumented code with receivers (METHOD_ENTRY2)
// and OBJECT_ALLOC is on, the VM's sampled-allocation events stay off: they
// make every allocation of the program take the slow path and post an
// event. An object of an instrumented class runs one of its instrumented
// constructors, whose receiver hook reports the object when it has no tag
// yet (its actual class, before the constructor's entry); the arrays that
// instrumented methods make are reported by a hook after the instruction.
// Objects made without either (clone, deserialisation, JNI, arrays of
// other code) are requested when the profiler first meets them, and the
// VM's own allocations of instrumented classes still come through
// VMObjectAlloc.
#include <cstring>

#include "layer.h"
#include "layer_bci.h"

namespace kojvmpi {

namespace {

constexpr const char *kArrayHookClass = "kojvmpi/ArrayHook";
constexpr const char *kArraySig = "(Ljava/lang/Object;)V";

std::atomic<jmethodID> g_arrayHooks[2]{};
std::atomic<bool> g_arrayHookReady{false};

bool hookReady(JNIEnv *jni) {
    if (t_layerThread || phase() != Phase::Live || !allocFromHooks()) return false;
    currentThread(jni, nullptr);
    return true;
}

void JNICALL hookNewArray(JNIEnv *jni, jclass, jobject array) {
    if (array && hookReady(jni)) deliverNewObject(jni, array);
}

// The nested arrays of a multianewarray, outer ones first (the elements of
// a new array are null unless that instruction made them).
void reportNested(JNIEnv *jni, jobjectArray array, int depth) {
    if (depth > 255 || jni->PushLocalFrame(8) != JNI_OK) return;
    const jsize n = jni->GetArrayLength(array);
    for (jsize i = 0; i < n; ++i) {
        jobject e = jni->GetObjectArrayElement(array, i);
        if (!e) break; // a partly given shape: the rest is null as well
        deliverNewObject(jni, e);
        jclass k = jni->GetObjectClass(e);
        char *sig = nullptr;
        const bool nested = k && check(g.jvmti->GetClassSignature(k, &sig, nullptr), "GetClassSignature") && sig &&
                            sig[0] == '[' && sig[1] == '[';
        freeJvmti(sig);
        if (nested) reportNested(jni, static_cast<jobjectArray>(e), depth + 1);
        jni->DeleteLocalRef(k);
        jni->DeleteLocalRef(e);
    }
    jni->PopLocalFrame(nullptr);
}

void JNICALL hookNewArrays(JNIEnv *jni, jclass, jobject array) {
    if (!array || !hookReady(jni)) return;
    deliverNewObject(jni, array);
    reportNested(jni, static_cast<jobjectArray>(array), 0);
}

// The array hook class: public final, two static natives.
bool classInstrumented(const ClassInfo *ci) {
    if (!ci) return false;
    if (ci->kind == JVMPI_CLASS) ci = classByTag(ci->elementTag);
    return ci && ci->kind == JVMPI_NORMAL_OBJECT && bciClassInstrumented(ci->name);
}

} // namespace

bool allocFromHooks() {
    return bciActive() && g_arrayHookReady.load(std::memory_order_relaxed) && isEnabled(JVMPI_EVENT_OBJECT_ALLOC) &&
           isEnabled(JVMPI_EVENT_METHOD_ENTRY2);
}

std::string_view bciArrayHookClass() {
    return g_arrayHookReady.load() ? std::string_view(kArrayHookClass) : std::string_view();
}

bool bciIsArrayHook(jmethodID method) {
    for (auto &h : g_arrayHooks)
        if (method && h.load(std::memory_order_relaxed) == method) return true;
    return false;
}

bool bciDefineArrayHook(JNIEnv *jni) {
    JNINativeMethod natives[] = {
        {const_cast<char *>("newArray"), const_cast<char *>(kArraySig), reinterpret_cast<void *>(hookNewArray)},
        {const_cast<char *>("newArrays"), const_cast<char *>(kArraySig), reinterpret_cast<void *>(hookNewArrays)},
    };
    const bool ok = bciDefineNativeClass(jni, kArrayHookClass, natives, 2, g_arrayHooks);
    g_arrayHookReady.store(ok);
    return ok;
}

void bciConstructed(JNIEnv *jni, jobject self) {
    if (self && allocFromHooks()) deliverNewObject(jni, self);
}

void bciVmAllocated(JNIEnv *jni, jobject object, jclass klass, jlong size) {
    if (classInstrumented(classFor(jni, klass))) deliverObjectAlloc(jni, object, klass, size, false);
}

} // namespace kojvmpi

// The bytecode-instrumentation backend of the method events (layer_bci.cpp).
#pragma once

#include <jvmti.h>

#include <atomic>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytes.h"
#include "ko_jvmpi.h"
#include "layer.h"

namespace kojvmpi {

// True once the profiler installed a verdict: method events come from hooks.
bool bciActive();
bool bciInstrumented(uint32_t methodId);
// Method id of a method met through JVMTI, the same the rewriter gives it.
uint32_t bciMethodId(const std::string &className, jmethodID method);
// Rewrites a class being loaded; false leaves its bytes unchanged.
bool bciTransform(const char *name, const unsigned char *data, jint len, kobci::Bytes &out);
void bciRetransform(JNIEnv *jni);
// Method ids by name and signature ("run()V").
using MemberIds = std::unordered_map<std::string, uint32_t>;
// Rewrites a class file of the class; with fresh, its methods get new ids
// (stored there) instead of ids by name, for a class whose name is not
// unique (a hidden class).
bool bciRewrite(const std::string &cls, const unsigned char *data, size_t len, kobci::Bytes &out, MemberIds *fresh);
void bciMarkInstrumented(const std::string &className);
void bciRegisterMethods(JNIEnv *jni, jclass klass);

// Delivers a method entry as the hooks do (layer_fallback.cpp uses it).
void bciDeliverEntry(JNIEnv *jni, uint32_t id, jobject receiver);

// ---- methods too large to rewrite (layer_fallback.cpp): a breakpoint at
// their first instruction reports the entry, a frame-pop request the exit.
bool fallbackAvailable();
void enableFallback();
void fallbackWatch(jclass klass, const std::vector<std::string> &members);
void JNICALL onBreakpoint(jvmtiEnv *, JNIEnv *jni, jthread thread, jmethodID method, jlocation location);
// A watched frame returns: the entries of a large method end with it.
void fallbackFramePop(jthread thread);

// ---- hidden classes (layer_hidden.cpp)
// Hidden classes never pass the class file load hook: the VM's native that
// defines them is wrapped when it is bound, and rewrites their bytes.
void watchHiddenClasses();
void JNICALL onNativeMethodBind(jvmtiEnv *, JNIEnv *jni, jthread, jmethodID method, void *address, void **newAddress);
// The id given to a member of a hidden class being defined, or 0.
uint32_t hiddenMethodId(const std::string &className, const std::string &member);
// A hidden class defined with rewritten bytes is prepared.
void hiddenClassPrepared(const std::string &className);
// Registers the methods of a just prepared class that was instrumented.
void bciClassPrepared(JNIEnv *jni, jclass klass, const ClassInfo *ci);
void bciVmInit(JNIEnv *jni);
// True for the hook class's natives (left out of call traces).
bool bciIsHook(jmethodID method);
// The thread ends: constructors left open by a throwing super(...) exit.
void bciThreadEnd(JNIEnv *jni);
// A frame watched for the profiler returned or unwound.
void bciFramePop(JNIEnv *jni, jthread thread, jmethodID method);
void fillBciFunctions(JVMPI_Interface &t);
// Whether the instrumented class's methods call the hooks (by internal name).
bool bciClassInstrumented(const std::string &className);

// Defines, on the boot loader, a public final class whose methods are the
// given public static natives, registers them and stores each one's id in
// ids (count entries). False when the VM refused the class or its natives.
bool bciDefineNativeClass(JNIEnv *jni, const char *name, const JNINativeMethod *natives, size_t count,
                          std::atomic<jmethodID> *ids);

// ---- allocations from instrumented code (layer_bci_alloc.cpp)
// True while objects are reported by the hooks instead of the VM's sampled
// allocations: instrumentation serves METHOD_ENTRY2 and OBJECT_ALLOC is on.
bool allocFromHooks();
// The class whose natives the rewriter calls after array instructions.
std::string_view bciArrayHookClass();
bool bciIsArrayHook(jmethodID method);
// Defines the array hook class at VM init (false: arrays are not reported
// and the VM's sampled allocations serve).
bool bciDefineArrayHook(JNIEnv *jni);
// A constructor's receiver became known: reports it when it is new.
void bciConstructed(JNIEnv *jni, jobject self);
// The VM allocated an object (VMObjectAlloc) while the hooks report
// allocations: only objects of instrumented classes and arrays of them.
void bciVmAllocated(JNIEnv *jni, jobject object, jclass klass, jlong size);

} // namespace kojvmpi

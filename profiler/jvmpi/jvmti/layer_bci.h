// The bytecode-instrumentation backend of the method events (layer_bci.cpp).
#pragma once

#include <jvmti.h>

#include <string>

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

} // namespace kojvmpi

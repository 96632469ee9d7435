// The VM entry point of an agent built on the JVMTI layer: Agent_OnLoad
// builds the layer and runs the agent's start-up routine, JVM_OnLoad, which
// the agent defines (hidden, never exported) and the link supplies.
#include <jvmti.h>

#include "ko_jvmpi.h"

extern "C" jint JVM_OnLoad(JavaVM *vm, char *options, void *reserved);

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM *vm, char *options, void *reserved) {
    return ko_jvmpiJvmtiLoad(vm, options, reserved, &JVM_OnLoad);
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM *) { ko_jvmpiJvmtiUnload(); }

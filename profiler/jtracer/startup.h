// startup.h: the agent's start-up (JVM_OnLoad runs it).
#pragma once

#include <jni.h>

namespace jtracer {

// The whole start-up sequence; 0 when loaded, -1 when the VM must not start.
jint agentLoad(JavaVM *vm, char *options);

} // namespace jtracer

extern "C" jint JVM_OnLoad(JavaVM *vm, char *options, void *reserved);

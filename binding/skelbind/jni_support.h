// skelbind internals for the Java face: the JavaVM, text conversions, the
// skeleton's fields, and Java calls that never leave an exception pending.
#ifndef SKELBIND_JNI_SUPPORT_H
#define SKELBIND_JNI_SUPPORT_H

#include <jni.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent_table.h"

namespace skelbind::jni {

// The JavaVM, kept at the first Java registration.
extern std::atomic<JavaVM *> g_vm;

inline constexpr const char *kSkeletonClass = "org/vantor/quillet/internal/execution/remote/RemoteComponentSkeleton";
inline constexpr const char *kCommandElementClass = "org/vantor/quillet/internal/execution/local/common/CommandElement";
inline constexpr const char *kRemoteEntryClass = "org/vantor/quillet/internal/execution/remote/AgentConfigurationEntry";

// A Java string reduced to 8 bits (the low byte of each UTF-16 unit).
// Null gives "" and *isNull true.
std::string narrow(JNIEnv *env, jstring text, bool *isNull = nullptr);
// The UTF-16 units of a Java string, in this machine's byte order, in a
// buffer of the calling thread (valid until its next use).
const unsigned char *utf16Units(JNIEnv *env, jstring text, std::size_t *bytes);
// length bytes of array from offset, in a buffer of the calling thread; null
// when the range is not inside the array.
const unsigned char *arrayBytes(JNIEnv *env, jbyteArray array, jint offset, jint length);

// A Java string of bytes from the controller: UTF-8 when it is valid UTF-8,
// else one character per byte. Null when it cannot be made.
jstring javaText(JNIEnv *env, const char *bytes, std::size_t count);
inline jstring javaText(JNIEnv *env, const KOSTRING &s) {
    return javaText(env, s.data != nullptr ? s.data : "", s.data != nullptr ? s.length : 0);
}

// The skeleton's fields isRegistered (boolean) and mechanism (long).
bool isRegistered(JNIEnv *env, jobject skeleton);
void setRegistered(JNIEnv *env, jobject skeleton, bool value);
jlong mechanism(JNIEnv *env, jobject skeleton);
void setMechanism(JNIEnv *env, jobject skeleton, jlong value);
// The agent the skeleton's mechanism names, or null.
LogAgent *agentOf(JNIEnv *env, jobject skeleton);

// A method of the object's class, or null (the lookup's exception cleared).
jmethodID method(JNIEnv *env, jobject object, const char *name, const char *signature);
// Calls a void method when the object has it; clears what it throws.
// False when the method is missing.
bool callVoid(JNIEnv *env, jobject object, const char *name, const char *signature, ...);

}  // namespace skelbind::jni

#endif

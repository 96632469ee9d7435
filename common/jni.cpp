// Java native interface conveniences: forwards through the environment's
// function table (no link against the JVM library).
#include "kojni.h"

extern "C" {

KO_EXPORT jclass fndclsid(JNIEnv *env, const char *className) {
    return env->FindClass(className);
}

KO_EXPORT jstring getnewstrutf(JNIEnv *env, const char *text) {
    return text == nullptr ? nullptr : env->NewStringUTF(text);
}

KO_EXPORT jmethodID getmthdid(JNIEnv *env, jclass cls, const char *name, const char *signature) {
    return env->GetMethodID(cls, name, signature);
}

}  // extern "C"

/* kocommon's Java native interface conveniences: thin forwards through the
 * environment's function table. */
#ifndef KOJNI_H
#define KOJNI_H

#include <jni.h>

#include "kocommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FindClass. */
KO_EXPORT jclass fndclsid(JNIEnv *env, const char *className);
/* NULL for NULL text, else NewStringUTF. */
KO_EXPORT jstring getnewstrutf(JNIEnv *env, const char *text);
/* GetMethodID. */
KO_EXPORT jmethodID getmthdid(JNIEnv *env, jclass cls, const char *name, const char *signature);

#ifdef __cplusplus
}
#endif

#endif /* KOJNI_H */

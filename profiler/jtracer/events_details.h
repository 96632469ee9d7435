// events_details.h: class-load and method details gathered through
// reflection on the event's class object (CLASS_LOAD_DETAILS,
// METHOD_DETAILS).
#pragma once

#include <cstdint>

#include <jni.h>

#include "tables.h"

namespace jtracer {

// Fills the L fields of the class record and the M bits and exception list
// of its methods, as the options ask, when JNI is usable on the calling
// thread (env is its environment); otherwise leaves them empty.
void gatherClassDetails(ThreadRecord *t, JNIEnv *env, uintptr_t classId, IdNode *classNode);

} // namespace jtracer

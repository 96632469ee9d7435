// events_vmstack.h: the VM's real stack beside the shadow stacks, where
// instrumented code sends the method events and the shadow stacks hold
// only the instrumented methods' frames (and the callers taken from the VM
// for contiguous stacks).
#pragma once

#include "ko_jvmpi.h"
#include "tables.h"

namespace jtracer {

// True when instrumented code serves the method events.
bool instrumentedEvents();

// Whether a frame of the VM's call trace belongs on a rebuilt shadow stack:
// every frame with the VM's method events, the instrumented ones only under
// instrumentation (the others send no exit).
bool rebuildKeepsFrame(jmethodID method);

// Contiguous stacks under instrumentation: the frames of the VM's stack
// between the nearest caller whose entry is written and the new top frame
// that the shadow stack lacks (methods of excluded classes) are inserted
// in their places, each watched so that its return pops it again. The
// caller then writes their entries as for any frame between.
void insertVmCallers(ThreadRecord *t, JNIEnv *env);

// The frame two below the top of the VM's stack (the Callback natives'
// reporter) as a frame of the shadow stack, or null when the shadow stack
// does not hold it.
const StackFrame *vmFrameTwoBelowTop(ThreadRecord *t, JNIEnv *env);

// Whether the VM's current frame is the shadow stack's top frame (and not
// a frame of an excluded class that the shadow stack lacks).
bool vmTopIsShadowTop(const ThreadRecord *t, JNIEnv *env);

} // namespace jtracer

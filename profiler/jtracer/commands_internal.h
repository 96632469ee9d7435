// commands_internal.h: what the command files share: the command thread's
// attachment to the VM and its thread record, and the custom commands.
#pragma once

#include <jni.h>

#include "kocommon.h"

namespace jtracer {

// Attaches the calling (command) thread to the VM as a daemon thread for
// the scope's life, once the VM has finished initialising; a thread that is
// already attached keeps its attachment. env is null when not attached.
class JvmThreadScope {
public:
    JvmThreadScope();
    ~JvmThreadScope();
    JvmThreadScope(const JvmThreadScope &) = delete;
    JvmThreadScope &operator=(const JvmThreadScope &) = delete;
    JNIEnv *env() const { return env_; }

private:
    JNIEnv *env_ = nullptr;
    bool attached_ = false;
};

// Finds or creates the thread record of the command thread (the agent's
// own record when it is not attached to the VM).
void ensureCommandThread();

// CMD_CUSTOM by its text (case-sensitive; unknown texts are ignored).
void handleCustomCommand(const KOCmdCustom &command);

} // namespace jtracer

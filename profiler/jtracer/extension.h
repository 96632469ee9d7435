// extension.h: the extension-library interface. An extension library names
// an entry point agent_extension_init, which the agent calls once with an
// ExtensionInitBlock; through it the extension installs a command hook and
// event handlers that run before the agent's own.
#pragma once

#include "kobind.h"
#include "kocommon.h"
#include "ko_jvmpi.h"

extern "C" {

typedef void (*JtracerCommandHook)(Command *command);
typedef void (*JtracerEventHandler)(JVMPI_Event *event, void **threadWord);

typedef struct ExtensionInitBlock {
    int version;             /* 1 */
    const char *options;     /* the option string as passed (may be null) */
    JavaVM *vm;
    JVMPI_Interface *jvmpi;
    KOBindHandle *binding;
    void (*setCommandHook)(JtracerCommandHook hook);
    void (*registerEventHandler)(jint eventType, JtracerEventHandler handler);
    unsigned char notEnabled; /* 1 when standalone or the server mode is not enabled */
} ExtensionInitBlock;

typedef void (*AgentExtensionInit)(ExtensionInitBlock *block);
}

namespace jtracer {

constexpr int kExtensionInitVersion = 1;

// Loads the library and calls its agent_extension_init. Failures are
// reported (XPRF5000E, XPRF5001E) on standard error when standalone, else
// through the binding; the agent continues either way. True when called.
bool loadExtensionLibrary(const char *path);

// The command hook an extension installed (null when none).
JtracerCommandHook extensionCommandHook();
// Forgets the command hook and every extension event handler (load).
void resetExtensions();
// Enables every event an extension registered a handler for (once the
// command listener has started).
void enableExtensionEvents();

} // namespace jtracer

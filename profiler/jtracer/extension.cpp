// extension.cpp: loading the extension library and the functions of its
// init block.
#include "extension.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>

#include "agent.h"
#include "events.h"

namespace jtracer {

namespace {
std::atomic<JtracerCommandHook> g_commandHook{nullptr};

void setCommandHook(JtracerCommandHook hook) { g_commandHook.store(hook); }

void registerEventHandler(jint type, JtracerEventHandler handler) {
    // The type indexes the handler table, so one outside 0 to kEventTableSize - 1 is dropped
    // silently.
    if (type < 0 || type >= kEventTableSize)
        return;
    setExtensionEventHandler(type, handler);
    AgentState &a = agentState();
    // Before the listener starts the handler is only stored, and enableExtensionEvents enables its
    // event later. A null handler clears the entry but leaves the event enabled.
    if ((agentOptions().standalone || a.listenerStarted.load()) && a.jvmpi && handler)
        a.jvmpi->EnableEvent(type, nullptr);
}

void report(const char *id, const char *text) {
    if (agentOptions().standalone || !agentState().binding)
        std::fprintf(stderr, "%s: %s\n", id, text);
    else
        kobind_logMessage(agentState().binding, 3, id, text);
}
} // namespace

void resetExtensions() {
    g_commandHook.store(nullptr);
    for (jint type = 0; type < kEventTableSize; ++type)
        setExtensionEventHandler(type, nullptr);
}

JtracerCommandHook extensionCommandHook() { return g_commandHook.load(); }

void enableExtensionEvents() {
    AgentState &a = agentState();
    if (!a.jvmpi)
        return;
    for (jint type = 0; type < kEventTableSize; ++type)
        if (extensionEventHandler(type))
            a.jvmpi->EnableEvent(type, nullptr);
}

bool loadExtensionLibrary(const char *path) {
    if (!path || !*path)
        return false;
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of others.
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        report("XPRF5000E", "Profiler failed to load agent extension library; continuing.\n");
        return false;
    }
    auto init = reinterpret_cast<AgentExtensionInit>(dlsym(lib, "agent_extension_init"));
    if (!init) {
        report("XPRF5001E", "Profiler failed to find agent_extension_init entry point in library; continuing.\n");
        // Closing is possible only because none of the library's code was called. After init it
        // stays loaded, since the hook and handlers point into it.
        dlclose(lib);
        return false;
    }
    const AgentOptions &o = agentOptions();
    AgentState &a = agentState();
    static ExtensionInitBlock block; // the extension may keep the pointer
    block.version = kExtensionInitVersion;
    // This points into the agent's own string, so it holds only while optionString is unchanged.
    block.options = o.hasOptionString ? o.optionString.c_str() : nullptr;
    block.vm = a.vm;
    block.jvmpi = a.jvmpi;
    block.binding = a.binding;
    block.setCommandHook = setCommandHook;
    block.registerEventHandler = registerEventHandler;
    block.notEnabled = (o.standalone || !o.enabled) ? 1 : 0;
    // The block is filled completely first, because init may call registerEventHandler or
    // setCommandHook before it returns.
    init(&block);
    return true;
}

} // namespace jtracer

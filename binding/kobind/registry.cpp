// kobind_register / kobind_deregister, the table of handles, identity
// queries, and the clean-up of agent pipes at process exit.
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "binding_state.h"

namespace ko::bind {

namespace {

// Every handle ever made stays here, so its strings stay valid and a second
// deregistration (or one from a signal path after shutdown) is harmless.
struct Registry {
    std::mutex mutex;
    std::unordered_map<KOBindHandle *, std::shared_ptr<State>> states;
    bool exitHandlerInstalled = false;
    void *initBlock = nullptr;
};

Registry &registry() {
    static auto *r = new Registry();  // used by threads that may outlive static destructors
    return *r;
}

const KOSTRING &processUUID() {
    static const KOSTRING uuid = [] {
        KOSTRING generated{0, nullptr};
        ko_generateUUID(&generated);
        if (generated.data == nullptr) generated = makeText("");
        return generated;
    }();
    return uuid;
}

// How long the end of the process waits for each thread of an agent that
// never deregistered.
constexpr auto kExitStopWait = std::chrono::milliseconds(500);

// Ends what agents still registered when the process ends have running, so
// no socket files are left behind and their threads do not end unjoined:
// the registrar and the pipe reader are woken (the pipe closed) and joined;
// one that does not end within a short bound (blocked in a call that does
// not return) is detached, since the process is going away. The command listener is left
// alone: it may be inside the agent's own handler.
void closePipesAtExit() {
    std::vector<std::shared_ptr<State>> states;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto &entry : r.states) states.push_back(entry.second);
    }
    for (const std::shared_ptr<State> &state : states) {
        {
            std::lock_guard<std::mutex> stateLock(state->mutex);
            state->stopping.store(true);
            if (state->standalone || state->deregistered) continue;  // stopped by the deregistration
            state->deregistered = true;
        }
        stopRegistrar(*state, kExitStopWait);
        closeAgentPipeAtExit(*state, kExitStopWait);
    }
}

// The handle kobind_register returns when it cannot allocate one.
KOBindHandle *fallbackHandle() {
    static KOBindHandle handle{{0, const_cast<char *>("")}, {0, const_cast<char *>("")},
                               {0, const_cast<char *>("")}, {0, const_cast<char *>("")}, nullptr};
    return &handle;
}

std::shared_ptr<State> newState(KOBindHandle *handle, KOBindCommandHandler handler, bool standalone) {
    auto state = std::make_shared<State>();
    state->handle = handle;
    state->handler = handler;
    state->standalone = standalone;
    handle->state = state.get();
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.states.emplace(handle, state);
    if (!standalone && !r.exitHandlerInstalled) r.exitHandlerInstalled = std::atexit(closePipesAtExit) == 0;
    return state;
}

}  // namespace

std::shared_ptr<State> lookup(KOBindHandle *handle) {
    if (handle == nullptr) return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.states.find(handle);
    return it == r.states.end() ? nullptr : it->second;
}

}  // namespace ko::bind

using namespace ko::bind;

extern "C" {

KO_EXPORT void kobind_init(void *block) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.initBlock == nullptr) r.initBlock = block;
    (void)processUUID();
}

KO_EXPORT KOBindHandle *kobind_register(const char *agentName, const char *agentType,
                                        KOBindCommandHandler handler, int standalone) {
    try {
        auto *handle = new KOBindHandle{};
        ko_generateUUID(&handle->agentUUID);
        if (handle->agentUUID.data == nullptr) handle->agentUUID = makeText("");
        ko_copyKOSTRING(&handle->processUUID, &processUUID());
        handle->agentName = makeText(agentName);
        handle->agentType = makeText(agentType);
        std::shared_ptr<State> state = newState(handle, handler, standalone != 0);
        if (state->standalone) return handle;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            (void)ensureAgentPipe(*state);  // failures are retried by the registrar
        }
        attemptRegistration(*state);
        startRegistrar(*state);
        return handle;
    } catch (...) {
        return fallbackHandle();
    }
}

KO_EXPORT void kobind_deregister(KOBindHandle *handle) {
    std::shared_ptr<State> state = lookup(handle);
    if (!state) return;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->deregistered) return;
        state->deregistered = true;
        state->stopping.store(true);
    }
    if (state->standalone) return;
    stopRegistrar(*state);
    if (state->registered.exchange(false)) (void)sendInactive(*state);
    stopAgentPipe(*state);
    stopListener(*state);
    releaseConfigurations(*state);
}

KO_EXPORT uint32_t kobind_getProcessId(void) { return static_cast<uint32_t>(::getpid()); }

KO_EXPORT const char *kobind_getNodeId(KOBindHandle *handle) {
    std::shared_ptr<State> state = lookup(handle);
    return state ? state->nodeId.load() : "";
}

KO_EXPORT const char *kobind_getProcessUUID(KOBindHandle *handle) {
    return handle != nullptr && handle->processUUID.data != nullptr ? handle->processUUID.data : "";
}

KO_EXPORT const char *kobind_getAgentUUID(KOBindHandle *handle) {
    return handle != nullptr && handle->agentUUID.data != nullptr ? handle->agentUUID.data : "";
}

KO_EXPORT KOBindConfigEntry *kobind_getConfiguration(KOBindHandle *handle) {
    std::shared_ptr<State> state = lookup(handle);
    return state ? state->configuration.load() : nullptr;
}

KO_EXPORT int32_t kobind_isRegistered(KOBindHandle *handle) {
    std::shared_ptr<State> state = lookup(handle);
    return state && state->registered.load() ? 1 : 0;
}

KO_EXPORT void kobind_standaloneDone(void) {}

}  // extern "C"

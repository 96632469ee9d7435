// Registration with the daemon, and the background thread that retries it
// once a second while no daemon answers (an agent started before the daemon
// registers as soon as the master pipe appears).
#include <chrono>
#include <cstdio>

#include "binding_state.h"

namespace ko::bind {

namespace {

void announceUnavailable(State &state) {
    bool announce;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        announce = !state.unavailableAnnounced && !state.stopping.load();
        state.unavailableAnnounced = true;
    }
    if (announce) enqueueNotice(state, CMD_CONTROLLER_UNAVAILABLE);
}

void registrarBody(std::shared_ptr<State> keep) {
    State &state = *keep;
    struct Done {
        State &state;
        ~Done() { state.registrarDone.store(true); }
    } done{state};
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping.load()) {
        if (state.pipe == KO_INVALID_PIPE) (void)ensureAgentPipe(state);
        if (!state.registered.load()) {
            lock.unlock();
            attemptRegistration(state);
            lock.lock();
        } else if (!state.daemonConnected.load()) {
            // Registered, but the daemon does not hold the agent's pipe: make
            // sure it is still there.
            lock.unlock();
            connectionEnded(state);
            lock.lock();
        }
        state.wake.wait_for(lock, std::chrono::milliseconds(kRegisterRetryMs),
                            [&] { return state.stopping.load() || state.kick; });
        state.kick = false;
    }
}

}  // namespace

void attemptRegistration(State &state) {
    if (state.stopping.load() || state.registered.load()) return;
    bool havePipe;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        havePipe = state.pipe != KO_INVALID_PIPE;
    }
    // Without its pipe the daemon could not reach the agent: do not register.
    if (!havePipe) {
        announceUnavailable(state);
        return;
    }
    if (Status status = sendRegistration(state); !status.ok()) {
        announceUnavailable(state);
        return;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stopping.load()) return;  // deregistered meanwhile
    state.registered.store(true);
    state.unavailableAnnounced = false;
}

void startRegistrar(State &state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.registrar.joinable() || state.stopping.load()) return;
    try {
        state.registrarDone.store(false);
        state.registrar = std::thread(registrarBody, state.shared_from_this());
    } catch (...) {
        std::fprintf(stderr, "kobind: cannot start the registration thread of agent %s\n",
                     state.handle->agentName.data);
    }
}

void stopRegistrar(State &state) {
    std::thread registrar;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.wake.notify_all();
        registrar = std::move(state.registrar);
    }
    joinOrDetach(registrar);
}

void stopRegistrar(State &state, std::chrono::milliseconds bound) {
    std::thread registrar;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.wake.notify_all();
        registrar = std::move(state.registrar);
    }
    if (!registrar.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!state.registrarDone.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (state.registrarDone.load())
        joinOrDetach(registrar);
    else
        registrar.detach();  // it holds its own reference to the state and ends after its call
}

void connectionEnded(State &state) {
    if (state.stopping.load() || !state.registered.load()) return;
    // The daemon holds the agent's pipe from registration to deregistration,
    // so losing it usually means the daemon has gone; a daemon that still
    // serves its master pipe is taken to be there.
    if (daemonPresent()) return;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stopping.load()) return;
        state.registered.store(false);
        state.kick = true;
        state.wake.notify_all();
    }
    announceUnavailable(state);
}

}  // namespace ko::bind

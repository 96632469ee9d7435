// The listener thread that hands commands to the agent's handler, and the
// start-up wait that kobind_releaseWait ends.
#include <cstdio>

#include "binding_state.h"

namespace ko::bind {

namespace {

// Threads blocked in kobind_startListener(.., 1). A release wakes the
// waiters present at that moment; one with nobody waiting changes nothing.
struct StartWait {
    std::mutex mutex;
    std::condition_variable released;
    uint64_t releases = 0;
    uint32_t waiters = 0;
};

StartWait &startWait() {
    static auto *wait = new StartWait();
    return *wait;
}

void deliver(State &state, Command *command) {
    if (state.handler != nullptr) {
        try {
            state.handler(command);
        } catch (...) {
            // A handler written in C++ must not take the listener down.
        }
    }
    ko_destroyCommand(command);
}

void listenerBody(std::shared_ptr<State> keep) {
    State &state = *keep;
    CommandQueue &queue = state.queue;
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        queue.changed.wait(lock, [&] { return queue.stopping || !queue.commands.empty(); });
        if (queue.stopping) break;
        Command *command = queue.commands.front();
        queue.commands.pop_front();
        lock.unlock();
        deliver(state, command);
        lock.lock();
    }
}

}  // namespace

void enqueueCommand(State &state, Command *command) {
    if (command == nullptr) return;
    CommandQueue &queue = state.queue;
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.stopping || queue.commands.size() >= kMaxQueuedCommands) {
        if (!queue.stopping && queue.dropped++ == 0)
            std::fprintf(stderr, "kobind: agent %s is not taking its commands; dropping new ones\n",
                         state.handle->agentName.data);
        ko_destroyCommand(command);
        return;
    }
    queue.commands.push_back(command);
    queue.changed.notify_one();
}

void enqueueNotice(State &state, uint32_t tag) {
    Command *command = ko_addCommandToMessage(nullptr, nullptr);
    if (command == nullptr) return;
    command->tag = tag;
    // Tags 80 and 81 share one layout: the agent's name.
    ko_copyKOSTRING(&command->info.controller_available.agentName, &state.handle->agentName);
    enqueueCommand(state, command);
}

void stopListener(State &state) {
    CommandQueue &queue = state.queue;
    std::deque<Command *> undelivered;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.stopping = true;
        undelivered.swap(queue.commands);
        queue.changed.notify_all();
    }
    for (Command *command : undelivered) ko_destroyCommand(command);
    joinOrDetach(queue.thread);
}

void joinOrDetach(std::thread &t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();  // called from that thread: it ends when it returns
    else
        t.join();
}

// Starts the listener thread once.
void startListenerThread(const std::shared_ptr<State> &state) {
    CommandQueue &queue = state->queue;
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.started || queue.stopping) return;
    queue.started = true;
    try {
        queue.thread = std::thread(listenerBody, state);
        queue.threadId = queue.thread.get_id();
    } catch (...) {
        queue.started = false;
        std::fprintf(stderr, "kobind: cannot start the listener thread of agent %s\n",
                     state->handle->agentName.data);
    }
}

bool onListenerThread(State &state) {
    std::lock_guard<std::mutex> lock(state.queue.mutex);
    return state.queue.started && state.queue.threadId == std::this_thread::get_id();
}

}  // namespace ko::bind

extern "C" {

KO_EXPORT void kobind_startListener(KOBindHandle *handle, int wait) {
    std::shared_ptr<ko::bind::State> state = ko::bind::lookup(handle);
    if (!state || state->standalone || state->stopping.load()) return;
    bool block = wait != 0 && !ko::bind::onListenerThread(*state);
    ko::bind::StartWait &w = ko::bind::startWait();
    uint64_t seen = 0;
    if (block) {
        // Count as waiting before commands flow, so a release delivered by
        // the first command (RESUME) cannot slip past this wait.
        std::lock_guard<std::mutex> lock(w.mutex);
        ++w.waiters;
        seen = w.releases;
    }
    ko::bind::startListenerThread(state);
    if (!block) return;
    std::unique_lock<std::mutex> lock(w.mutex);
    w.released.wait(lock, [&] { return w.releases != seen; });
    --w.waiters;
}

KO_EXPORT void kobind_releaseWait(void) {
    ko::bind::StartWait &w = ko::bind::startWait();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.waiters == 0) return;
    ++w.releases;
    w.released.notify_all();
}

}  // extern "C"

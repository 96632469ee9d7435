// The agent's own pipe, named by its agent UUID: the daemon connects to it
// after registration and writes the configuration and later commands. A
// reader thread accepts the daemon's connection, cuts messages out of the
// stream and passes them on.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "binding_state.h"
#include "message_framer.h"

namespace ko::bind {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
void handleMessage(State &state, Message *message) {
    for (KOCommandNode *node = message->first; node != nullptr; node = node->next) {
        Command *command = node->command;
        node->command = nullptr;
        if (command == nullptr) continue;
        if (command->tag != CMD_AGENT_CONFIGURATION) {
            enqueueCommand(state, command);
            continue;
        }
        // The configuration is the daemon's answer to the registration: keep
        // it, then tell the agent the controller is there.
        storeConfiguration(state, command->info.agent_configuration);
        ko_destroyCommand(command);
        // A configuration still on its way while the agent deregisters does
        // not make it registered again (stopping is set under this lock).
        bool answered;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            answered = !state.stopping.load();
            if (answered) {
                state.registered.store(true);
                state.unavailableAnnounced = false;
            }
        }
        if (answered) enqueueNotice(state, CMD_CONTROLLER_AVAILABLE);
    }
    ko_destroyMessage(message, 0);  // the commands were taken over above
}

// Only the agent controller may write to an agent's pipe. The pipe is open
// to every account (the controller may run under another one), so the
// writer's account is checked: root, the agent's own account, or the
// account that owns the controller's master pipe.
bool writerIsTrusted(KO_PIPE pipe) {
    uint32_t writer = 0;
    if (ko_getNamedPipeClientUser(pipe, &writer) != 1) return false;
    if (writer == 0 || writer == static_cast<uint32_t>(::geteuid())) return true;
    uint32_t controller = 0;
    return ko_getNamedPipeOwner(kMasterPipeName, &controller) == 1 && controller == writer;
}

// Serves one connection of the daemon until it closes it.
void serveConnection(State &state, KO_PIPE pipe, std::vector<unsigned char> &buffer) {
    MessageFramer framer;
    for (;;) {
        uint32_t got = 0;
        int32_t result = ko_readFromNamedPipe(pipe, buffer.data(), 0, static_cast<uint32_t>(buffer.size()), &got);
        if (result < 1 || state.stopping.load()) break;
        framer.append(buffer.data(), static_cast<std::size_t>(result));
        while (Message *message = framer.next()) handleMessage(state, message);
    }
    if (framer.malformed() > 0)
        std::fprintf(stderr, "kobind: agent %s dropped %zu malformed message(s) from the agent controller\n",
                     state.handle->agentName.data, framer.malformed());
}

void readerBody(std::shared_ptr<State> keep, KO_PIPE pipe) {
    State &state = *keep;
    struct Done {
        State &state;
        ~Done() { state.readerDone.store(true); }
    } done{state};
    try {
        std::vector<unsigned char> buffer(kReadSize);
        while (!state.stopping.load()) {
            if (ko_connectToNamedPipe(&pipe) != 1) {
                if (state.stopping.load()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (state.stopping.load()) break;
            if (!writerIsTrusted(pipe)) {
                std::fprintf(stderr, "kobind: agent %s refused a connection to its pipe from an untrusted account\n",
                             state.handle->agentName.data);
                ko_disconnectFromNamedPipe(pipe);
                continue;
            }
            state.daemonConnected.store(true);
            serveConnection(state, pipe, buffer);
            state.daemonConnected.store(false);
            if (state.stopping.load()) break;
            ko_disconnectFromNamedPipe(pipe);
            connectionEnded(state);
        }
    } catch (...) {
        std::fprintf(stderr, "kobind: the pipe reader of agent %s stopped: out of memory\n",
                     state.handle->agentName.data);
    }
    KO_PIPE owned;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        owned = state.pipe;
        state.pipe = KO_INVALID_PIPE;
    }
    if (owned != KO_INVALID_PIPE) ko_closeNamedPipe(owned);
}

}  // namespace

Status ensureAgentPipe(State &state) {
    if (state.pipe != KO_INVALID_PIPE) return Status::success();
    if (state.stopping.load()) return Status::failure(KO_ERR_PIPE_CREATE, 0);
    KO_PIPE pipe = ko_createNamedPipe(state.handle->agentUUID.data);
    if (pipe == KO_INVALID_PIPE) {
        uint32_t minor = ko_getLastErrorMinor();
        if (!state.pipeFailureReported)
            std::fprintf(stderr, "kobind: cannot create the pipe %s of agent %s (error %u); retrying every second\n",
                         state.handle->agentUUID.data, state.handle->agentName.data, minor);
        state.pipeFailureReported = true;
        return Status::failure(KO_ERR_PIPE_CREATE, minor);
    }
    state.pipeFailureReported = false;
    // A reader that ended on its own has given up the pipe; it only has its
    // close left to do.
    if (state.reader.joinable()) state.reader.join();
    try {
        state.readerDone.store(false);
        state.reader = std::thread(readerBody, state.shared_from_this(), pipe);
    } catch (...) {
        ko_closeNamedPipe(pipe);
        return Status::failure(KO_ERR_THREAD, 0);
    }
    state.pipe = pipe;
    return Status::success();
}

void stopAgentPipe(State &state, std::chrono::milliseconds bound) {
    KO_PIPE pipe;
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        pipe = state.pipe;
        reader = std::move(state.reader);
    }
    if (!reader.joinable()) return;
    if (pipe != KO_INVALID_PIPE) {
        // Wake a read on the daemon's connection, then an accept: with a
        // connection of our own that carries a byte (empty ones are dropped
        // before they are accepted).
        ko_disconnectFromNamedPipe(pipe);
        KO_PIPE self = ko_openNamedPipe(state.handle->agentUUID.data);
        if (self != KO_INVALID_PIPE) {
            unsigned char byte = 0;
            uint32_t written = 0;
            ko_writeToNamedPipe(self, &byte, 0, 1, &written);
            ko_closeNamedPipe(self);
        }
    }
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.pipe == KO_INVALID_PIPE) break;  // the reader has closed it and is leaving
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "kobind: the pipe reader of agent %s does not stop; leaving it\n",
                         state.handle->agentName.data);
            reader.detach();  // it holds its own reference to the state
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
}

void closeAgentPipeAtExit(State &state, std::chrono::milliseconds bound) {
    KO_PIPE pipe;
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        pipe = state.pipe;
        state.pipe = KO_INVALID_PIPE;
        reader = std::move(state.reader);
    }
    if (pipe != KO_INVALID_PIPE) ko_closeNamedPipe(pipe);
    if (!reader.joinable()) return;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!state.readerDone.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (state.readerDone.load())
        reader.join();
    else
        reader.detach();  // blocked where closing the pipe does not reach; the process is ending
}

}  // namespace ko::bind

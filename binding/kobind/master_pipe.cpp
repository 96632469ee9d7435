// Messages from the agent to the daemon over the master pipe "komaster".
//
// The master pipe serves one writer at a time, so every message is one open,
// one write and one close; a process-wide mutex keeps this process's own
// messages from queueing against each other and keeps them in call order.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "binding_state.h"

namespace ko::bind {

namespace {

// Attempts to open the master pipe when it is busy (each waits up to 3 s).
constexpr int kOpenAttempts = 3;

std::mutex &masterMutex() {
    static auto *mutex = new std::mutex();  // outlives threads still sending at exit
    return *mutex;
}

// A control message with one command of tag, to be filled by the caller.
Message *newMessage(uint32_t tag, Command **command) {
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 0);
    if (message == nullptr) return nullptr;
    *command = ko_addCommandToMessage(message, nullptr);
    if (*command == nullptr) {
        ko_destroyMessage(message, 1);
        return nullptr;
    }
    (*command)->tag = tag;
    return message;
}

Status sendAndDestroy(Message *message) {
    if (message == nullptr) return Status::failure(KO_ERR_BUFFER_TOO_SMALL, ENOMEM);
    Status status = sendToDaemon(message);
    ko_destroyMessage(message, 1);
    return status;
}

}  // namespace

Status sendToDaemon(const Message *message) {
    if (message == nullptr || message->type != KO_MESSAGE_CONTROL)
        return Status::failure(KO_ERR_BUFFER_TOO_SMALL, EINVAL);
    uint32_t length = ko_determineMessageLength(const_cast<Message *>(message));
    if (length < 28 || length > KO_MESSAGE_MAX_LENGTH)
        return Status::failure(KO_ERR_BUFFER_TOO_SMALL, EMSGSIZE);
    std::vector<unsigned char> buffer(length, 0);  // zero-filled: pad bytes are reproducible
    int32_t encoded = ko_writeMessageToBuffer(buffer.data(), length, message);
    if (encoded != static_cast<int32_t>(length))
        return Status::failure(KO_ERR_BUFFER_TOO_SMALL, EMSGSIZE);

    std::lock_guard<std::mutex> lock(masterMutex());
    for (int attempt = 1;; ++attempt) {
        KO_PIPE pipe = ko_openNamedPipe(kMasterPipeName);
        if (pipe == KO_INVALID_PIPE) {
            uint32_t minor = ko_getLastErrorMinor();
            // Busy means a daemon is there serving another agent: try again.
            if (minor == ETIMEDOUT && attempt < kOpenAttempts) continue;
            return Status::failure(KO_ERR_PIPE_OPEN, minor);
        }
        uint32_t written = 0;
        int32_t result = ko_writeToNamedPipe(pipe, buffer.data(), 0, length, &written);
        int error = errno;
        ko_closeNamedPipe(pipe);
        if (result != static_cast<int32_t>(length))
            return Status::failure(KO_ERR_PIPE_OPEN, static_cast<uint32_t>(error));
        return Status::success();
    }
}

bool daemonPresent() {
    std::lock_guard<std::mutex> lock(masterMutex());
    KO_PIPE pipe = ko_openNamedPipe(kMasterPipeName);
    if (pipe != KO_INVALID_PIPE) {
        // Closed without a byte: the daemon drops such a connection unread.
        ko_closeNamedPipe(pipe);
        return true;
    }
    return ko_getLastErrorMinor() == ETIMEDOUT;
}

// Both announcements carry the agent's identity in the same leading members.
template <typename Identity>
void fillIdentity(Identity &r, const KOBindHandle &h) {
    r.context = 0;
    r.processId = kobind_getProcessId();
    ko_copyKOSTRING(&r.processUUID, &h.processUUID);
    ko_copyKOSTRING(&r.agentName, &h.agentName);
    ko_copyKOSTRING(&r.agentUUID, &h.agentUUID);
    ko_copyKOSTRING(&r.agentType, &h.agentType);
}

Status sendRegistration(State &state) {
    Command *command = nullptr;
    Message *message = newMessage(CMD_REGISTER_AGENT, &command);
    if (message == nullptr) return Status::failure(KO_ERR_BUFFER_TOO_SMALL, ENOMEM);
    fillIdentity(command->info.register_agent, *state.handle);
    ko_createKOSTRING(&command->info.register_agent.extra, "");
    return sendAndDestroy(message);
}

Status sendInactive(State &state) {
    Command *command = nullptr;
    Message *message = newMessage(CMD_AGENT_INACTIVE, &command);
    if (message == nullptr) return Status::failure(KO_ERR_BUFFER_TOO_SMALL, ENOMEM);
    fillIdentity(command->info.agent_inactive, *state.handle);
    return sendAndDestroy(message);
}

}  // namespace ko::bind

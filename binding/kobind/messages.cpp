// Messages an agent sends the daemon: its own messages, log entries and
// peer monitor requests.
#include <cerrno>

#include "binding_state.h"

namespace ko::bind {

namespace {

// The state of a handle that may talk to the daemon now, or null.
std::shared_ptr<State> connected(KOBindHandle *handle) {
    std::shared_ptr<State> state = lookup(handle);
    // These flags are read without the state's mutex, so the answer is a snapshot: a
    // deregistration may begin right after it. The returned reference keeps the state alive for
    // the caller even then.
    if (!state || state->standalone || state->stopping.load() || !state->registered.load()) return nullptr;
    return state;
}

// Only reads agent; the exported callers free it afterwards. A request that cannot be built or
// sent is dropped without a report.
void sendPeerRequest(KOBindHandle *handle, const KOBindPeerAddress *address, uint32_t peerProcessId,
                     KOSTRING *agent) {
    std::shared_ptr<State> state = connected(handle);
    if (!state || address == nullptr || address->bytes == nullptr || address->count == 0 || agent == nullptr)
        return;
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 0);
    if (message == nullptr) return;
    Command *command = ko_addCommandToMessage(message, nullptr);
    if (command != nullptr) {
        command->tag = CMD_PEER_MONITOR_REQUEST;
        KOCmdPeerMonitor &p = command->info.peer_monitor;
        p.context = 0;
        p.processId = kobind_getProcessId();
        ko_copyKOSTRING(&p.agentName, &handle->agentName);
        // The daemon fills the source address in itself.
        ko_createKOSTRING(&p.sourceAddress, "");
        p.peerProcessId = peerProcessId;
        ko_copyKOSTRING(&p.peerAgent, agent);
        p.peerAddress = makeString(address->bytes, address->count);
        (void)sendToDaemon(message);
    }
    // Reached with or without a command, so the message is freed on both paths.
    ko_destroyMessage(message, 1);
}

// Frees the string's contents first, then the KOSTRING itself, so agent must be a heap block that
// ko_free accepts, not a local or a member.
void releaseAgent(KOSTRING *agent) {
    if (agent == nullptr) return;
    ko_destroyKOSTRING(agent);
    ko_free(agent);
}

}  // namespace

}  // namespace ko::bind

using namespace ko::bind;

extern "C" {

// Returns 0 once the whole message is written, or -1 with the last error set. The message is not
// destroyed here, on success or failure.
KO_EXPORT int32_t kobind_sendMessage(KOBindHandle *handle, Message *message) {
    std::shared_ptr<State> state = connected(handle);
    if (!state || message == nullptr) {
        // A null message also reports ENOTCONN, the same as an unregistered agent.
        ko_setLastError(KO_ERR_PIPE_OPEN, ENOTCONN);
        return -1;
    }
    // May block: a busy master pipe is tried 3 times at up to 3 s each, so about 9 s, plus any
    // wait for other senders in this process.
    Status status = sendToDaemon(message);
    if (!status.ok()) {
        ko_setLastError(status.major, status.minor);
        return -1;
    }
    return 0;
}

// Best effort: without a registered agent, or when sending fails, the entry is lost and the caller
// is not told.
KO_EXPORT void kobind_logMessage(KOBindHandle *handle, uint32_t severity, const char *messageId,
                                 const char *text) {
    std::shared_ptr<State> state = connected(handle);
    if (!state) return;
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 0);
    if (message == nullptr) return;
    Command *command = ko_addCommandToMessage(message, nullptr);
    if (command != nullptr) {
        command->tag = CMD_ERROR_STRING;
        KOCmdErrorString &e = command->info.error_string;
        e.context = 0;
        e.processId = kobind_getProcessId();
        ko_copyKOSTRING(&e.agentName, &handle->agentName);
        e.severity = severity;
        e.messageId = makeText(messageId);
        e.message = makeText(text);
        (void)sendToDaemon(message);
    }
    ko_destroyMessage(message, 1);
}

KO_EXPORT void kobind_requestPeerMonitor(KOBindHandle *handle, const KOBindPeerAddress *address,
                                         uint32_t peerProcessId, KOSTRING *agent, int32_t reserved) {
    (void)reserved;
    sendPeerRequest(handle, address, peerProcessId, agent);
    // Runs even when no request was sent, so the caller gives up agent in every case. It must
    // follow the send, which copies from agent.
    releaseAgent(agent);
}

KO_EXPORT void kobind_requestPeerMonitor2(KOBindHandle *handle, const KOBindPeerAddress *address,
                                          KOSTRING *agent, int32_t reserved) {
    (void)reserved;
    // This variant has no process id to pass on, so the request carries 0.
    sendPeerRequest(handle, address, 0, agent);
    releaseAgent(agent);
}

}  // extern "C"

// What both receivers do with a received message, and the link's notices.
#include "message_handling.h"

namespace kosock {

// Turns received bytes into handler calls: handleEncoded decodes a message, handleMessage
// dispatches it, and the message is then destroyed. Notices raised locally reach the same
// commandHandler through deliverNotice. The mutex returned here is held only while identity
// strings are copied or replaced, not while a handler runs.
std::mutex &identityMutex() {
    static std::mutex *mutex = new std::mutex;  // never destroyed: threads outlive statics
    return *mutex;
}

// Overwrites target without freeing what it held, so an owned string must go through releaseString
// first.
void copyString(KOSTRING &target, const KOSTRING &source) {
    if (source.length == 0 || source.data == nullptr) {
        target.length = 0;
        target.data = nullptr;
        return;
    }
    ko_copyKOSTRING(&target, &source);
}

void releaseString(KOSTRING &string) {
    ko_free(string.data);
    string.length = 0;
    string.data = nullptr;
}

void handleMessage(AgentLink &link, const Message &message) {
    if (message.type == KO_MESSAGE_ACKNOWLEDGEMENT) {
        if (link.ackHandler != nullptr) link.ackHandler(message.ticket);
        return;
    }
    for (const KOCommandNode *node = message.first; node != nullptr; node = node->next) {
        Command *command = node->command;
        if (command == nullptr) continue;
        if (command->tag == CMD_REGISTER_AGENT) {
            // One lock covers both replacements, so another holder cannot see the new extra beside
            // the old processUUID.
            std::lock_guard<std::mutex> lock(identityMutex());
            releaseString(link.extra);
            copyString(link.extra, command->info.register_agent.extra);
            releaseString(link.processUUID);
            copyString(link.processUUID, command->info.register_agent.processUUID);
        } else if (link.commandHandler != nullptr) {
            link.commandHandler(command);
        }
    }
}

Message *decodeMessage(const void *bytes, uint32_t available) {
    // The bounded decoder also refuses a message that claims more than arrived.
    return ko_readMessageFromBufferBounded(bytes, available);
}

bool handleEncoded(AgentLink &link, const void *bytes, uint32_t length) {
    Message *message = decodeMessage(bytes, length);
    if (message == nullptr) return false;
    handleMessage(link, *message);
    // Handlers were given pointers into this message, so it can go only after handleMessage
    // returns.
    ko_destroyMessage(message, 1);
    return true;
}

void deliverNotice(AgentLink &link, uint32_t tag) {
    if (link.commandHandler == nullptr) return;
    Command notice{};
    notice.tag = tag;
    {
        // The notice gets its own copy, so the handler can run after the lock is dropped.
        std::lock_guard<std::mutex> lock(identityMutex());
        copyString(notice.info.controller_available.agentName, link.agentName);
    }
    link.commandHandler(&notice);
    releaseString(notice.info.controller_available.agentName);
}

}  // namespace kosock

// What both receivers do with a received message, and the link's notices.
#pragma once

#include <cstdint>
#include <mutex>

#include "kosock.h"

namespace kosock {

// Guards the library's reads and replacements of an AgentLink's strings.
std::mutex &identityMutex();

// A copy of source owned by the caller; an empty source gives {0, NULL} so
// that no block is left that ko_destroyKOSTRING would not release.
void copyString(KOSTRING &target, const KOSTRING &source);
// Frees the string's bytes whatever its length and leaves it {0, NULL}.
void releaseString(KOSTRING &string);

// Acknowledgement: ticket to ackHandler. Control message: CMD_REGISTER_AGENT
// replaces processUUID and extra; every other command goes to commandHandler.
void handleMessage(AgentLink &link, const Message &message);

// Decodes one message from exactly the bytes present: NULL when it is
// malformed, or when a control message claims more bytes than are present.
Message *decodeMessage(const void *bytes, uint32_t available);

// Decodes length bytes (bounded), handles the message and destroys it.
// Returns false when the bytes do not decode.
bool handleEncoded(AgentLink &link, const void *bytes, uint32_t length);

// Gives commandHandler a CMD_CONTROLLER_AVAILABLE / _UNAVAILABLE with agentName.
void deliverNotice(AgentLink &link, uint32_t tag);

}  // namespace kosock

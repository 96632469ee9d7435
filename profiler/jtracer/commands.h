// commands.h: the agent's handler of controller commands, the data channel
// it opens and closes for them, the heap and collection requests that the
// commands and the Java natives share, and the optimized-heap reply.
#pragma once

#include <cstdint>

#include "kocommon.h"

namespace jtracer {

// Handles one command (the binding library's listener thread). Always 0.
int handleCommand(Command *command);

// ---- data channel (commands_channel.cpp)

// Attaches to the shared-memory channel of that name (kind 2) and makes it
// the agent's channel; an open channel of another name is closed first.
// False (nothing open) when the channel cannot be attached.
bool openShmChannel(const char *bufferName);
// Connects to address (an in_addr value, network order) and port (host
// order; kind 0) within a bounded time and makes it the channel.
bool openSocketChannel(uint32_t address, uint16_t port);
// Whether the open channel is a shared-memory one (read under the lock
// that openings and closings hold).
bool shmChannelOpen();
// Closes the channel when one is open (once, whichever thread asks first);
// returns once no write uses it any more.
void closeDataChannel();
// Writes one unit to the open channel (any thread, no lock); false when no
// channel is open or the write failed. Safe against a concurrent close.
bool channelWrite(uint32_t dataKind, const void *data, uint16_t length);
// The failure report of an opening: on standard error when standalone,
// else through the binding.
void reportChannelFailure();

// ---- heap and collection requests (commands_custom.cpp)

// Heap dump of level 0 (a mark, which makes the VM collect garbage) or 1
// (analysis), requested with the agent-request bit on the thread's record
// (a level-0 dump with the bit set is a sweep, without it a mark).
void requestHeapDump(void *env, int level, bool agentRequest = true);
// MARKHEAP and markHeap0: outside sampling, in object-tracking modes.
void markHeap();
// ANALYSEHEAP and analyzeHeap0.
void analyseHeap();
// The optimized-heap dump of OPTHEAP / FINAL_OPTHEAP and the natives:
// in optHeap mode only; sends the reply (with context) when not standalone.
void optimizedHeapDump(uint32_t context);

// ---- the optimized-heap reply (optheap_reply.cpp)

// The reply text for an optimized-heap error code.
const char *optHeapReplyText(uint32_t errorCode);
// Sends CMD_CUSTOM with the text for the current error code to the daemon.
void sendOptHeapReply(uint32_t context);

} // namespace jtracer

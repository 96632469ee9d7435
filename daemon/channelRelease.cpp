// What process-exit handling does with the data channel of an agent whose
// process has ended: the flusher drains what is left and ends, and the
// channel is removed with it.
#include <cstring>

#include "dataChannel.h"
#include "daemon.h"
#include "koshm.h"

#define KO_MODULE "dataChannel"

namespace {

// The flusher of a channel ends when it is asked to stop; the channel's
// name is in its control block.
void stopFlusher(RamboHandle *ring) {
    if (ring == nullptr || ring->controlBlock == nullptr) return;
    char name[RAMBO_NAME_MAX + 1];
    std::memcpy(name, ring->controlBlock->name, RAMBO_NAME_MAX);
    name[RAMBO_NAME_MAX] = '\0';
    // A handle of our own asks the drain to stop the way an agent does; the
    // channel's own handle stays with its flusher.
    RamboHandle *stopper = nullptr;
    ko_attachToShm(name, &stopper);
    ko_stopFlushingShm(&stopper);
}

}  // namespace

void releaseDataChannelOfEndedAgent(AgentEntry *agent, bool active) {
    if (agent == nullptr || agent->dataChannel == nullptr) return;
    auto *ring = static_cast<RamboHandle *>(agent->dataChannel);
    const bool counted = agent->dataChannelOpen != 0 && agent->monitoring != 0 && ko_getShmAttachCount(ring) > 1;
    // Nothing more can arrive: the flusher drains what is left and ends,
    // also when the agent never attached or its process id was reused.
    stopFlusher(ring);
    // The agent's attachment ended with its process and only the daemon's
    // own handle remains: destroying it then removes the channel.
    ko_setShmAttachCount(ring, 1);
    if (!counted) return;
    if (active)
        KO_LOG(KO_LOG_DEBUG, "Set data channel attach count to 1 for active agent %s", text(agent->agentName));
    else
        KO_LOG(KO_LOG_DEBUG, "Set data channel attach count to 1 for waiting agent %s", text(agent->agentName));
}

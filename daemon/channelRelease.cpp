// What process-exit handling does with the data channel of an agent whose
// process has ended: the flusher drains what is left and ends, and the
// channel is removed with it.
//
// This runs under the registry lock, and a channel's segment is writable
// by every local process, which may hold its spin locks: nothing here takes
// one. The stop request is a lock-free flag; the attach count is reset by
// the flusher itself once it has drained (flusher.cpp).
#include "dataChannel.h"
#include "daemon.h"
#include "flushJob.h"
#include "koshm.h"

#define KO_MODULE "dataChannel"

void releaseDataChannelOfEndedAgent(AgentEntry *agent, bool active) {
    if (agent == nullptr || agent->dataChannel == nullptr) return;
    auto *ring = static_cast<RamboHandle *>(agent->dataChannel);
    const bool counted = agent->dataChannelOpen != 0 && agent->monitoring != 0 && ko_getShmAttachCount(ring) > 1;
    // The agent's attachment ended with its process and only the daemon's
    // own handle remains: once drained, the channel goes with that handle.
    noteProducerEnded(ring);
    // Nothing more can arrive: the flusher drains what is left and ends,
    // also when the agent never attached or its process id was reused.
    ossRamboRequestStop(ring);
    if (!counted) return;
    if (active)
        KO_LOG(KO_LOG_DEBUG, "Set data channel attach count to 1 for active agent %s", text(agent->agentName));
    else
        KO_LOG(KO_LOG_DEBUG, "Set data channel attach count to 1 for waiting agent %s", text(agent->agentName));
}

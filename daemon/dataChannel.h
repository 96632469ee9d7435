/* Data channels seen from the rest of the daemon: naming and sizing, and
 * what process-exit handling must do for an agent that still has one.
 * (startMonitoring itself is declared in daemon.h.)
 */
#ifndef KO_DATA_CHANNEL_H
#define KO_DATA_CHANNEL_H

#include <cstdint>
#include <string>

#include "kotypes.h"

/* Size of a data channel for an agent: 1048576 bytes when its configuration
 * gives none (0), else the configured size but at least 131072; then passed
 * through ko_validateSystemShmMax. */
uint32_t dataChannelSizeFor(uint32_t configuredSize);

/* The next channel name, "kobuffer" followed by a counter that starts at 0
 * with the daemon and grows by one per name handed out. Caller holds the
 * registry lock. */
std::string nextDataChannelName();

/* Process-exit handling calls this for every agent (active == true for the
 * active list, false for the waiting list) of a process that has ended,
 * before the process is removed. When the agent still has its channel and
 * is monitored, an attach count above 1 is set to 1 (the agent will never
 * detach); in any case the channel's flusher is asked to drain what is
 * left and end, so it also ends when the agent never attached. Caller holds
 * the registry lock; returns without waiting for the flusher. */
void releaseDataChannelOfEndedAgent(AgentEntry *agent, bool active);

#endif /* KO_DATA_CHANNEL_H */

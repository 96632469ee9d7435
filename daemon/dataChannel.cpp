// Start of monitoring: the shared-memory data channel of an agent and the
// flusher that drains it to the client or to the agent's log file.
//
// This build creates no data channels yet: a request for an unknown agent
// gets "QMX001" as always, and every other request is answered with the
// shared-memory failure "QMX005"; the agent is told nothing and is not
// marked monitored.
#include "daemon.h"

#define KO_MODULE "dataChannel"

void startMonitoring(Command *command, ClientEntry *client, Connection * /*connection*/) {
    const KOCmdAgent &request = command->info.detach;  // context, processId, agentName lead both tags
    AgentEntry *agent = lookupAgent(request.processId, &request.agentName, 1);
    if (agent == nullptr) {
        sendErrorReport("QMX001", "No such agent", request.context, client);
        return;
    }
    KO_LOG(KO_LOG_SEVERE, "Shared memory allocation failure: %d", -1);
    sendErrorReport("QMX005", "Shared Memory allocation error", request.context, client);
}

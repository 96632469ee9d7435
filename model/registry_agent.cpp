// Registry: agent entries, their lookups and their moves between a
// process's active and waiting lists.
#include "model_internal.h"

using namespace kotypes;

namespace kotypes {

// Keeps every agent a process owns on one of two lists, active or waiting, and finds, moves and
// destroys agents there. An agent and its list node point at each other, and the node also names
// the list it is on, which is how moves and destruction learn where the agent is. Creation, moves
// and destruction change the process's two counts together with the lists. Destruction takes the
// node out first and then releases the record, which also drops the agent from its client's list.
void releaseAgentRecord(AgentEntry *agent) {
    // This must come before the frees below: the client's node still points at this agent.
    if (agent->client != nullptr) {
        removeAgentFromClient(agent->client, agent);
        agent->client = nullptr;
    }
    releaseText(agent->agentName);
    releaseText(agent->agentUUID);
    releaseText(agent->agentType);
    releaseText(agent->logFile);
    releaseOptionList(agent->options);
    ko_free(agent->connection);
    ko_free(agent);
}

} // namespace kotypes

namespace {

AgentList *listOf(ProcessEntry *process, int32_t active) {
    return active != 0 ? &process->activeAgents : &process->waitingAgents;
}

// Returns the first match in list order. A null name matches nothing, while an empty name matches
// an agent whose name was never set, since new records are zero-filled.
AgentEntry *findByName(const AgentList &list, const KOSTRING *name) {
    for (AgentListNode *node = list.first; node != nullptr; node = node->next) {
        if (node->entry != nullptr && textEquals(node->entry->agentName, name)) {
            return node->entry;
        }
    }
    return nullptr;
}

// Moves the agent's node from one of its process's lists to the tail of the
// other when it is in `from`.
void moveAgent(AgentEntry *agent, bool toActive) {
    if (agent == nullptr || agent->process == nullptr || agent->node == nullptr) {
        return;
    }
    ProcessEntry *process = agent->process;
    AgentList *from = toActive ? &process->waitingAgents : &process->activeAgents;
    AgentList *to = toActive ? &process->activeAgents : &process->waitingAgents;
    AgentListNode *node = agent->node;
    // An agent already on the target list stops here, so a repeated call neither reorders the list
    // nor changes the counts.
    if (node->list != from) {
        return;
    }
    // The same node is reused, so a move needs no memory and cannot fail, and agent->node stays
    // valid. Unlinking comes first because appending overwrites the node's links.
    listUnlink(*from, node);
    listAppend(*to, node);
    node->list = to;
    // The sum of the counts stays the same: 2 active and 1 waiting become 3 and 0 on activation.
    // The limit checked at creation therefore covers moves too.
    if (toActive) {
        process->activeAgentCount++;
        process->waitingAgentCount--;
    } else {
        process->activeAgentCount--;
        process->waitingAgentCount++;
    }
}

} // namespace

extern "C" {

KO_EXPORT AgentEntry *ko_agentCreate(ProcessEntry *process, int32_t active) {
    // The limit applies to both lists together: with 65,000 active and 535 waiting agents the sum
    // is 65,535 and creation is refused.
    if (process == nullptr ||
        static_cast<unsigned>(process->activeAgentCount) + process->waitingAgentCount >= kMaxListEntries) {
        return nullptr;
    }
    AgentEntry *agent = allocZeroed<AgentEntry>();
    AgentListNode *node = allocZeroed<AgentListNode>();
    Connection *connection = allocZeroed<Connection>();
    // Nothing is linked until all three blocks exist, so a failure leaves the process unchanged.
    if (agent == nullptr || node == nullptr || connection == nullptr) {
        ko_free(agent);
        ko_free(node);
        ko_free(connection);
        return nullptr;
    }
    connection->medium = KO_MEDIUM_AGENT_PIPE;
    // The record is zero-filled, so without this the handle would read as 0.
    connection->handle = -1;
    connection->owner = agent;
    agent->connection = connection;
    agent->process = process;
    agent->node = node;
    node->entry = agent;
    AgentList *list = listOf(process, active);
    node->list = list;
    listAppend(*list, node);
    if (active != 0) {
        process->activeAgentCount++;
    } else {
        process->waitingAgentCount++;
    }
    return agent;
}

KO_EXPORT AgentEntry *ko_agentFindByProcess(ProcessEntry *process, const KOSTRING *name, int32_t active) {
    if (process == nullptr) {
        return nullptr;
    }
    return findByName(*listOf(process, active), name);
}

KO_EXPORT AgentEntry *ko_agentFindByUUID(ProcessList *list, const KOSTRING *uuid, int32_t active) {
    if (list == nullptr || uuid == nullptr) {
        return nullptr;
    }
    for (ProcessListNode *p = list->first; p != nullptr; p = p->next) {
        if (p->entry == nullptr) {
            continue;
        }
        // Only one list of each process is searched; a waiting agent is not found when active is
        // nonzero.
        for (AgentListNode *a = listOf(p->entry, active)->first; a != nullptr; a = a->next) {
            if (a->entry != nullptr && textEquals(a->entry->agentUUID, uuid)) {
                return a->entry;
            }
        }
    }
    return nullptr;
}

KO_EXPORT void ko_agentMakeActive(AgentEntry *agent) {
    moveAgent(agent, true);
}

KO_EXPORT void ko_agentMakeInactive(AgentEntry *agent) {
    moveAgent(agent, false);
}

KO_EXPORT void ko_agentDestroy(AgentEntry *agent) {
    if (agent == nullptr) {
        return;
    }
    AgentListNode *node = agent->node;
    if (node != nullptr) {
        if (node->list != nullptr) {
            // Keep the process's counts equal to the lengths of its lists.
            ProcessEntry *process = agent->process;
            // The list is recognised by its address.
            if (process != nullptr && node->list == &process->activeAgents) {
                process->activeAgentCount--;
            } else if (process != nullptr && node->list == &process->waitingAgents) {
                process->waitingAgentCount--;
            }
            listUnlink(*node->list, node);
        }
        ko_free(node);
    }
    // Comes last because it frees the agent, whose node and process are read above.
    releaseAgentRecord(agent);
}

} // extern "C"

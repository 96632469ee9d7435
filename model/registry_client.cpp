// Registry: client entries and the attachment of agents to clients.
#include "model_internal.h"

using namespace kotypes;

namespace kotypes {

// Records which client an agent is attached to, in two places that must agree: the agent's client
// pointer and a node in the client's attached list. These nodes are separate from the one that
// holds the agent in its process's list, so attaching and detaching leave the process's lists and
// counts alone. Connecting first takes the agent out of another client's list, and destroying a
// client clears the pointers agents hold to it.
void removeAgentFromClient(ClientEntry *client, const AgentEntry *agent) {
    AgentListNode *node = client->attachedAgents.first;
    while (node != nullptr) {
        // Read before the node goes, as unlinking clears its links and the block is then freed.
        AgentListNode *next = node->next;
        if (node->entry == agent) {
            listUnlink(client->attachedAgents, node);
            ko_free(node);
        }
        node = next;
    }
}

} // namespace kotypes

namespace {

AgentListNode *findNode(ClientEntry *client, const AgentEntry *agent) {
    for (AgentListNode *node = client->attachedAgents.first; node != nullptr; node = node->next) {
        if (node->entry == agent) {
            return node;
        }
    }
    return nullptr;
}

// Clears both kinds of pointer to the client. The attached flag is reset only for a current
// client; an agent that merely had this one before keeps its present attachment.
void forgetClient(AgentList &list, const ClientEntry *client) {
    for (AgentListNode *node = list.first; node != nullptr; node = node->next) {
        AgentEntry *agent = node->entry;
        if (agent == nullptr) {
            continue;
        }
        if (agent->client == client) {
            agent->client = nullptr;
            agent->attached = 0;
        }
        if (agent->previousClient == client) {
            agent->previousClient = nullptr;
        }
    }
}

} // namespace

extern "C" {

KO_EXPORT ClientList *ko_clientListCreate(void) {
    return allocZeroed<ClientList>();
}

KO_EXPORT ClientEntry *ko_clientCreate(void) {
    return allocZeroed<ClientEntry>();
}

KO_EXPORT void ko_clientDestroy(ProcessList *processes, ClientEntry *client) {
    if (client == nullptr) {
        return;
    }
    // Each pass unlinks the head, so first moves on until the list is empty.
    while (client->attachedAgents.first != nullptr) {
        AgentListNode *node = client->attachedAgents.first;
        listUnlink(client->attachedAgents, node);
        AgentEntry *agent = node->entry;
        if (agent != nullptr && agent->client == client) {
            agent->client = nullptr;
            agent->attached = 0;
        }
        ko_free(node);
    }
    // The attached list cannot lead to agents that hold the client only as previousClient, so both
    // lists of every process are searched as well. This must happen before the client is freed.
    if (processes != nullptr) {
        for (ProcessListNode *p = processes->first; p != nullptr; p = p->next) {
            if (p->entry != nullptr) {
                forgetClient(p->entry->activeAgents, client);
                forgetClient(p->entry->waitingAgents, client);
            }
        }
    }
    ko_free(client);
}

KO_EXPORT AgentListNode *ko_connectAgentToClient(AgentEntry *agent, ClientEntry *client) {
    if (agent == nullptr || client == nullptr) {
        return nullptr;
    }
    // An agent is in at most one client's list, once: a node left behind
    // would point at freed memory after the agent is destroyed.
    if (agent->client != nullptr && agent->client != client) {
        removeAgentFromClient(agent->client, agent);
    }
    AgentListNode *node = findNode(client, agent);
    // Connecting again to the same client reuses the existing node, so the agent is not listed
    // twice.
    if (node == nullptr) {
        node = allocZeroed<AgentListNode>();
        if (node == nullptr) {
            return nullptr;
        }
        node->entry = agent;
        node->list = &client->attachedAgents;
        listAppend(client->attachedAgents, node);
    }
    agent->client = client;
    agent->previousClient = nullptr;
    agent->attached = 1;
    return node;
}

KO_EXPORT void ko_disconnectAgentFromClient(AgentEntry *agent, ClientEntry *client) {
    if (agent == nullptr) {
        return;
    }
    // The agent may be attached to a client other than the one passed in; it is then taken out of
    // that list too, since its client pointer is cleared below.
    if (agent->client != nullptr && agent->client != client) {
        removeAgentFromClient(agent->client, agent);
    }
    if (client != nullptr) {
        AgentListNode *node = findNode(client, agent);
        if (node != nullptr) {
            listUnlink(client->attachedAgents, node);
            ko_free(node);
        }
    }
    // Stores the client passed in, not the one the agent was attached to, so a null client leaves
    // no previous client.
    agent->previousClient = client;
    agent->client = nullptr;
    agent->attached = 0;
}

} // extern "C"

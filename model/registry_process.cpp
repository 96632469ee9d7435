// Registry: the process list and its process entries.
#include "model_internal.h"

using namespace kotypes;

extern "C" {

KO_EXPORT ProcessList *ko_processListCreate(void) {
    return allocZeroed<ProcessList>();
}

// Frees the entries along with the list, so pointers obtained from ko_processCreate or
// ko_processFind are dangling afterwards.
KO_EXPORT void ko_processListDestroy(ProcessList *list) {
    if (list == nullptr) {
        return;
    }
    // Each pass removes the current head, so the loop rereads first instead of following next out
    // of a freed node.
    while (list->first != nullptr) {
        ProcessListNode *node = list->first;
        if (node->entry != nullptr && node->entry->node == node) {
            ko_processDestroy(node->entry); // unlinks and frees the node
        } else {
            // A node whose entry does not lead back to it is still unlinked
            // so that the walk ends.
            listUnlink(*list, node);
            ko_free(node);
        }
    }
    ko_free(list);
}

KO_EXPORT ProcessEntry *ko_processCreate(ProcessList *list) {
    if (list == nullptr || list->processCount >= kMaxListEntries) {
        return nullptr;
    }
    ProcessEntry *process = allocZeroed<ProcessEntry>();
    ProcessListNode *node = allocZeroed<ProcessListNode>();
    // One allocation may have succeeded alone, so both are given back. Nothing is linked yet, and
    // the list and its count stay unchanged.
    if (process == nullptr || node == nullptr) {
        ko_free(process);
        ko_free(node);
        return nullptr;
    }
    ko_generateUUID(&process->processUUID);
    // 0 is a valid descriptor number, so zeroed memory would not mean "no socket".
    process->consoleSocket = -1;
    process->node = node;
    node->entry = process;
    node->list = list;
    listAppend(*list, node);
    list->processCount++;
    return process;
}

// Linear search in list order; with duplicate ids the first match wins. ko_processCreate sets no
// processId, so the caller must fill it in before a lookup can find the entry.
KO_EXPORT ProcessEntry *ko_processFind(ProcessList *list, uint32_t processId) {
    if (list == nullptr) {
        return nullptr;
    }
    for (ProcessListNode *node = list->first; node != nullptr; node = node->next) {
        if (node->entry != nullptr && node->entry->processId == processId) {
            return node->entry;
        }
    }
    return nullptr;
}

KO_EXPORT void ko_processDestroy(ProcessEntry *process) {
    if (process == nullptr) {
        return;
    }
    ProcessListNode *node = process->node;
    if (node != nullptr) {
        if (node->list != nullptr) {
            listUnlink(*node->list, node);
            node->list->processCount--;
        }
        ko_free(node);
    }
    releaseText(process->executable);
    releaseText(process->processUUID);
    // Must precede freeing the process: both list heads lie inside it, and the agents' back
    // pointers are used to update its counters.
    ko_deleteAgentList(&process->activeAgents);
    ko_deleteAgentList(&process->waitingAgents);
    ko_free(process);
}

// Empties the list but does not free the AgentList itself, which may be embedded in a
// ProcessEntry.
KO_EXPORT void ko_deleteAgentList(AgentList *list) {
    if (list == nullptr) {
        return;
    }
    while (list->first != nullptr) {
        AgentListNode *node = list->first;
        listUnlink(*list, node);
        AgentEntry *agent = node->entry;
        if (agent != nullptr) {
            ProcessEntry *process = agent->process;
            // The list's address tells which counter to lower: two active agents take
            // activeAgentCount from 2 to 0. The check for a positive count stops it going below
            // zero.
            if (process != nullptr && list == &process->activeAgents && process->activeAgentCount > 0) {
                process->activeAgentCount--;
            } else if (process != nullptr && list == &process->waitingAgents &&
                       process->waitingAgentCount > 0) {
                process->waitingAgentCount--;
            }
            releaseAgentRecord(agent);
        }
        ko_free(node);
    }
}

} // extern "C"

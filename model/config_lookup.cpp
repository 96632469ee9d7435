// Configuration model: lookups by name (exact, case-sensitive, first match).
#include <cstring>

#include "model_internal.h"

using namespace kotypes;

extern "C" {

// Answers name lookups on the configuration model by walking its linked lists from the first node
// and comparing texts with textEquals. The searches skip nodes whose record pointer is null and
// return a pointer to the stored record, not a copy, so a result is usable only until that record
// is released. Applications and agents are searched inside one Configuration, and two wrappers
// pick the root's active one; users and groups are searched on the root itself.
KO_EXPORT Application *ko_findApplication(Configuration *configuration, const KOSTRING *executable) {
    if (configuration == nullptr || configuration->applications == nullptr) {
        return nullptr;
    }
    for (ApplicationListNode *node = configuration->applications->first; node != nullptr; node = node->next) {
        if (node->application != nullptr && textEquals(node->application->executable, executable)) {
            return node->application;
        }
    }
    return nullptr;
}

KO_EXPORT Application *ko_applicationFind(AgentControllerConfiguration *root, const KOSTRING *executable) {
    if (root == nullptr) {
        return nullptr;
    }
    // No check of activeConfiguration is needed here: ko_findApplication turns a null
    // configuration into a null result.
    return ko_findApplication(root->activeConfiguration, executable);
}

KO_EXPORT AgentEntry *ko_findAgent(Configuration *configuration, const KOSTRING *name) {
    if (configuration == nullptr || configuration->agents == nullptr) {
        return nullptr;
    }
    for (AgentListNode *node = configuration->agents->first; node != nullptr; node = node->next) {
        if (node->entry != nullptr && textEquals(node->entry->agentName, name)) {
            return node->entry;
        }
    }
    return nullptr;
}

KO_EXPORT AgentEntry *ko_getActiveAgentConfiguration(AgentControllerConfiguration *root, const KOSTRING *name) {
    if (root == nullptr || name == nullptr || name->data == nullptr) {
        return nullptr;
    }
    return ko_findAgent(root->activeConfiguration, name);
}

// Counts by walking the nodes, so it also serves lists that have no stored counter, such as a
// service's options.
KO_EXPORT uint32_t ko_getOptionCount(const OptionList *list) {
    uint32_t count = 0;
    if (list != nullptr) {
        for (const OptionListNode *node = list->first; node != nullptr; node = node->next) {
            count++;
        }
    }
    return count;
}

KO_EXPORT User *ko_getUser(AgentControllerConfiguration *root, const char *name) {
    if (root == nullptr || name == nullptr) {
        return nullptr;
    }
    // Wraps the caller's characters in a stack KOSTRING without copying, so that textEquals can be
    // used. The const_cast only satisfies the field type; the view must not outlive this call or
    // be released.
    KOSTRING wanted{static_cast<uint32_t>(std::strlen(name)), const_cast<char *>(name)};
    for (UserListNode *node = root->users.first; node != nullptr; node = node->next) {
        if (node->user != nullptr && textEquals(node->user->name, &wanted)) {
            return node->user;
        }
    }
    return nullptr;
}

KO_EXPORT Group *ko_getGroup(AgentControllerConfiguration *root, const KOSTRING *name) {
    if (root == nullptr) {
        return nullptr;
    }
    for (GroupListNode *node = root->groups.first; node != nullptr; node = node->next) {
        if (node->group != nullptr && textEquals(node->group->name, name)) {
            return node->group;
        }
    }
    return nullptr;
}

KO_EXPORT int32_t ko_isMemberOfGroup(const Group *group, const KOSTRING *name) {
    if (group == nullptr) {
        return 0;
    }
    // Compares names, not User pointers, so a different User record with the same name also counts
    // as a member.
    for (const UserListNode *node = group->members.first; node != nullptr; node = node->next) {
        if (node->user != nullptr && textEquals(node->user->name, name)) {
            return 1;
        }
    }
    return 0;
}

} // extern "C"

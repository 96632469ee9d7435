// Configuration model: releasing everything a root record holds.
#include "model_internal.h"

using namespace kotypes;

namespace {

// Tears down the configuration model from the root. Lists of records are drained the same way:
// take the first node, unlink it, release its record, free the node, and repeat until first is
// null. Groups go before users because group members are nodes that point at user records.
// Pointers held by the root are cleared once their target is gone, so the root, which is left
// allocated, ends up empty rather than pointing at freed memory.
void releaseStringList(KOStringList &list) {
    if (list.data != nullptr) {
        for (uint32_t i = 0; i < list.count; i++) {
            // Each element is itself a pointer to a text, so the elements are released before the
            // array that holds them.
            releaseTextPointer(list.data[i]);
        }
        ko_free(list.data);
    }
    // Count and data are reset together, so a second call finds an empty list and frees nothing.
    list.count = 0;
    list.data = nullptr;
}

// Takes the pointer by reference so that the owner's field becomes null along with the release.
void releaseSecurity(SecurityConfiguration *&security) {
    if (security == nullptr) {
        return;
    }
    releaseText(security->provider);
    releaseText(security->keystoreManager);
    releaseStringList(security->cipherSuites);
    releaseStringList(security->protocols);
    releaseText(security->keystore);
    // Clear the secret before its block goes back to the heap.
    if (security->keystorePassword.data != nullptr) {
        // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
        // stores to memory about to be freed. The loop relies on length, so it has to run before
        // releaseText gives the text up.
        volatile char *bytes = security->keystorePassword.data;
        for (uint32_t i = 0; i < security->keystorePassword.length; i++) {
            bytes[i] = 0;
        }
    }
    releaseText(security->keystorePassword);
    releaseText(security->serverAlias);
    ko_free(security);
    security = nullptr;
}

// Frees the configuration together with its contents. The caller must already have unlinked the
// node that pointed at it, as the root release does.
void releaseConfiguration(Configuration *configuration) {
    releaseText(configuration->name);
    releaseVariableList(configuration->variables);
    if (configuration->applications != nullptr) {
        // Unlinking moves first on to the next node, which is what ends the loop; the node itself
        // is freed last because its application pointer is still needed.
        while (configuration->applications->first != nullptr) {
            ApplicationListNode *node = configuration->applications->first;
            listUnlink(*configuration->applications, node);
            // This frees the application and what it holds but does not touch the list, hence the
            // explicit unlink above.
            ko_removeApplication(node->application);
            ko_free(node);
        }
        ko_free(configuration->applications);
    }
    if (configuration->agents != nullptr) {
        while (configuration->agents->first != nullptr) {
            AgentListNode *node = configuration->agents->first;
            listUnlink(*configuration->agents, node);
            if (node->entry != nullptr) {
                releaseAgentRecord(node->entry);
            }
            ko_free(node);
        }
        ko_free(configuration->agents);
    }
    if (configuration->services != nullptr) {
        while (configuration->services->first != nullptr) {
            ServiceListNode *node = configuration->services->first;
            listUnlink(*configuration->services, node);
            if (Service *service = node->service; service != nullptr) {
                releaseText(service->name);
                releaseText(service->path);
                if (service->options != nullptr) {
                    // A service holds its option head by pointer, so the head is freed separately
                    // after its contents. The root's globalOptions head is embedded and gets no
                    // such free.
                    releaseOptionList(*service->options);
                    ko_free(service->options);
                }
                ko_free(service);
            }
            ko_free(node);
        }
        ko_free(configuration->services);
    }
    ko_free(configuration);
}

} // namespace

extern "C" {

KO_EXPORT void ko_releaseAgentControllerConfiguration(AgentControllerConfiguration *root) {
    if (root == nullptr) {
        return;
    }
    while (root->groups.first != nullptr) {
        GroupListNode *node = root->groups.first;
        listUnlink(root->groups, node);
        // A node may carry no record; the node itself is still freed below.
        if (Group *group = node->group; group != nullptr) {
            releaseText(group->name);
            while (group->members.first != nullptr) {
                UserListNode *member = group->members.first;
                listUnlink(group->members, member);
                ko_free(member); // the users themselves are released below
            }
            ko_free(group);
        }
        ko_free(node);
    }
    while (root->users.first != nullptr) {
        UserListNode *node = root->users.first;
        listUnlink(root->users, node);
        if (User *user = node->user; user != nullptr) {
            releaseText(user->name);
            releaseText(user->modulePath);
            ko_free(user);
        }
        ko_free(node);
    }
    ko_destroyNetworkList(root->hosts);
    // The list was passed by value, so the root's own pointer has to be cleared here.
    root->hosts = nullptr;
    releaseText(root->nodeUUID);
    releaseTextPointer(root->version);
    releaseSecurity(root->security);
    releaseText(root->jvm);
    if (root->configurations != nullptr) {
        while (root->configurations->first != nullptr) {
            ConfigurationListNode *node = root->configurations->first;
            listUnlink(*root->configurations, node);
            if (node->configuration != nullptr) {
                releaseConfiguration(node->configuration);
            }
            ko_free(node);
        }
        ko_free(root->configurations);
        root->configurations = nullptr;
    }
    // Only cleared, never freed through this pointer: the records were released through the
    // configurations list above. Lookups such as ko_applicationFind then see null and return null.
    root->activeConfiguration = nullptr;
    releaseTextPointer(root->loggingDirectory);
    releaseOptionList(root->globalOptions);
    // Reset with the list so that the counter matches the now empty options.
    root->globalOptionCount = 0;
    releaseTextPointer(root->pluginPath);
    releaseTextPointer(root->processPolling);
}

} // extern "C"

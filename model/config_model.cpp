// Configuration model: constructors and list appenders of the records
// under the AgentControllerConfiguration root.
#include "model_internal.h"

using namespace kotypes;

namespace {

// Allocates a record and appends it to head through a new node; frees both
// and returns null when memory runs out.
template <class Record, class Node, class Head>
Record *appendNew(Head &head) {
    // The record starts zeroed, so its pointers are null and its counts 0 before the caller fills
    // it in.
    Record *record = allocZeroed<Record>();
    if (record == nullptr) {
        return nullptr;
    }
    // Linking comes last: if it fails, no list refers to the record yet and freeing it is enough.
    if (appendRecord<Node>(head, record) == nullptr) {
        ko_free(record);
        return nullptr;
    }
    return record;
}

// Lazily provides a list head that a record holds by pointer (records built
// elsewhere may leave it null).
template <class Head>
Head *ensureList(Head *&head) {
    // The parameter is a reference to the record's own pointer, so a new head is stored in the
    // record and later calls reuse it. If the allocation fails the pointer stays null, and the
    // next call tries again.
    if (head == nullptr) {
        head = allocZeroed<Head>();
    }
    return head;
}

} // namespace

extern "C" {

KO_EXPORT ConfigurationList *ko_createConfigurationList(void) {
    return allocZeroed<ConfigurationList>();
}

// Find or create: two calls with the same name return the same record, and only the first one
// allocates. Use it where a missing configuration should come into being, since a mere lookup of
// an unknown name adds an entry to the list.
KO_EXPORT Configuration *ko_getConfigurationByName(ConfigurationList *list, const KOSTRING *name) {
    if (list == nullptr || name == nullptr) {
        return nullptr;
    }
    for (ConfigurationListNode *node = list->first; node != nullptr; node = node->next) {
        if (node->configuration != nullptr && textEquals(node->configuration->name, name)) {
            return node->configuration;
        }
    }
    Configuration *configuration = allocZeroed<Configuration>();
    if (configuration == nullptr) {
        return nullptr;
    }
    // The four heads are allocated without separate checks; one combined test below decides
    // whether the record is complete.
    configuration->variables = allocZeroed<VariableList>();
    configuration->applications = allocZeroed<ApplicationList>();
    configuration->agents = allocZeroed<AgentList>();
    configuration->services = allocZeroed<ServiceList>();
    // The && chain stops at the first missing head, so the name is copied only once all four lists
    // exist.
    bool complete = configuration->variables != nullptr && configuration->applications != nullptr &&
                    configuration->agents != nullptr && configuration->services != nullptr &&
                    copyText(configuration->name, *name);
    // Appending is tried last and only for a complete record, so a search of the list never meets
    // a half-built configuration.
    if (!complete || appendRecord<ConfigurationListNode>(*list, configuration) == nullptr) {
        // The heads are still empty at this point, so freeing them directly leaks no nodes. The
        // name is either a finished copy or still zeroed from the allocation.
        ko_free(configuration->variables);
        ko_free(configuration->applications);
        ko_free(configuration->agents);
        ko_free(configuration->services);
        releaseText(configuration->name);
        ko_free(configuration);
        return nullptr;
    }
    return configuration;
}

KO_EXPORT void ko_removeConfigurationByName(ConfigurationList *list, const KOSTRING *name) {
    if (list == nullptr) {
        return;
    }
    for (ConfigurationListNode *node = list->first; node != nullptr; node = node->next) {
        if (node->configuration != nullptr && textEquals(node->configuration->name, name)) {
            // The node must leave the list before it is freed, or its neighbours would keep
            // pointing at it. The return straight after also keeps the loop from reading
            // node->next out of freed memory.
            listUnlink(*list, node);
            ko_free(node);
            return;
        }
    }
}

KO_EXPORT void ko_removeConfiguration(Configuration *configuration) {
    (void)configuration;
}

KO_EXPORT Variable *ko_addConfigurationVariable(Configuration *configuration) {
    // The null test has to come first, because ensureList takes a reference to a field inside the
    // configuration.
    if (configuration == nullptr || ensureList(configuration->variables) == nullptr) {
        return nullptr;
    }
    return appendNew<Variable, VariableListNode>(*configuration->variables);
}

// Built by hand rather than through appendNew because an application owns two list heads of its
// own, which must exist before the record is linked, and because the list keeps a count.
KO_EXPORT Application *ko_addApplication(Configuration *configuration) {
    if (configuration == nullptr || ensureList(configuration->applications) == nullptr) {
        return nullptr;
    }
    Application *application = allocZeroed<Application>();
    if (application == nullptr) {
        return nullptr;
    }
    application->variables = allocZeroed<VariableList>();
    application->parameters = allocZeroed<ParameterList>();
    // The || order means the append runs only when both heads exist. On failure the application is
    // in no list, so its two empty heads and the record are all there is to undo.
    if (application->variables == nullptr || application->parameters == nullptr ||
        appendRecord<ApplicationListNode>(*configuration->applications, application) == nullptr) {
        ko_free(application->variables);
        ko_free(application->parameters);
        ko_free(application);
        return nullptr;
    }
    // Raised only after the append has succeeded, so a failed call leaves the count as it was.
    configuration->applications->count++;
    return application;
}

KO_EXPORT Variable *ko_addApplicationVariable(Application *application) {
    if (application == nullptr || ensureList(application->variables) == nullptr) {
        return nullptr;
    }
    return appendNew<Variable, VariableListNode>(*application->variables);
}

KO_EXPORT Parameter *ko_addApplicationParameter(Application *application) {
    if (application == nullptr || ensureList(application->parameters) == nullptr) {
        return nullptr;
    }
    return appendNew<Parameter, ParameterListNode>(*application->parameters);
}

// Unlike the other records here, a configured agent also gets back links: the node knows its list
// head and the agent knows its node. The node is therefore needed after the append, which is why
// appendNew, which returns only the record, is not used.
KO_EXPORT AgentEntry *ko_addAgent(Configuration *configuration) {
    if (configuration == nullptr || ensureList(configuration->agents) == nullptr) {
        return nullptr;
    }
    AgentEntry *agent = allocZeroed<AgentEntry>();
    if (agent == nullptr) {
        return nullptr;
    }
    AgentListNode *node = appendRecord<AgentListNode>(*configuration->agents, agent);
    if (node == nullptr) {
        ko_free(agent);
        return nullptr;
    }
    // This stores the address of the configuration's list head, so that head must stay where it is
    // for as long as the node exists.
    node->list = configuration->agents;
    agent->node = node;
    return agent;
}

KO_EXPORT Service *ko_addService(Configuration *configuration) {
    if (configuration == nullptr || ensureList(configuration->services) == nullptr) {
        return nullptr;
    }
    Service *service = allocZeroed<Service>();
    if (service == nullptr) {
        return nullptr;
    }
    service->options = allocZeroed<OptionList>();
    // The option list is created before linking, so a service found in the list already has
    // somewhere to put its options.
    if (service->options == nullptr ||
        appendRecord<ServiceListNode>(*configuration->services, service) == nullptr) {
        ko_free(service->options);
        ko_free(service);
        return nullptr;
    }
    return service;
}

KO_EXPORT Option *ko_addAgentOption(AgentEntry *agent) {
    if (agent == nullptr) {
        return nullptr;
    }
    // The options head is embedded in the agent, so unlike a service's list it needs no
    // ensureList.
    Option *option = appendNew<Option, OptionListNode>(agent->options);
    // Counting only on success keeps optionCount in step with the nodes added here; with two
    // options stored, a failed third call leaves it at 2.
    if (option != nullptr) {
        agent->optionCount++;
    }
    return option;
}

KO_EXPORT Option *ko_addServiceOption(Service *service) {
    if (service == nullptr || ensureList(service->options) == nullptr) {
        return nullptr;
    }
    // A service keeps no option counter; ko_getOptionCount gets the number by walking this list.
    return appendNew<Option, OptionListNode>(*service->options);
}

KO_EXPORT Option *ko_addGlobalOption(AgentControllerConfiguration *root) {
    if (root == nullptr) {
        return nullptr;
    }
    Option *option = appendNew<Option, OptionListNode>(root->globalOptions);
    // Same rule as in ko_addAgentOption: the counter moves only when an option was really linked.
    if (option != nullptr) {
        root->globalOptionCount++;
    }
    return option;
}

KO_EXPORT User *ko_addUser(AgentControllerConfiguration *root) {
    if (root == nullptr) {
        return nullptr;
    }
    // The user belongs to the root's list. Groups refer to it through nodes of their own, so it
    // has to outlive its memberships.
    return appendNew<User, UserListNode>(root->users);
}

KO_EXPORT Group *ko_groupCreate(AgentControllerConfiguration *root) {
    if (root == nullptr) {
        return nullptr;
    }
    return appendNew<Group, GroupListNode>(root->groups);
}

// Each membership is a separate node, so one user can belong to several groups at once. Duplicates
// are not filtered: adding the same user twice links two nodes, and ko_isMemberOfGroup still
// answers 1.
KO_EXPORT void ko_addMemberToGroup(Group *group, User *user) {
    if (group == nullptr || user == nullptr) {
        return;
    }
    (void)appendRecord<UserListNode>(group->members, user);
}

} // extern "C"

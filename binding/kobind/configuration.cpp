// The agent's configuration from CMD_AGENT_CONFIGURATION: kept as a list of
// type/name/value entries, and the node UUID it names.
#include <cstring>

#include "binding_state.h"

namespace ko::bind {

namespace {

KOSTRING copyOf(const KOSTRING &source) { return makeString(source.data, source.data ? source.length : 0); }

void freeList(KOBindConfigEntry *entry) {
    while (entry != nullptr) {
        KOBindConfigEntry *next = entry->next;
        ko_destroyKOSTRING(&entry->type);
        ko_destroyKOSTRING(&entry->name);
        ko_destroyKOSTRING(&entry->value);
        delete entry;
        entry = next;
    }
}

}  // namespace

void storeConfiguration(State &state, const KOCmdAgentConfiguration &configuration) {
    KOBindConfigEntry *head = nullptr;
    KOBindConfigEntry **tail = &head;
    for (uint32_t i = 0; configuration.entries.data != nullptr && i < configuration.entries.count; ++i) {
        const KOEntry *entry = configuration.entries.data[i];
        if (entry == nullptr) continue;
        auto *node = new KOBindConfigEntry{copyOf(entry->type), copyOf(entry->name), copyOf(entry->value), nullptr};
        *tail = node;
        tail = &node->next;
    }
    const KOSTRING &node = configuration.nodeUUID;
    std::string nodeId(node.data != nullptr ? node.data : "", node.data != nullptr ? node.length : 0);
    // Embedded NULs would make the text lie about its length: cut there.
    nodeId.resize(std::strlen(nodeId.c_str()));

    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.deregistered) {
        freeList(head);
        return;
    }
    // Older lists and node ids stay allocated: agent threads may still hold
    // pointers into them.
    if (head != nullptr) state.configurations.push_back(head);
    state.configuration.store(head);
    if (nodeId != state.nodeId.load()) {
        state.nodeIds.push_back(std::make_unique<std::string>(nodeId));
        state.nodeId.store(state.nodeIds.back()->c_str());
    }
}

void releaseConfigurations(State &state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.configuration.store(nullptr);
    for (KOBindConfigEntry *list : state.configurations) freeList(list);
    state.configurations.clear();
}

}  // namespace ko::bind

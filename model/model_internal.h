// Private helpers of kotypes: zeroed allocation, counted-text handling and
// the doubly linked list operations shared by every list of the model.
#ifndef KOTYPES_MODEL_INTERNAL_H
#define KOTYPES_MODEL_INTERNAL_H

#include <cstring>
#include <type_traits>

#include "kotypes.h"

namespace kotypes {

// The registry's counts are 16-bit: a process list holds at most this many
// processes and a process at most this many agents (both lists together),
// so no count can wrap.
inline constexpr unsigned kMaxListEntries = 0xFFFF;

// A zero-filled record from kocommon's heap, or null when memory runs out.
template <class T>
[[nodiscard]] T *allocZeroed() {
    static_assert(std::is_trivially_copyable_v<T>, "model records are plain C records");
    void *block = ko_malloc(sizeof(T));
    if (block != nullptr) {
        std::memset(block, 0, sizeof(T));
    }
    return static_cast<T *>(block);
}

// Exact, case-sensitive comparison of a stored text with a looked-up one.
// A null looked-up text matches nothing.
[[nodiscard]] inline bool textEquals(const KOSTRING &stored, const KOSTRING *wanted) {
    if (wanted == nullptr || stored.length != wanted->length) {
        return false;
    }
    if (stored.length == 0) {
        return true;
    }
    if (stored.data == nullptr || wanted->data == nullptr) {
        return false;
    }
    return std::memcmp(stored.data, wanted->data, stored.length) == 0;
}

// Frees the bytes of a text whatever its length (an empty text made from
// "" still owns a one-byte block) and leaves it empty.
inline void releaseText(KOSTRING &text) {
    if (text.data != nullptr) {
        ko_free(text.data);
    }
    text.length = 0;
    text.data = nullptr;
}

// Frees a separately allocated text record and its bytes.
inline void releaseTextPointer(KOSTRING *&text) {
    if (text != nullptr) {
        releaseText(*text);
        ko_free(text);
        text = nullptr;
    }
}

// Copies source into target (target's old bytes are not released). An
// absent source gives an empty target. False when memory runs out, in which
// case target is left empty.
[[nodiscard]] inline bool copyText(KOSTRING &target, const KOSTRING &source) {
    target.length = 0;
    target.data = nullptr;
    if (source.data == nullptr) {
        return true;
    }
    char *bytes = static_cast<char *>(ko_malloc(static_cast<size_t>(source.length) + 1));
    if (bytes == nullptr) {
        return false;
    }
    if (source.length != 0) {
        std::memcpy(bytes, source.data, source.length);
    }
    bytes[source.length] = '\0';
    target.length = source.length;
    target.data = bytes;
    return true;
}

// A new separately allocated copy of a text record; null for null or when
// memory runs out. Ok is false only when memory ran out.
[[nodiscard]] inline KOSTRING *copyTextPointer(const KOSTRING *source, bool &ok) {
    ok = true;
    if (source == nullptr) {
        return nullptr;
    }
    KOSTRING *copy = allocZeroed<KOSTRING>();
    if (copy == nullptr || !copyText(*copy, *source)) {
        ko_free(copy);
        ok = false;
        return nullptr;
    }
    return copy;
}

// Appends node at the tail of head.
template <class Head, class Node>
inline void listAppend(Head &head, Node *node) {
    node->next = nullptr;
    node->previous = head.last;
    if (head.last != nullptr) {
        head.last->next = node;
    } else {
        head.first = node;
    }
    head.last = node;
}

// Unlinks node from head; the node is not freed.
template <class Head, class Node>
inline void listUnlink(Head &head, Node *node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        head.first = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        head.last = node->previous;
    }
    node->next = nullptr;
    node->previous = nullptr;
}

// Appends a new node holding record (in the node's first member) to head.
// Returns the node, or null when memory runs out.
template <class Node, class Head, class Record>
[[nodiscard]] inline Node *appendRecord(Head &head, Record *record) {
    Node *node = allocZeroed<Node>();
    if (node == nullptr) {
        return nullptr;
    }
    static_assert(offsetof(Node, next) == sizeof(void *), "record pointer comes first");
    *reinterpret_cast<Record **>(node) = record;
    listAppend(head, node);
    return node;
}

// Option records: free an option list's records and nodes, leaving it empty.
void releaseOptionList(OptionList &list);

// Free a list held by pointer with its records, nodes and texts; the
// pointer becomes null.
void releaseVariableList(VariableList *&list);
void releaseParameterList(ParameterList *&list);

// Frees an agent record (registry or configuration role) with its texts,
// options and connection record, after taking it out of an attached
// client's list. Its node is neither unlinked nor freed.
void releaseAgentRecord(AgentEntry *agent);

// Removes and frees every node of client's attached list that names agent.
void removeAgentFromClient(ClientEntry *client, const AgentEntry *agent);

} // namespace kotypes

#endif // KOTYPES_MODEL_INTERNAL_H

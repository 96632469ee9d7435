// The in-memory message model: creation, the command list, and release.
#include <cstring>

#include "heap.h"
#include "kocommon.h"
#include "message_layout.h"

namespace ko::message {

namespace {

// Clearing both fields after the release lets the same string pass through here again without a
// double free. A null data pointer counts as already empty.
void freeString(KOSTRING &string) {
    if (string.data != nullptr) ko::release(string.data);
    string.data = nullptr;
    string.length = 0;
}

// Entries go before the array that points to them. Null slots are normal: when decodeList fails
// partway, it leaves the full count with the unread slots still null.
void freeEntries(KOEntryList &list) {
    if (list.data != nullptr) {
        for (uint32_t i = 0; i < list.count; ++i) {
            KOEntry *entry = list.data[i];
            if (entry == nullptr) continue;
            freeString(entry->type);
            freeString(entry->name);
            freeString(entry->value);
            ko::release(entry);
        }
        ko::release(list.data);
    }
    list.data = nullptr;
    list.count = 0;
}

}  // namespace

// Releases everything a command's members hold (not the command itself).
void releaseMembers(Command *command) {
    const TagLayout *layout = layoutOf(command->tag);
    // Without a layout there is no way to tell which members own memory, so nothing is freed.
    // decodeMembers likewise fills nothing for such a tag.
    if (layout == nullptr) return;
    for (std::size_t m = 0; m < layout->memberCount; ++m) {
        const Member &member = layout->members[m];
        // Numbers are stored inside the command itself and own no heap memory.
        if (member.kind == Kind::Number) continue;
        if (member.kind == Kind::String) {
            freeString(memberAt<KOSTRING>(command, member.offset));
            continue;
        }
        switch (member.kind) {
        case Kind::Number:
        case Kind::String:
            break;
        case Kind::StringList: {
            auto &list = memberAt<KOStringList>(command, member.offset);
            if (list.data != nullptr) {
                for (uint32_t i = 0; i < list.count; ++i) {
                    if (list.data[i] == nullptr) continue;
                    freeString(*list.data[i]);
                    ko::release(list.data[i]);
                }
                ko::release(list.data);
            }
            list.data = nullptr;
            list.count = 0;
            break;
        }
        case Kind::NumberList: {
            auto &list = memberAt<KONumberList>(command, member.offset);
            if (list.data != nullptr) {
                for (uint32_t i = 0; i < list.count; ++i) ko::release(list.data[i]);
                ko::release(list.data);
            }
            list.data = nullptr;
            list.count = 0;
            break;
        }
        case Kind::EntriesNameTypeValue:
        case Kind::EntriesTypeNameValue:
            freeEntries(memberAt<KOEntryList>(command, member.offset));
            break;
        }
    }
}

// The message, its empty-key terminator and its first list node share one allocation.
// ko_destroyMessage frees that allocation through the Message pointer, so the message must stay at
// the start of MessageBlock.
Message *newMessage(uint32_t type, uint32_t ticket) {
    auto *block = static_cast<MessageBlock *>(ko::allocate(sizeof(MessageBlock)));
    if (block == nullptr) return nullptr;
    Message *message = &block->message;
    std::memset(message, 0, sizeof(*message));
    message->type = type;
    message->ticket = ticket;
    // decode rejects a control message shorter than 28 bytes, and the encoder writes this field as
    // it stands. ko_determineMessageLength must therefore run before encoding; with no commands
    // and an empty key it stores 24 + 4 = 28.
    if (type == KO_MESSAGE_CONTROL) message->length = 20;
    return message;
}

Command *newCommand() {
    // Zero-filled, so a command released before all its members were set
    // holds only empty strings and lists.
    auto *command = static_cast<Command *>(ko::allocate(sizeof(Command)));
    if (command != nullptr) std::memset(command, 0, sizeof(*command));
    return command;
}

// On failure the message is unchanged and the command still belongs to the caller.
bool appendCommand(Message *message, Command *command) {
    // Nodes leave a message only with it, so an empty list means the node
    // inside the message's own block is still free.
    KOCommandNode *node = message->first == nullptr
                              ? firstNodeOf(message)
                              : static_cast<KOCommandNode *>(ko::allocate(sizeof(KOCommandNode)));
    if (node == nullptr) return false;
    node->command = command;
    node->next = nullptr;
    // Must read the old tail before last is moved to the new node; for the first node this gives
    // null.
    node->previous = message->last;
    if (message->last != nullptr)
        message->last->next = node;
    else
        message->first = node;
    message->last = node;
    ++message->commandCount;
    return true;
}

}  // namespace ko::message

extern "C" {

KO_EXPORT Message *ko_createMessage(uint32_t type, uint32_t ticket) {
    if (type != KO_MESSAGE_ACKNOWLEDGEMENT && type != KO_MESSAGE_CONTROL) return nullptr;
    return ko::message::newMessage(type, ticket);
}

// A null command asks for a new zeroed one, and a null message returns the command unattached. On
// a null result, a command passed in by the caller has not been freed.
KO_EXPORT Command *ko_addCommandToMessage(Message *message, Command *command) {
    bool created = false;
    if (command == nullptr) {
        command = ko::message::newCommand();
        if (command == nullptr) return nullptr;
        created = true;
    }
    if (message == nullptr) return command;
    if (!ko::message::appendCommand(message, command)) {
        // A command created here is still all zeros, so it has no members to release first.
        if (created) ko::release(command);
        return nullptr;
    }
    return command;
}

KO_EXPORT void ko_destroyCommand(Command *command) {
    if (command == nullptr) return;
    ko::message::releaseMembers(command);
    ko::release(command);
}

// With deep zero the commands survive and the caller must still hold pointers to them. With deep
// nonzero, a command may sit in only one node, because it is destroyed once per node.
KO_EXPORT void ko_destroyMessage(Message *message, int32_t deep) {
    if (message == nullptr) return;
    // An empty key from decode points into the message's own block and must not be released
    // separately.
    if (message->key.data != nullptr && message->key.data != &ko::message::blockOf(message)->emptyKey)
        ko::release(message->key.data);
    // An acknowledgement normally has no nodes; free any that were added.
    KOCommandNode *inlineNode = ko::message::firstNodeOf(message);
    KOCommandNode *node = message->first;
    while (node != nullptr) {
        // The link is read first because the node may be released before the loop advances.
        KOCommandNode *next = node->next;
        if (deep != 0) ko_destroyCommand(node->command);
        // The inline node is part of the message's block and goes with the final release.
        if (node != inlineNode) ko::release(node);
        node = next;
    }
    ko::release(message);
}

}  // extern "C"

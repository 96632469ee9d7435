// The in-memory message model: creation, the command list, and release.
#include <cstring>

#include "kocommon.h"
#include "message_layout.h"

namespace ko::message {

namespace {

void freeString(KOSTRING &string) {
    if (string.data != nullptr) ko_free(string.data);
    string.data = nullptr;
    string.length = 0;
}

void freeEntries(KOEntryList &list) {
    if (list.data != nullptr) {
        for (uint32_t i = 0; i < list.count; ++i) {
            KOEntry *entry = list.data[i];
            if (entry == nullptr) continue;
            freeString(entry->type);
            freeString(entry->name);
            freeString(entry->value);
            ko_free(entry);
        }
        ko_free(list.data);
    }
    list.data = nullptr;
    list.count = 0;
}

}  // namespace

// Releases everything a command's members hold (not the command itself).
void releaseMembers(Command *command) {
    const TagLayout *layout = layoutOf(command->tag);
    if (layout == nullptr) return;
    for (std::size_t m = 0; m < layout->memberCount; ++m) {
        const Member &member = layout->members[m];
        switch (member.kind) {
        case Kind::Number:
            break;
        case Kind::String:
            freeString(memberAt<KOSTRING>(command, member.offset));
            break;
        case Kind::StringList: {
            auto &list = memberAt<KOStringList>(command, member.offset);
            if (list.data != nullptr) {
                for (uint32_t i = 0; i < list.count; ++i) {
                    if (list.data[i] == nullptr) continue;
                    freeString(*list.data[i]);
                    ko_free(list.data[i]);
                }
                ko_free(list.data);
            }
            list.data = nullptr;
            list.count = 0;
            break;
        }
        case Kind::NumberList: {
            auto &list = memberAt<KONumberList>(command, member.offset);
            if (list.data != nullptr) {
                for (uint32_t i = 0; i < list.count; ++i) ko_free(list.data[i]);
                ko_free(list.data);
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

}  // namespace ko::message

extern "C" {

KO_EXPORT Message *ko_createMessage(uint32_t type, uint32_t ticket) {
    if (type != KO_MESSAGE_ACKNOWLEDGEMENT && type != KO_MESSAGE_CONTROL) return nullptr;
    auto *message = static_cast<Message *>(ko_malloc(sizeof(Message)));
    if (message == nullptr) return nullptr;
    std::memset(message, 0, sizeof(*message));
    message->type = type;
    message->ticket = ticket;
    if (type == KO_MESSAGE_CONTROL) message->length = 20;
    return message;
}

KO_EXPORT Command *ko_addCommandToMessage(Message *message, Command *command) {
    bool created = false;
    if (command == nullptr) {
        // Zero-filled, so a command released before all its members were set
        // holds only empty strings and lists.
        command = static_cast<Command *>(ko_malloc(sizeof(Command)));
        if (command == nullptr) return nullptr;
        std::memset(command, 0, sizeof(*command));
        created = true;
    }
    if (message == nullptr) return command;
    auto *node = static_cast<KOCommandNode *>(ko_malloc(sizeof(KOCommandNode)));
    if (node == nullptr) {
        if (created) ko_free(command);
        return nullptr;
    }
    node->command = command;
    node->next = nullptr;
    node->previous = message->last;
    if (message->last != nullptr)
        message->last->next = node;
    else
        message->first = node;
    message->last = node;
    ++message->commandCount;
    return command;
}

KO_EXPORT void ko_destroyCommand(Command *command) {
    if (command == nullptr) return;
    ko::message::releaseMembers(command);
    ko_free(command);
}

KO_EXPORT void ko_destroyMessage(Message *message, int32_t deep) {
    if (message == nullptr) return;
    if (message->key.data != nullptr) ko_free(message->key.data);
    // An acknowledgement normally has no nodes; free any that were added.
    KOCommandNode *node = message->first;
    while (node != nullptr) {
        KOCommandNode *next = node->next;
        if (deep != 0) ko_destroyCommand(node->command);
        ko_free(node);
        node = next;
    }
    ko_free(message);
}

}  // extern "C"

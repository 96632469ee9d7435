// The one description of every command tag's members, in wire order. The
// size calculator, encoder, decoder and destroy all walk this table, so they
// cannot disagree about a tag.
#ifndef KO_MESSAGE_LAYOUT_H
#define KO_MESSAGE_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "kocommon.h"

namespace ko::message {

enum class Kind : std::uint8_t {
    Number,                // u32
    String,                // KOSTRING (text or arbitrary bytes)
    StringList,            // KOStringList
    NumberList,            // KONumberList
    EntriesNameTypeValue,  // KOEntryList, each entry on the wire as name, type, value
    EntriesTypeNameValue,  // KOEntryList, each entry on the wire as type, name, value
};

struct Member {
    Kind kind;
    std::uint16_t offset;  // from the start of the Command record
};

struct TagLayout {
    const char *name;
    const Member *members;
    std::size_t memberCount;
};

inline constexpr std::uint32_t kLastTag = CMD_FILE_LOCATION;

struct TagTable {
    TagLayout byTag[kLastTag + 1];
};
extern const TagTable kTagTable;

// The layout of a tag, or null for a tag that is not in the table (such a
// command is its tag alone). Inline: the codec looks it up per command.
inline const TagLayout *layoutOf(std::uint32_t tag) {
    if (tag > kLastTag || kTagTable.byTag[tag].name == nullptr) return nullptr;
    return &kTagTable.byTag[tag];
}

// A message from ko_createMessage is one block: the record, the node of its
// first command (nodes are only ever released with their message) and the
// terminator a decoded empty key points to (the key too is released only
// with its message), so a typical decoded message costs one allocation for
// its fixed parts.
struct MessageBlock {
    Message message;
    KOCommandNode firstNode;
    char emptyKey;
};
inline MessageBlock *blockOf(Message *message) { return reinterpret_cast<MessageBlock *>(message); }
inline KOCommandNode *firstNodeOf(Message *message) { return &blockOf(message)->firstNode; }

// What ko_createMessage and ko_addCommandToMessage do, without the argument
// checks of the exported calls: a new message of a valid type, a new
// zero-filled command, and appending a command (false when out of memory).
Message *newMessage(std::uint32_t type, std::uint32_t ticket);
Command *newCommand();
bool appendCommand(Message *message, Command *command);

// Releases everything a command's members hold (strings, lists, entries);
// the command record itself stays.
void releaseMembers(Command *command);

// The member at offset of a command, typed.
template <typename T>
T &memberAt(Command *command, std::uint16_t offset) {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(command) + offset);
}
template <typename T>
const T &memberAt(const Command *command, std::uint16_t offset) {
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(command) + offset);
}

}  // namespace ko::message

#endif

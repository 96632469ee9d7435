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

// The layout of a tag, or null for a tag that is not in the table (such a
// command is its tag alone).
const TagLayout *layoutOf(std::uint32_t tag);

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

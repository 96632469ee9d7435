// The members of every command tag, in wire order, as data: the printer and
// the context lookup walk this one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace koclient {

// Address: an IPv4 address held as a u32 whose least significant byte is the
// first octet. Octets: a 4-byte string holding the octets in network order.
enum class Kind { Number, Address, Text, Bytes, Octets, Secret, Texts, Numbers, Entries };

struct Field {
    const char *name;
    Kind kind;
    size_t offset;  // from the start of the Command record
};

// The members of tag; empty for a tag without members.
std::vector<Field> fieldsOf(uint32_t tag);

}  // namespace koclient

// Helpers shared by the message tests: owning pointers and encoding.
#ifndef KO_TESTS_MESSAGE_SUPPORT_H
#define KO_TESTS_MESSAGE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kocommon.h"

namespace kotest {

// Gives the message tests two independent ways to the same bytes: encode() runs the library on a
// Message, while controlHeader(), put32() and putString() compose the expected bytes by hand, high
// byte first. finish() comes last there, since it writes the total size into the header.
// MessagePtr asks ko_destroyMessage() for a deep destroy, so a test must not free what it has put
// into a command.
struct DeepDestroy {
    void operator()(Message *message) const { ko_destroyMessage(message, 1); }
};
using MessagePtr = std::unique_ptr<Message, DeepDestroy>;

using Bytes = std::vector<uint8_t>;

// Determines the length and encodes into a zero-filled buffer of exactly that size.
inline Bytes encode(Message *message) {
    uint32_t length = ko_determineMessageLength(message);
    Bytes bytes(length, 0);
    int32_t written = ko_writeMessageToBuffer(bytes.data(), length, message);
    // EXPECT rather than ASSERT, because an ASSERT can return only from a void function.
    EXPECT_EQ(written, static_cast<int32_t>(length));
    return bytes;
}

inline void put32(Bytes &bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 24));
    bytes.push_back(static_cast<uint8_t>(value >> 16));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
}

// Overwrites four bytes in place, so offset + 3 must already lie inside bytes.
inline void set32(Bytes &bytes, size_t offset, uint32_t value) {
    bytes[offset] = static_cast<uint8_t>(value >> 24);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
    bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 3] = static_cast<uint8_t>(value);
}

inline uint32_t get32(const Bytes &bytes, size_t offset) {
    // Each byte is widened before its shift; as a plain int, 0x81 shifted by 24 would run into the
    // sign bit.
    return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
           (uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

// A string as the wire carries it (count, bytes, zero pad).
inline void putString(Bytes &bytes, const std::string &text) {
    // The padding counts from the start of bytes, so the string has to begin at a multiple of
    // four. "abcde" takes 4 + 5 bytes and 3 zeros.
    put32(bytes, static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
}

// The fixed part of a control message; the length is patched by finish().
inline Bytes controlHeader(uint32_t ticket, uint32_t commandCount) {
    Bytes bytes;
    put32(bytes, KO_MESSAGE_MAGIC);
    put32(bytes, KO_MESSAGE_VERSION);
    put32(bytes, KO_MESSAGE_CONTROL);
    put32(bytes, ticket);
    put32(bytes, 0);  // length
    put32(bytes, 0);  // empty key
    put32(bytes, commandCount);
    return bytes;
}

inline Bytes finish(Bytes bytes) {
    // Offset 16 is the fifth word, after magic, version, type and ticket.
    set32(bytes, 16, static_cast<uint32_t>(bytes.size()));
    return bytes;
}

inline std::string text(const KOSTRING &string) {
    return string.data == nullptr ? std::string() : std::string(string.data, string.length);
}

inline KOSTRING *newString(const std::string &value) {
    return ko_createKOSTRING4(value.data(), static_cast<uint32_t>(value.size()));
}

inline KOEntry *newEntry(const std::string &type, const std::string &name,
                         const std::string &value) {
    auto *entry = static_cast<KOEntry *>(ko_malloc(sizeof(KOEntry)));
    // The C strings end at the first NUL, so entries made here cannot carry one inside.
    ko_createKOSTRING(&entry->type, type.c_str());
    ko_createKOSTRING(&entry->name, name.c_str());
    ko_createKOSTRING(&entry->value, value.c_str());
    return entry;
}

// The commands of a message, first to last.
inline std::vector<Command *> commands(const Message *message) {
    std::vector<Command *> result;
    for (KOCommandNode *node = message->first; node != nullptr; node = node->next)
        result.push_back(node->command);
    return result;
}

}  // namespace kotest

#endif

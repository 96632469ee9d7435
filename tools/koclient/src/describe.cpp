// One-line descriptions of commands and messages, and command contexts.
#include <cstddef>
#include <cstdio>

#include "command_fields.h"
#include "koclient.h"

namespace koclient {
namespace {

// Turns commands and messages into one-line text for people to read. A command is printed by
// walking the field table for its tag: each entry gives a name, a kind and a byte offset, and the
// kind decides which type is read at that offset and which append helper formats it. The cast here
// is unchecked, so the table's kind and offset must agree with the real member of the record. The
// helpers append to one shared string and cap how much of a long value they show; a control
// message is described by describing its commands in turn.
template <typename T>
const T &at(const Command &command, size_t offset) {
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(&command) + offset);
}

// Counts input bytes, not output characters: 120 bytes that all need a \xNN escape take 480
// characters.
constexpr size_t kShownBytes = 120;
constexpr size_t kShownItems = 32;

// Escapes the value so that it stays on one line and the closing quote is unambiguous. A null data
// pointer counts as length 0 whatever length says, and prints as "".
void appendQuoted(std::string &out, const KOSTRING &string) {
    const size_t length = string.data == nullptr ? 0 : string.length;
    const size_t shown = length < kShownBytes ? length : kShownBytes;
    out += '"';
    for (size_t i = 0; i < shown; ++i) {
        // Without the unsigned cast, a byte such as 0xC3 could be negative where char is signed
        // and would print sign-extended instead of as \xC3.
        unsigned char c = static_cast<unsigned char>(string.data[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    // The length note goes outside the quotes, so it cannot be confused with content: a 200-byte
    // value shows 120 bytes and then ...(200 bytes).
    if (shown < length) out += "...(" + std::to_string(length) + " bytes)";
}

void appendBytes(std::string &out, const KOSTRING &string) {
    const size_t length = string.data == nullptr ? 0 : string.length;
    // Each byte takes two hex digits, so half the limit (60 bytes) gives the same 120 characters.
    const size_t shown = length < kShownBytes / 2 ? length : kShownBytes / 2;
    out += '<';
    for (size_t i = 0; i < shown; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(string.data[i]));
        out += hex;
    }
    out += '>';
    if (shown < length) out += "...(" + std::to_string(length) + " bytes)";
}

// Takes the lowest byte first: 0x0100007F gives 0x7F, 0, 0, 1 and prints 127.0.0.1.
void appendAddress(std::string &out, uint32_t value) {
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) out += '.';
        out += std::to_string((value >> (8 * octet)) & 0xFF);
    }
}

void appendOctets(std::string &out, const KOSTRING &string) {
    // Anything but exactly four bytes is not an address, so it is shown as hex rather than read
    // past its end.
    if (string.data == nullptr || string.length != 4) {
        appendBytes(out, string);
        return;
    }
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) out += '.';
        out += std::to_string(static_cast<unsigned char>(string.data[octet]));
    }
}

// Works on lists of pointers to items; a null array or a null item prints as null and is never
// passed to each. A list of 40 prints 32 items, then ,...(40 items).
template <typename List, typename Each>
void appendList(std::string &out, const List &list, Each each) {
    out += '[';
    const uint32_t shown = list.count < kShownItems ? list.count : static_cast<uint32_t>(kShownItems);
    for (uint32_t i = 0; i < shown; ++i) {
        if (i > 0) out += ',';
        if (list.data == nullptr || list.data[i] == nullptr)
            out += "null";
        else
            each(*list.data[i]);
    }
    if (shown < list.count) out += ",...(" + std::to_string(list.count) + " items)";
    out += ']';
}

}  // namespace

std::string text(const KOSTRING &string) {
    return string.data == nullptr ? std::string() : std::string(string.data, string.length);
}

std::optional<uint32_t> contextOf(const Command &command) {
    // The kind is tested as well as the name, because only a Number may be read as a uint32_t
    // here.
    for (const Field &field : fieldsOf(command.tag))
        if (field.kind == Kind::Number && std::string_view(field.name) == "context")
            return at<uint32_t>(command, field.offset);
    return std::nullopt;
}

std::string describe(const Command &command) {
    const char *name = ko_commandName(command.tag);
    std::string out = name != nullptr ? name : "tag " + std::to_string(command.tag);
    for (const Field &field : fieldsOf(command.tag)) {
        out += ' ';
        out += field.name;
        out += '=';
        // There is no default case: a Kind added to the enum needs a case here, or its fields
        // print as a name and = with no value.
        switch (field.kind) {
        case Kind::Number: out += std::to_string(at<uint32_t>(command, field.offset)); break;
        case Kind::Text: appendQuoted(out, at<KOSTRING>(command, field.offset)); break;
        case Kind::Address: appendAddress(out, at<uint32_t>(command, field.offset)); break;
        case Kind::Bytes: appendBytes(out, at<KOSTRING>(command, field.offset)); break;
        case Kind::Octets: appendOctets(out, at<KOSTRING>(command, field.offset)); break;
        // The member is not read at all, so not even its length shows.
        case Kind::Secret: out += "(hidden)"; break;
        case Kind::Texts:
            appendList(out, at<KOStringList>(command, field.offset),
                       [&out](const KOSTRING &item) { appendQuoted(out, item); });
            break;
        case Kind::Numbers:
            appendList(out, at<KONumberList>(command, field.offset),
                       [&out](const uint32_t &item) { out += std::to_string(item); });
            break;
        case Kind::Entries:
            appendList(out, at<KOEntryList>(command, field.offset), [&out](const KOEntry &entry) {
                out += "{type=";
                appendQuoted(out, entry.type);
                out += " name=";
                appendQuoted(out, entry.name);
                out += " value=";
                appendQuoted(out, entry.value);
                out += '}';
            });
            break;
        }
    }
    return out;
}

std::string describe(const Message &message) {
    std::string out = "message type=" + std::to_string(message.type) + " ticket=" + std::to_string(message.ticket);
    if (message.type != KO_MESSAGE_CONTROL) return out;
    out += ':';
    bool first = true;
    for (const KOCommandNode *node = message.first; node != nullptr; node = node->next) {
        // Skipping before the separator is written keeps an empty node from leaving a stray "; ".
        if (node->command == nullptr) continue;
        out += first ? " " : "; ";
        out += describe(*node->command);
        first = false;
    }
    return out;
}

}  // namespace koclient

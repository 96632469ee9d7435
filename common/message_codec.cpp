// Wire codec of messages: size calculator, encoder and decoder (big-endian,
// 4-byte aligned), all driven by the tag table.
//
// The decoder treats its input as hostile: it never reads past the
// message's length field nor past the bytes it was given, refuses a length
// above KO_MESSAGE_MAX_LENGTH, and checks every count against the bytes that
// remain before allocating for it.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "heap.h"
#include "kocommon.h"
#include "message_layout.h"

namespace ko::message {

namespace {

constexpr uint32_t kHeaderSize = 16;         // magic, version, type, ticket
constexpr uint32_t kControlFixedSize = 24;   // header, length, command count
constexpr uint32_t kMinControlSize = 28;     // with an empty key

const KOSTRING kEmptyString{0, nullptr};
const KOEntry kEmptyEntry{{0, nullptr}, {0, nullptr}, {0, nullptr}};

constexpr uint64_t padded(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// Big-endian u32 at p (no alignment assumed).
inline uint32_t load32(const unsigned char *p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return __builtin_bswap32(value);
}
inline void store32(unsigned char *p, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(p, &value, 4);
}

uint32_t wireLength(const KOSTRING &string) {
    return string.data != nullptr ? string.length : 0;
}

uint64_t stringSize(const KOSTRING &string) { return 4 + padded(wireLength(string)); }

template <typename T>
const T &element(T *const *data, uint32_t i, const T &empty) {
    return (data != nullptr && data[i] != nullptr) ? *data[i] : empty;
}

// The wire order of an entry's strings.
struct EntryOrder {
    KOSTRING KOEntry::*first;
    KOSTRING KOEntry::*second;
    KOSTRING KOEntry::*third;
};
constexpr EntryOrder kNameTypeValue{&KOEntry::name, &KOEntry::type, &KOEntry::value};
constexpr EntryOrder kTypeNameValue{&KOEntry::type, &KOEntry::name, &KOEntry::value};

const EntryOrder &entryOrder(Kind kind) {
    return kind == Kind::EntriesNameTypeValue ? kNameTypeValue : kTypeNameValue;
}

uint64_t commandSize(const Command *command) {
    uint64_t size = 4;  // tag
    const TagLayout *layout = layoutOf(command->tag);
    if (layout == nullptr) return size;
    for (std::size_t m = 0; m < layout->memberCount; ++m) {
        const Member &member = layout->members[m];
        // Numbers and strings first: nearly every member is one of them.
        if (member.kind == Kind::Number) {
            size += 4;
            continue;
        }
        if (member.kind == Kind::String) {
            size += stringSize(memberAt<KOSTRING>(command, member.offset));
            continue;
        }
        switch (member.kind) {
        case Kind::Number:
        case Kind::String:
            break;
        case Kind::StringList: {
            const auto &list = memberAt<KOStringList>(command, member.offset);
            size += 4;
            for (uint32_t i = 0; i < list.count; ++i)
                size += stringSize(element(list.data, i, kEmptyString));
            break;
        }
        case Kind::NumberList:
            size += 4 + 4 * uint64_t{memberAt<KONumberList>(command, member.offset).count};
            break;
        case Kind::EntriesNameTypeValue:
        case Kind::EntriesTypeNameValue: {
            const auto &list = memberAt<KOEntryList>(command, member.offset);
            size += 4;
            for (uint32_t i = 0; i < list.count; ++i) {
                const KOEntry &entry = element(list.data, i, kEmptyEntry);
                size += stringSize(entry.type) + stringSize(entry.name) + stringSize(entry.value);
            }
            break;
        }
        }
    }
    return size;
}

// ------------------------------------------------------------------ encoder

class Writer {
public:
    Writer(void *buffer, uint32_t size) : out_(static_cast<unsigned char *>(buffer)), size_(size) {}

    bool number(uint32_t value) {
        if (size_ - position_ < 4) return false;
        store32(out_ + position_, value);
        position_ += 4;
        return true;
    }

    // Pad bytes are skipped, not written: they keep what the buffer held.
    bool string(const KOSTRING &string) {
        uint32_t n = wireLength(string);
        if (4 + padded(n) > size_ - position_) return false;
        store32(out_ + position_, n);
        if (n != 0) std::memcpy(out_ + position_ + 4, string.data, n);
        position_ += static_cast<uint32_t>(4 + padded(n));
        return true;
    }

    uint32_t position() const { return position_; }

private:
    unsigned char *out_;
    uint32_t size_;
    uint32_t position_ = 0;
};

bool encodeCommand(Writer &out, const Command *command) {
    if (!out.number(command->tag)) return false;
    const TagLayout *layout = layoutOf(command->tag);
    if (layout == nullptr) return true;
    for (std::size_t m = 0; m < layout->memberCount; ++m) {
        const Member &member = layout->members[m];
        if (member.kind == Kind::Number) {
            if (!out.number(memberAt<uint32_t>(command, member.offset))) return false;
            continue;
        }
        if (member.kind == Kind::String) {
            if (!out.string(memberAt<KOSTRING>(command, member.offset))) return false;
            continue;
        }
        switch (member.kind) {
        case Kind::Number:
        case Kind::String:
            break;
        case Kind::StringList: {
            const auto &list = memberAt<KOStringList>(command, member.offset);
            if (!out.number(list.count)) return false;
            for (uint32_t i = 0; i < list.count; ++i)
                if (!out.string(element(list.data, i, kEmptyString))) return false;
            break;
        }
        case Kind::NumberList: {
            const auto &list = memberAt<KONumberList>(command, member.offset);
            if (!out.number(list.count)) return false;
            static const uint32_t zero = 0;
            for (uint32_t i = 0; i < list.count; ++i)
                if (!out.number(element(list.data, i, zero))) return false;
            break;
        }
        case Kind::EntriesNameTypeValue:
        case Kind::EntriesTypeNameValue: {
            const auto &list = memberAt<KOEntryList>(command, member.offset);
            const EntryOrder &order = entryOrder(member.kind);
            if (!out.number(list.count)) return false;
            for (uint32_t i = 0; i < list.count; ++i) {
                const KOEntry &entry = element(list.data, i, kEmptyEntry);
                if (!out.string(entry.*order.first) || !out.string(entry.*order.second) ||
                    !out.string(entry.*order.third))
                    return false;
            }
            break;
        }
        }
    }
    return true;
}

// ------------------------------------------------------------------ decoder

class Reader {
public:
    Reader(const unsigned char *in, uint32_t position, uint32_t end)
        : in_(in), position_(position), end_(end) {}

    uint32_t remaining() const { return end_ - position_; }

    bool number(uint32_t *value) {
        if (remaining() < 4) return false;
        *value = load32(in_ + position_);
        position_ += 4;
        return true;
    }

    // A NUL follows the bytes (not counted in the length). The length is
    // checked against the bytes that remain before anything is allocated.
    bool string(KOSTRING *string) {
        if (remaining() < 4) return false;
        uint32_t n = load32(in_ + position_);
        if (padded(n) > remaining() - 4) return false;
        char *data = static_cast<char *>(ko::allocate(size_t{n} + 1));
        if (data == nullptr) return false;
        std::memcpy(data, in_ + position_ + 4, n);
        data[n] = '\0';
        string->length = n;
        string->data = data;
        position_ += static_cast<uint32_t>(4 + padded(n));
        return true;
    }

    // A count of elements, each at least minimumSize bytes on the wire.
    bool count(uint32_t minimumSize, uint32_t *value) {
        return number(value) && *value <= remaining() / minimumSize;
    }

private:
    const unsigned char *in_;
    uint32_t position_;
    uint32_t end_;
};

template <typename T>
T **newArray(uint32_t count) {
    if (count == 0) return nullptr;
    auto **array = static_cast<T **>(ko::allocate(sizeof(T *) * count));
    if (array != nullptr) std::memset(array, 0, sizeof(T *) * count);
    return array;
}

template <typename T>
T *newZeroed() {
    auto *object = static_cast<T *>(ko::allocate(sizeof(T)));
    if (object != nullptr) std::memset(object, 0, sizeof(T));
    return object;
}

// Reads a list's count and its elements, each at least minimumSize bytes on
// the wire and read by readElement into a new zeroed element. The count is
// checked against the bytes that remain before anything is allocated for it.
// On failure the list keeps its count with null slots for releaseMembers.
template <typename List, typename ReadElement>
bool decodeList(Reader &in, List &list, uint32_t minimumSize, ReadElement readElement) {
    using Element = std::remove_pointer_t<std::remove_pointer_t<decltype(list.data)>>;
    uint32_t count;
    if (!in.count(minimumSize, &count)) return false;
    list.data = newArray<Element>(count);
    if (count != 0 && list.data == nullptr) return false;
    list.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        Element *element = list.data[i] = newZeroed<Element>();
        if (element == nullptr || !readElement(element)) return false;
    }
    return true;
}

// Fills the members of command; on failure what was allocated stays in the
// command (lists keep their count with null slots) for releaseMembers.
bool decodeMembers(Reader &in, Command *command) {
    const TagLayout *layout = layoutOf(command->tag);
    if (layout == nullptr) return true;
    for (std::size_t m = 0; m < layout->memberCount; ++m) {
        const Member &member = layout->members[m];
        if (member.kind == Kind::Number) {
            if (!in.number(&memberAt<uint32_t>(command, member.offset))) return false;
            continue;
        }
        if (member.kind == Kind::String) {
            if (!in.string(&memberAt<KOSTRING>(command, member.offset))) return false;
            continue;
        }
        switch (member.kind) {
        case Kind::Number:
        case Kind::String:
            break;
        case Kind::StringList:
            if (!decodeList(in, memberAt<KOStringList>(command, member.offset), 4,
                            [&in](KOSTRING *string) { return in.string(string); }))
                return false;
            break;
        case Kind::NumberList:
            if (!decodeList(in, memberAt<KONumberList>(command, member.offset), 4,
                            [&in](uint32_t *number) { return in.number(number); }))
                return false;
            break;
        case Kind::EntriesNameTypeValue:
        case Kind::EntriesTypeNameValue: {
            const EntryOrder &order = entryOrder(member.kind);
            if (!decodeList(in, memberAt<KOEntryList>(command, member.offset), 12,
                            [&in, &order](KOEntry *entry) {
                                return in.string(&(entry->*order.first)) &&
                                       in.string(&(entry->*order.second)) &&
                                       in.string(&(entry->*order.third));
                            }))
                return false;
            break;
        }
        }
    }
    return true;
}

// available: the bytes present, or UINT32_MAX when only the message's own
// length field bounds it.
Message *decode(const void *buffer, uint32_t available) {
    if (buffer == nullptr || available < kHeaderSize) return nullptr;
    const auto *in = static_cast<const unsigned char *>(buffer);
    uint32_t type = load32(in + 8);
    uint32_t ticket = load32(in + 12);
    if (type == KO_MESSAGE_ACKNOWLEDGEMENT) return newMessage(type, ticket);
    if (type != KO_MESSAGE_CONTROL || available < kControlFixedSize - 4) return nullptr;
    uint32_t length = load32(in + 16);
    // A message longer than the bytes present is incomplete, even when its
    // commands would fit in them.
    if (length < kMinControlSize || length > KO_MESSAGE_MAX_LENGTH || length > available)
        return nullptr;
    Reader reader(in, 20, length);

    Message *message = newMessage(type, ticket);
    if (message == nullptr) return nullptr;
    message->length = length;
    uint32_t count;
    // The key is nearly always empty: its terminator then lives in the
    // message's own block.
    // (length >= kMinControlSize: the key's length field is present.)
    bool ok;
    if (load32(in + 20) == 0) {
        MessageBlock *block = blockOf(message);
        block->emptyKey = '\0';
        message->key.length = 0;
        message->key.data = &block->emptyKey;
        uint32_t keyLength;
        ok = reader.number(&keyLength) && reader.count(4, &count);
    } else {
        ok = reader.string(&message->key) && reader.count(4, &count);
    }
    for (uint32_t i = 0; ok && i < count; ++i) {
        Command *command = newCommand();
        if (command == nullptr) {
            ok = false;
            break;
        }
        ok = reader.number(&command->tag) && decodeMembers(reader, command) &&
             appendCommand(message, command);
        if (!ok) ko_destroyCommand(command);
    }
    if (!ok) {
        ko_destroyMessage(message, 1);
        return nullptr;
    }
    return message;
}

}  // namespace

}  // namespace ko::message

using namespace ko::message;

extern "C" {

KO_EXPORT uint32_t ko_determineMessageLength(Message *message) {
    if (message == nullptr) return 0;
    if (message->type == KO_MESSAGE_ACKNOWLEDGEMENT) return kHeaderSize;
    if (message->type != KO_MESSAGE_CONTROL) return 0;
    uint64_t size = kControlFixedSize + stringSize(message->key);
    for (const KOCommandNode *node = message->first; node != nullptr; node = node->next)
        if (node->command != nullptr) size += commandSize(node->command);
    // A size beyond 32 bits cannot be encoded; the clamp makes the encoder refuse it.
    message->length = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    return message->length;
}

KO_EXPORT int32_t ko_writeMessageToBuffer(void *buffer, uint32_t size, const Message *message) {
    bool ok = buffer != nullptr && message != nullptr &&
              (message->type == KO_MESSAGE_ACKNOWLEDGEMENT || message->type == KO_MESSAGE_CONTROL);
    // The result is a byte count in an i32: never write more than that.
    Writer out(buffer, ok ? std::min<uint32_t>(size, INT32_MAX) : 0);
    ok = ok && out.number(KO_MESSAGE_MAGIC) && out.number(KO_MESSAGE_VERSION) &&
         out.number(message->type) && out.number(message->ticket);
    if (ok && message->type == KO_MESSAGE_CONTROL) {
        uint32_t count = 0;  // nodes without a command are skipped
        for (const KOCommandNode *node = message->first; node != nullptr; node = node->next)
            if (node->command != nullptr) ++count;
        ok = out.number(message->length) && out.string(message->key) && out.number(count);
        for (const KOCommandNode *node = message->first; ok && node != nullptr; node = node->next)
            if (node->command != nullptr) ok = encodeCommand(out, node->command);
    }
    if (!ok) {
        ko_setLastError(KO_ERR_BUFFER_TOO_SMALL, 0);
        return -1;
    }
    return static_cast<int32_t>(out.position());
}

KO_EXPORT Message *ko_readMessageFromBuffer(const void *buffer) {
    return decode(buffer, UINT32_MAX);
}

KO_EXPORT Message *ko_readMessageFromBufferBounded(const void *buffer, uint32_t available) {
    return decode(buffer, available);
}

}  // extern "C"


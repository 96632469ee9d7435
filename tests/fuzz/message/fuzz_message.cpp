// libFuzzer target for the message decoder: arbitrary bytes must decode to a
// message or to null without a fault; a decoded message re-encodes and
// decodes again to the same content.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kocommon.h"
#include "message_layout.h"

namespace {

using ko::message::Kind;
using ko::message::memberAt;

// Aborting makes libFuzzer report the input as a crash. Since this never returns, callers can use
// a pointer straight after the null check that leads here.
[[noreturn]] void mismatch(const char *what) {
    std::fprintf(stderr, "round trip mismatch: %s\n", what);
    std::abort();
}

// Lengths are compared first, so memcmp stays within both blocks, and a zero byte inside a string
// counts as content. The terminator is read at data[length], so a block must hold length + 1
// bytes. An empty string needs a block too: null on either side is a difference, even with both
// lengths 0.
bool sameString(const KOSTRING &a, const KOSTRING &b) {
    if (a.length != b.length) return false;
    if (a.data == nullptr || b.data == nullptr) return false;  // decoded strings own a block
    if (a.data[a.length] != '\0' || b.data[b.length] != '\0') return false;
    return std::memcmp(a.data, b.data, a.length) == 0;
}

// Walks the tag's layout table and reads the same offset in both commands. The tags must match
// first, because the layout found for a is also used to read b.
void compareCommands(const Command *a, const Command *b) {
    if (a->tag != b->tag) mismatch("tag");
    const ko::message::TagLayout *layout = ko::message::layoutOf(a->tag);
    // Without a layout there are no member offsets to follow, so equal tags are all that is
    // checked.
    if (layout == nullptr) return;
    for (std::size_t m = 0; m < layout->memberCount; ++m) {
        const ko::message::Member &member = layout->members[m];
        switch (member.kind) {
        case Kind::Number:
            if (memberAt<uint32_t>(a, member.offset) != memberAt<uint32_t>(b, member.offset))
                mismatch("number");
            break;
        case Kind::String:
            if (!sameString(memberAt<KOSTRING>(a, member.offset),
                            memberAt<KOSTRING>(b, member.offset)))
                mismatch("string");
            break;
        case Kind::StringList: {
            const auto &x = memberAt<KOStringList>(a, member.offset);
            const auto &y = memberAt<KOStringList>(b, member.offset);
            // Must come before the loop, which indexes both lists up to x.count.
            if (x.count != y.count) mismatch("string list count");
            for (uint32_t i = 0; i < x.count; ++i)
                if (!sameString(*x.data[i], *y.data[i])) mismatch("string list element");
            break;
        }
        case Kind::NumberList: {
            const auto &x = memberAt<KONumberList>(a, member.offset);
            const auto &y = memberAt<KONumberList>(b, member.offset);
            if (x.count != y.count) mismatch("number list count");
            for (uint32_t i = 0; i < x.count; ++i)
                if (*x.data[i] != *y.data[i]) mismatch("number list element");
            break;
        }
        // Both kinds are held as a KOEntryList, so one comparison by field serves them.
        case Kind::EntriesNameTypeValue:
        case Kind::EntriesTypeNameValue: {
            const auto &x = memberAt<KOEntryList>(a, member.offset);
            const auto &y = memberAt<KOEntryList>(b, member.offset);
            if (x.count != y.count) mismatch("entry count");
            for (uint32_t i = 0; i < x.count; ++i)
                if (!sameString(x.data[i]->type, y.data[i]->type) ||
                    !sameString(x.data[i]->name, y.data[i]->name) ||
                    !sameString(x.data[i]->value, y.data[i]->value))
                    mismatch("entry");
            break;
        }
        }
    }
}

void compareMessages(const Message *a, const Message *b) {
    if (a->type != b->type || a->ticket != b->ticket) mismatch("header");
    // An acknowledgement is compared by type and ticket alone; key and commands are not looked at.
    if (a->type == KO_MESSAGE_ACKNOWLEDGEMENT) return;
    if (!sameString(a->key, b->key)) mismatch("key");
    if (a->commandCount != b->commandCount) mismatch("command count");
    const KOCommandNode *x = a->first;
    const KOCommandNode *y = b->first;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
        compareCommands(x->command, y->command);
    // The loop ends with the shorter list. If both counts say 2 but one list has a single node,
    // the leftover node is caught here.
    if (x != nullptr || y != nullptr) mismatch("command list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader takes a 32-bit size. A bare cast would wrap, turning 2^32 + 5 bytes into 5, so
    // larger inputs are capped instead.
    uint32_t available = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    Message *message = ko_readMessageFromBufferBounded(data, available);
    // Null is the normal refusal of malformed bytes, not a finding.
    if (message == nullptr) return 0;
    if (message->type == KO_MESSAGE_CONTROL && message->length > available)
        mismatch("decoded past the bytes given");

    // The encoder may leave pad bytes untouched: start from zeros.
    uint32_t length = ko_determineMessageLength(message);
    std::vector<uint8_t> encoded(length, 0);
    int32_t written = ko_writeMessageToBuffer(encoded.data(), length, message);
    if (written != static_cast<int32_t>(length)) mismatch("encoded size");
    // One byte short must be refused without writing past the size (an
    // exactly sized block, so a write past it is caught).
    std::vector<uint8_t> shorter(length - 1);
    if (ko_writeMessageToBuffer(shorter.data(), length - 1, message) != -1)
        mismatch("encoder accepted a short buffer");

    Message *again = ko_readMessageFromBufferBounded(encoded.data(), length);
    if (again == nullptr) mismatch("re-encoded message does not decode");
    compareMessages(message, again);
    // The length field is checked against the encoder's size only for the second decode;
    // compareMessages leaves it out.
    if (again->type == KO_MESSAGE_CONTROL && again->length != length) mismatch("length field");
    // The unbounded reader, bounded by the message's own length, agrees.
    Message *unbounded = ko_readMessageFromBuffer(encoded.data());
    if (unbounded == nullptr) mismatch("unbounded decode");
    compareMessages(again, unbounded);

    // Each decode gave its own message, and the comparisons need them alive until here. The
    // earlier exits release nothing: either there was no message or the process aborts.
    ko_destroyMessage(unbounded, 1);
    ko_destroyMessage(again, 1);
    ko_destroyMessage(message, 1);
    return 0;
}

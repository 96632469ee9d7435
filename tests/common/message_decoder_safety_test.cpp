// The decoder on hostile input: truncations, lying counts and lengths, bad
// types. Buffers are exactly sized heap blocks, so the sanitizer build catches
// any read past them; a claimed count is refused before anything is allocated
// for it (an allocation of that size would abort the sanitizer build).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kocommon.h"
#include "message_support.h"

using namespace kotest;

namespace {

// A few valid messages covering strings, lists, numbers and entries.
std::vector<Bytes> validMessages() {
    // The order matters, since other tests pick messages by index: 0 for the false length claim
    // and 2, which has a single command, for the trailing bytes.
    std::vector<Bytes> result;
    {
        MessagePtr m(ko_createMessage(KO_MESSAGE_CONTROL, 1));
        ko_createKOSTRING(&m->key, "k");
        Command *c = ko_addCommandToMessage(m.get(), nullptr);
        c->tag = CMD_LAUNCH_PROCESS;
        ko_createKOSTRING(&c->info.launch_process.executable, "/bin/true");
        ko_createKOSTRING(&c->info.launch_process.arguments, "-x");
        // Two strings make the decoder step from one list element to the next. "A=1" has 3 bytes
        // and so needs a pad byte before the second string starts.
        c->info.launch_process.environment.count = 2;
        c->info.launch_process.environment.data =
            static_cast<KOSTRING **>(ko_malloc(2 * sizeof(KOSTRING *)));
        c->info.launch_process.environment.data[0] = newString("A=1");
        c->info.launch_process.environment.data[1] = newString("BB=22");
        result.push_back(encode(m.get()));
    }
    {
        MessagePtr m(ko_createMessage(KO_MESSAGE_CONTROL, 2));
        Command *c = ko_addCommandToMessage(m.get(), nullptr);
        c->tag = CMD_PROCESS_LIST;
        c->info.process_list.processIds.count = 3;
        // The list is an array of pointers with a block of its own for each number, so three
        // numbers take four allocations.
        c->info.process_list.processIds.data =
            static_cast<uint32_t **>(ko_malloc(3 * sizeof(uint32_t *)));
        for (uint32_t i = 0; i < 3; ++i) {
            c->info.process_list.processIds.data[i] =
                static_cast<uint32_t *>(ko_malloc(sizeof(uint32_t)));
            *c->info.process_list.processIds.data[i] = 100 + i;
        }
        // A second command in the same message means the decoder must end the number list at
        // exactly the right byte, or it would read this command's tag from the wrong place.
        Command *d = ko_addCommandToMessage(m.get(), nullptr);
        d->tag = CMD_AGENT_CONFIGURATION;
        ko_createKOSTRING(&d->info.agent_configuration.agentName, "jtracer");
        d->info.agent_configuration.entries.count = 1;
        d->info.agent_configuration.entries.data =
            static_cast<KOEntry **>(ko_malloc(sizeof(KOEntry *)));
        d->info.agent_configuration.entries.data[0] = newEntry("type", "name", "value");
        result.push_back(encode(m.get()));
    }
    {
        MessagePtr m(ko_createMessage(KO_MESSAGE_CONTROL, 3));
        Command *c = ko_addCommandToMessage(m.get(), nullptr);
        c->tag = CMD_ERROR_STRING;
        ko_createKOSTRING(&c->info.error_string.message, "something failed");
        result.push_back(encode(m.get()));
    }
    return result;
}

// Decodes the first size bytes, which must not exceed bytes.size(). The unbounded reader isn't
// told the size and has only the message's own length field to go by. The copy is freed on return,
// so whatever a test reads from the result must not point into the input.
Message *decodeExact(const Bytes &bytes, size_t size, bool bounded) {
    // An exactly sized copy: reading one byte more is a heap overflow.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    // For size 0 nothing is copied: the block still has one byte, but the bounded reader is told
    // that none are available.
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), copy.get());
    return bounded ? ko_readMessageFromBufferBounded(copy.get(), static_cast<uint32_t>(size))
                   : ko_readMessageFromBuffer(copy.get());
}

// The baseline for the refusals below: the samples decode in full through both readers, so a
// refusal of a shortened one comes from the cut.
TEST(CommonMessageDecoderSafety, validMessagesDecodeFromExactBuffers) {
    for (const Bytes &bytes : validMessages()) {
        MessagePtr bounded(decodeExact(bytes, bytes.size(), true));
        EXPECT_TRUE(bounded);
        MessagePtr unbounded(decodeExact(bytes, bytes.size(), false));
        EXPECT_TRUE(unbounded);
    }
}

TEST(CommonMessageDecoderSafety, everyTruncationIsRefused) {
    for (const Bytes &bytes : validMessages()) {
        // Stops one short of the full size, which would be a valid message.
        for (size_t size = 0; size < bytes.size(); ++size) {
            // Fewer bytes than the message claims.
            MessagePtr bounded(decodeExact(bytes, size, true));
            EXPECT_FALSE(bounded) << "available " << size;
            // A length field that cuts the message short: the unbounded reader
            // must stop at it.
            if (size >= 20) {
                // The length field fills bytes 16 to 19, so from size 20 on it can be rewritten.
                // For a 60-byte message cut at 40, the bounded reader sees 40 bytes against a
                // claim of 60; then the claim becomes 40 and the unbounded reader must find that
                // the contents don't fit.
                Bytes shortened = bytes;
                set32(shortened, 16, static_cast<uint32_t>(size));
                MessagePtr byLength(decodeExact(shortened, size, false));
                EXPECT_FALSE(byLength) << "length field " << size;
            }
        }
    }
}

TEST(CommonMessageDecoderSafety, trailingBytesWithinTheLengthAreIgnored) {
    Bytes bytes = validMessages()[2];
    bytes.resize(bytes.size() + 8, 0);
    // Without this the 8 added zeros would lie outside the message and the test would not reach
    // them. The count of 1 below shows that they aren't taken for another command.
    set32(bytes, 16, static_cast<uint32_t>(bytes.size()));
    MessagePtr decoded(decodeExact(bytes, bytes.size(), true));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->commandCount, 1u);
}

struct HostileCase {
    const char *name;
    Bytes bytes;
};

// Each case breaks one thing in a small control message, and its name appears in the failure
// output. Where the length field itself is false, it is written after finish, so the false value
// is the one that stays.
std::vector<HostileCase> hostileCases() {
    std::vector<HostileCase> cases;
    auto add = [&](const char *name, Bytes bytes) { cases.push_back({name, std::move(bytes)}); };
    {
        Bytes b = controlHeader(0, 0xFFFFFFFF);  // commands
        add("huge command count", finish(b));
    }
    {
        Bytes b = controlHeader(0, 1);
        put32(b, CMD_PROCESS_LAUNCHED);
        put32(b, 1);
        put32(b, 2);
        put32(b, 0);
        put32(b, 0);
        put32(b, 0);
        put32(b, 0xFFFFFFFF);  // environment strings
        add("4 billion strings", finish(b));
    }
    {
        Bytes b = controlHeader(0, 1);
        put32(b, CMD_PROCESS_LIST);
        put32(b, 1);
        // At 4 bytes a number this is 2^32 bytes, which is 0 in 32-bit arithmetic; a size check
        // that multiplied in 32 bits would let it pass.
        put32(b, 0x40000000);  // numbers
        add("huge number list", finish(b));
    }
    {
        Bytes b = controlHeader(0, 1);
        put32(b, CMD_PROPERTY_LIST);
        put32(b, 1);
        put32(b, 3);  // 3 entries need 36 bytes; 12 remain
        put32(b, 0);
        put32(b, 0);
        put32(b, 0);
        add("entry count beyond the bytes", finish(b));
    }
    {
        Bytes b = controlHeader(0, 1);
        put32(b, CMD_CUSTOM);
        put32(b, 1);
        put32(b, 2);
        // Close enough to the top to wrap when added to an offset: 28 + 0xFFFFFFF0 is 12 in 32
        // bits, which would look like a position inside the message.
        put32(b, 0xFFFFFFF0);  // agent name length
        put32(b, 0);
        add("huge string length", finish(b));
    }
    {
        Bytes b = controlHeader(0, 1);
        put32(b, CMD_CUSTOM);
        put32(b, 1);
        put32(b, 2);
        put32(b, 0);
        // A check of the bare string length would pass here, as 3 bytes are needed and 3 are
        // there; only counting the pad byte shows the overrun.
        put32(b, 3);  // 3 bytes + 1 pad needed, only 3 present
        b.push_back('a');
        b.push_back('b');
        b.push_back('c');
        add("string pad past the end", finish(b));
    }
    {
        Bytes b = controlHeader(0, 0);
        // Numbers are stored high byte first, so byte 23 is the low byte of the word at offset 20
        // and turns 0 into 9. A key starting at 24 would end at 33, past the 28 bytes.
        b[4 * 5 + 3] = 9;  // key length 9 in a 28-byte message
        add("key past the end", finish(b));
    }
    {
        Bytes b = controlHeader(0, 0);
        set32(b, 8, 2);
        add("type 2", finish(b));
    }
    {
        Bytes b = controlHeader(0, 0);
        // Read as a signed number this is -1, so a check for types that are too large would miss
        // it if it compared signed values.
        set32(b, 8, 0xFFFFFFFF);
        add("type 0xFFFFFFFF", finish(b));
    }
    {
        Bytes b = controlHeader(0, 0);
        b = finish(b);
        // One less than the 28 bytes of a control message with no key and no commands.
        set32(b, 16, 27);
        add("length below the minimum", b);
    }
    {
        Bytes b = finish(controlHeader(0, 0));
        set32(b, 16, KO_MESSAGE_MAX_LENGTH + 1);
        add("length above the maximum", b);
    }
    {
        Bytes b = finish(controlHeader(0, 0));
        set32(b, 16, 0xFFFFFFFF);
        add("length 0xFFFFFFFF", b);
    }
    return cases;
}

TEST(CommonMessageDecoderSafety, hostileMessagesAreRefused) {
    for (const HostileCase &c : hostileCases()) {
        MessagePtr bounded(decodeExact(c.bytes, c.bytes.size(), true));
        EXPECT_FALSE(bounded) << c.name;
        // Oversized length fields aside, the message's own length bounds the
        // unbounded reader to the same bytes.
        if (get32(c.bytes, 16) <= c.bytes.size()) {
            // The two cases whose length field exceeds their buffer don't get here, because the
            // unbounded reader would have nothing to stop it at the end of the copy. The length of
            // 27 does, being below the buffer's 28.
            MessagePtr unbounded(decodeExact(c.bytes, c.bytes.size(), false));
            EXPECT_FALSE(unbounded) << c.name;
        }
    }
}

TEST(CommonMessageDecoderSafety, lengthFieldBiggerThanTheBufferIsRefused) {
    Bytes bytes = validMessages()[0];
    Bytes claimed = bytes;
    set32(claimed, 16, static_cast<uint32_t>(bytes.size() + 100));
    // Only the bounded reader can be asked, as nothing but the size passed in contradicts the
    // claim of 100 extra bytes.
    MessagePtr decoded(decodeExact(claimed, claimed.size(), true));
    EXPECT_FALSE(decoded);
}

TEST(CommonMessageDecoderSafety, nullAndTinyInputs) {
    EXPECT_EQ(ko_readMessageFromBuffer(nullptr), nullptr);
    // The size of 100 makes sure that the null pointer itself is what gets refused, not an empty
    // buffer.
    EXPECT_EQ(ko_readMessageFromBufferBounded(nullptr, 100), nullptr);
    // A complete acknowledgement is 16 bytes, with the ticket in the last four. It has no length
    // field, so a reader that looked for one at offset 16 would run past the exact copy below.
    Bytes ack = {0x81, 0x77, 0x88, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (size_t size = 0; size < 16; ++size) {
        MessagePtr decoded(decodeExact(ack, size, true));
        EXPECT_FALSE(decoded) << size;
    }
    MessagePtr decoded(decodeExact(ack, 16, false));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ticket, 1u);
    // A control header that stops before its length field.
    Bytes control = controlHeader(0, 0);
    // One byte short: the length field ends at byte 19, so it takes 20 bytes to read it whole.
    MessagePtr partial(decodeExact(control, 19, true));
    EXPECT_FALSE(partial);
}

}  // namespace

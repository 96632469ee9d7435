// Framing received bytes into messages.
#include <gtest/gtest.h>

#include "koclient.h"

using namespace koclient;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes customBytes(uint32_t context, std::string_view data) {
    MessagePtr message = makeMessage(custom(context, 1, "agent", data));
    return encode(*message);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Builds the 24 bytes that open a message: 16 fixed ones, the claimed length with its highest byte
// first, then four zeros. header(5) ends its length in 00 00 00 05, whatever really follows.
Bytes header(uint32_t claimed) {
    Bytes bytes = {0x81, 0x77, 0x88, 0x80, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(claimed >> shift));
    bytes.resize(24, 0);
    return bytes;
}

// The contexts of the CMD_CUSTOM messages framed from the given feeds.
std::vector<uint32_t> contexts(const std::vector<Bytes> &feeds, FrameReader &reader) {
    std::vector<uint32_t> out;
    // Drains the reader after each feed, since one feed may complete several messages or none.
    // Each message must start with a CMD_CUSTOM, because its context is read without looking at
    // the tag.
    for (const Bytes &feed : feeds) {
        reader.feed(feed.data(), feed.size());
        while (MessagePtr message = reader.next()) out.push_back(message->first->command->info.custom.context);
    }
    return out;
}

TEST(KoclientFrameReader, framesResynchronisesAndSkipsWhatDoesNotDecode) {
    const Bytes a = customBytes(1, "one"), b = customBytes(2, "two");
    const Bytes big = customBytes(3, std::string(5000, 'x'));
    Bytes broken = customBytes(9, "broken");
    // Only the inner length changes. The message's own length still holds, so the reader frames it
    // whole, fails to decode it, counts it as malformed and goes on with the message behind it.
    broken[broken.size() - 9] ^= 0x40;  // the data's length runs past the message

    struct Case {
        const char *name;
        std::vector<Bytes> feeds;
        std::vector<uint32_t> expected;
        uint64_t malformed;
    };
    // The false frames claim 5 bytes and 0xFFFFFFFF bytes. Both are dropped as garbage, so their
    // malformed count stays 0; that count is for messages that were framed but did not decode.
    const std::vector<Case> cases = {
        {"two in one feed", {concat({a, b})}, {1, 2}, 0},
        {"garbage first", {concat({{9, 9, 9, 0x81, 0x77}, a})}, {1}, 0},
        {"split at the length field", {Bytes(a.begin(), a.begin() + 18), Bytes(a.begin() + 18, a.end())}, {1}, 0},
        {"long message", {Bytes(big.begin(), big.begin() + 1000), Bytes(big.begin() + 1000, big.end())}, {3}, 0},
        {"false frames", {concat({header(5), header(0xFFFFFFFFu), b})}, {2}, 0},
        {"undecodable message", {concat({broken, a})}, {1}, 1},
        {"magic split across feeds", {{1, 2, 0x81, 0x77, 0x88}, Bytes(a.begin() + 3, a.end())}, {1}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        EXPECT_EQ(contexts(c.feeds, reader), c.expected);
        EXPECT_EQ(reader.malformedMessages(), c.malformed);
        // Garbage and broken messages must leave nothing behind in the buffer either.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(KoclientFrameReader, byteByByteGivesTheSameMessages) {
    const Bytes stream = concat({{0, 1, 2}, customBytes(1, "a"), customBytes(2, std::string(3000, 'b')),
                                 {0x81, 0x77}, customBytes(3, "c")});
    std::vector<Bytes> feeds;
    // Feeding single bytes puts a feed boundary at every possible place, inside the magic, the
    // length and the data.
    for (uint8_t byte : stream) feeds.push_back({byte});
    FrameReader reader;
    EXPECT_EQ(contexts(feeds, reader), (std::vector<uint32_t>{1, 2, 3}));
    // Three leading bytes and the two between the messages make 5. Those two look like the start
    // of a message until the next byte proves otherwise.
    EXPECT_EQ(reader.discardedBytes(), 5u);
}

TEST(KoclientFrameReader, aClaimedLengthAllocatesNothingAhead) {
    FrameReader reader;
    // The largest length allowed is a valid claim, so the reader has to wait for the rest instead
    // of dropping the header. It holds 24 + 100 = 124 bytes meanwhile.
    Bytes claim = header(KO_MESSAGE_MAX_LENGTH);
    reader.feed(claim.data(), claim.size());
    Bytes some(100, 0);
    reader.feed(some.data(), some.size());
    EXPECT_EQ(reader.next(), nullptr);
    EXPECT_EQ(reader.buffered(), claim.size() + some.size()) << "only what arrived is held";
}

}  // namespace

// Cutting messages out of a stream, and what the receivers do with a message.
#include <deque>

#include "handler_recorder.h"
#include "message_handling.h"
#include "stream_framer.h"

using namespace sockettest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Feeds the framer the given reads (each cut further to the capacity asked)
// and collects the frames it delivers.
std::vector<Bytes> frame(std::deque<Bytes> reads, size_t *largestRead = nullptr) {
    std::vector<Bytes> frames;
    kosock::runStreamFramer(
        [&](void *into, size_t capacity) -> ssize_t {
            // Zero means the end of the stream, as with recv, and is what makes runStreamFramer
            // return.
            if (reads.empty()) return 0;
            Bytes &next = reads.front();
            // Like recv, a call hands over at most the capacity asked for and never joins two
            // entries. What does not fit stays at the front for the next call.
            size_t n = std::min(capacity, next.size());
            std::memcpy(into, next.data(), n);
            if (largestRead != nullptr) *largestRead = std::max(*largestRead, n);
            next.erase(next.begin(), next.begin() + static_cast<long>(n));
            // A used-up entry must go at once: left in place it would give a read of 0 bytes,
            // which means the end of the stream.
            if (next.empty()) reads.pop_front();
            return static_cast<ssize_t>(n);
        },
        [&](const uint8_t *bytes, uint32_t length) { frames.emplace_back(bytes, bytes + length); });
    return frames;
}

// Cuts the bytes into reads of the given size, the last one shorter: 2500 bytes in pieces of 1024
// give 1024, 1024 and 452. The size must be above zero, or the loop would never advance.
std::deque<Bytes> pieces(const Bytes &all, size_t size) {
    std::deque<Bytes> out;
    for (size_t at = 0; at < all.size(); at += size)
        out.emplace_back(all.begin() + static_cast<long>(at),
                         all.begin() + static_cast<long>(std::min(all.size(), at + size)));
    return out;
}

// A header with the magic and a claimed length, and nothing else.
Bytes fakeHeader(uint32_t claimedLength) {
    // Sixteen bytes: the magic first, the type (1) at offset 8 and a zero ticket at 12. The loop
    // appends the claimed length at offset 16, high byte first, so 3 becomes 0, 0, 0, 3. Its
    // counter must be signed, since the loop ends when it drops below zero. Four zero bytes then
    // fill the header up to 24.
    Bytes header = {0x81, 0x77, 0x88, 0x80, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(claimedLength >> shift));
    header.resize(24, 0);
    return header;
}

// Holds no 0x81, the first byte of the magic, so no frame can seem to start inside it.
const Bytes kGarbage = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// One stream for the framer: the reads in the order they arrive and the exact frames that must
// come out. An empty expected list means that nothing may be delivered.
struct FramerCase {
    const char *name;
    std::deque<Bytes> reads;
    std::vector<Bytes> expected;
};

TEST(SocketFramer, cutsResynchronisesAndSkipsFalseFrames) {
    const Bytes a = customMessage(1, 1, "first");
    const Bytes b = customMessage(2, 2, "second");
    const Bytes big = customMessage(3, 3, pattern(5000));
    // Makes sure that this message cannot fit in the framer's 1024-byte first read, so the cases
    // using it exercise the path for long frames.
    ASSERT_GT(big.size(), 5000u);

    // Each case breaks the stream in a different place. After garbage or a header with an
    // impossible length, the framer must still find the real message that follows; 3 is less than
    // the 24-byte header itself, and 0xFFFFFFF0 is nearly 4 GiB. In the two cases where the stream
    // ends early, the unfinished message must be dropped, not delivered short.
    const std::vector<FramerCase> cases = {
        {"two messages in one read", {concat({a, b})}, {a, b}},
        {"garbage before a message", {concat({kGarbage, a})}, {a}},
        {"split after 20 bytes", {Bytes(a.begin(), a.begin() + 20), Bytes(a.begin() + 20, a.end())}, {a}},
        {"long message in 1024-byte pieces", pieces(concat({big, b}), 1024), {big, b}},
        {"magic split across reads after garbage",
         {concat({kGarbage, Bytes(a.begin(), a.begin() + 2)}), Bytes(a.begin() + 2, a.end())}, {a}},
        {"length below the header", {concat({fakeHeader(3), a})}, {a}},
        {"length beyond the cap", {concat({fakeHeader(0xFFFFFFF0u), a})}, {a}},
        {"stream ends inside a long message", {Bytes(big.begin(), big.begin() + 3000)}, {}},
        {"stream ends inside a short message", {Bytes(a.begin(), a.end() - 1)}, {}},
    };
    for (const FramerCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The reads are passed by value because frame() uses them up; the case itself stays
        // unchanged.
        EXPECT_EQ(frame(c.reads), c.expected);
    }
}

TEST(SocketFramer, longFrameReadsOnlyItsOwnBytes) {
    // The framer asks for no more than the long frame still lacks, so the
    // next message's bytes stay in the stream for the fixed buffer.
    const Bytes big = customMessage(3, 3, pattern(5000));
    const Bytes next = customMessage(4, 4, "next");
    std::vector<size_t> asked;
    // Both messages sit in one entry, so only the capacity the framer asks for decides where a
    // read stops.
    std::deque<Bytes> reads = {concat({big, next})};
    std::vector<Bytes> frames;
    kosock::runStreamFramer(
        [&](void *into, size_t capacity) -> ssize_t {
            // Noted before the check for the end, so the last call, which returns 0, is in the
            // list too.
            asked.push_back(capacity);
            if (reads.empty()) return 0;
            Bytes &bytes = reads.front();
            size_t n = std::min(capacity, bytes.size());
            std::memcpy(into, bytes.data(), n);
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
            if (bytes.empty()) reads.pop_front();
            return static_cast<ssize_t>(n);
        },
        [&](const uint8_t *bytes, uint32_t length) { frames.emplace_back(bytes, bytes + length); });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], big);
    EXPECT_EQ(frames[1], next);
    ASSERT_GE(asked.size(), 2u);
    // With nothing buffered, the framer asks for its whole fixed buffer.
    EXPECT_EQ(asked[0], 1024u);
    // The first read took 1024 bytes of the long message. If that message were 5056 bytes long,
    // the second request would have to be 4032; a larger one would swallow the start of the next
    // message.
    EXPECT_EQ(asked[1], big.size() - 1024) << "only the rest of the long frame is read into it";
}

TEST(SocketMessageHandling, acksRegistrationAndCommandsGoWhereTheyBelong) {
    TestLink t;
    // An acknowledgement passes its ticket.
    Bytes ack = encode(ko_createMessage(KO_MESSAGE_ACKNOWLEDGEMENT, 99));
    ASSERT_EQ(ack.size(), 16u);
    EXPECT_TRUE(kosock::handleEncoded(t.link, ack.data(), static_cast<uint32_t>(ack.size())));
    // handleEncoded calls the handlers before it returns, so the record can be read without
    // waitUntil.
    EXPECT_EQ(Recorder::instance().tickets(), std::vector<uint32_t>{99});

    // CMD_REGISTER_AGENT replaces processUUID and extra and is not handed on;
    // the other commands are handed on in order.
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 5);
    // Contexts 1 and 2 stand on either side of the registration, so the record shows both that it
    // was left out and that the order was kept.
    addCommand(message, CMD_CUSTOM)->info.custom.context = 1;
    Command *reg = addCommand(message, CMD_REGISTER_AGENT);
    setString(reg->info.register_agent.processUUID, "new-process-uuid");
    setString(reg->info.register_agent.extra, "fifth");
    // Registration must not touch the link's agentName; the last check expects the name that
    // TestLink set.
    setString(reg->info.register_agent.agentName, "ignored");
    addCommand(message, CMD_CUSTOM)->info.custom.context = 2;
    Bytes control = encode(message);
    EXPECT_TRUE(kosock::handleEncoded(t.link, control.data(), static_cast<uint32_t>(control.size())));

    std::vector<Received> got = Recorder::instance().commands();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].context, 1u);
    EXPECT_EQ(got[1].context, 2u);
    // TestLink passes these strings to ko_free at the end of the scope, so the replacements must
    // be memory that ko_free can release.
    EXPECT_EQ(text(t.link.processUUID), "new-process-uuid");
    EXPECT_EQ(text(t.link.extra), "fifth");
    EXPECT_EQ(text(t.link.agentName), "testAgent");
}

TEST(SocketMessageHandling, malformedBytesReachNoHandler) {
    TestLink t;
    Bytes good = customMessage(1, 1, "payload");
    // The header still claims the full length, four bytes more than are passed in.
    Bytes truncated(good.begin(), good.end() - 4);
    Bytes badType = good;
    badType[11] = 7;
    for (const Bytes &bytes : {truncated, badType, Bytes(kGarbage)}) {
        // False means that the bytes were rejected. The checks after the loop then show that
        // neither handler was called for any of the three inputs.
        EXPECT_FALSE(kosock::handleEncoded(t.link, bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    EXPECT_TRUE(Recorder::instance().commands().empty());
    EXPECT_TRUE(Recorder::instance().tickets().empty());
}

TEST(SocketMessageHandling, handlersAreOptional) {
    // A zeroed link has null handlers and empty strings. Both messages must still give true, so
    // the result tells whether the bytes were a valid message, not whether anyone received it.
    AgentLink link{};
    Bytes ack = encode(ko_createMessage(KO_MESSAGE_ACKNOWLEDGEMENT, 1));
    Bytes control = customMessage(1, 1, "x");
    EXPECT_TRUE(kosock::handleEncoded(link, ack.data(), static_cast<uint32_t>(ack.size())));
    EXPECT_TRUE(kosock::handleEncoded(link, control.data(), static_cast<uint32_t>(control.size())));
    // There is no result to check here: the test passes if the call returns without using the null
    // handler.
    kosock::deliverNotice(link, CMD_CONTROLLER_AVAILABLE);
}

}  // namespace

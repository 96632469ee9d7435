// kotransport: the unit header, buffers, argument checks, and units written
// to a real loopback socket by one and by several threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#ifdef KOTEST_HAVE_KOSOCK
#include "kosock.h"
#endif
#include "kotransport.h"
#include "transport_units.h"

namespace kotest {
namespace {

// Tests the framing that precedes each unit, the buffer allocator, the refusal of bad arguments,
// and then whole streams over a loopback TCP connection. In the stream tests a LoopbackReader owns
// both ends of the connection, and a second thread drains it while units are written, since unread
// data would in time stall the writers. Closing the writing end is what ends the reader; only
// after joining it does the test walk the received bytes, header by header, and pass each payload
// to a UnitChecker. The checker finds damaged, missing or reordered units from what fillUnit or
// writeUnitsOf put into them.
TEST(BindingTransportHeader, EncodesAndDecodesEveryKindAndLength) {
    struct Case {
        uint32_t kind;
        uint32_t length;
    };
    for (const Case &c : {Case{KOTRANSPORT_BYTES, 0}, Case{KOTRANSPORT_UTF8, 1}, Case{KOTRANSPORT_UTF16, 1024},
                          Case{KOTRANSPORT_BYTES, 0xFFFF}, Case{KOTRANSPORT_UTF8, 0x1234}}) {
        unsigned char header[KOTRANSPORT_UNIT_HEADER_SIZE];
        kotransport_encodeUnitHeader(header, c.kind, c.length);
        EXPECT_EQ(header[0], 'K');
        EXPECT_EQ(header[1], 'U');
        EXPECT_EQ(header[2], 1);
        EXPECT_EQ(header[3], c.kind);
        EXPECT_EQ(header[4] | header[5], 0);
        // The low 16 bits of the length are in bytes 8 and 9, high byte first: 0x1234 gives 0x12
        // and 0x34, and 1024 gives 4 and 0.
        EXPECT_EQ((header[8] << 8) | header[9], static_cast<int>(c.length & 0xFFFF));  // big-endian
        // No case uses 99, so a decoder that returns 1 without filling in its results is caught.
        uint32_t kind = 99, length = 99;
        ASSERT_EQ(kotransport_decodeUnitHeader(header, sizeof(header), &kind, &length), 1);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(length, c.length);
        // One byte too few gives 0, not -1: the header is incomplete rather than wrong.
        EXPECT_EQ(kotransport_decodeUnitHeader(header, sizeof(header) - 1, &kind, &length), 0);
    }
}

TEST(BindingTransportHeader, RejectsBytesThatAreNoUnitHeader) {
    unsigned char good[KOTRANSPORT_UNIT_HEADER_SIZE];
    kotransport_encodeUnitHeader(good, KOTRANSPORT_BYTES, 10);
    struct Case {
        std::size_t offset;
        unsigned char value;
    };
    // Each case spoils a single byte of a good header, so each check in the decoder has to work by
    // itself. Kind 3 is the first value past the valid kinds.
    for (const Case &c : {Case{0, 'X'}, Case{1, 'X'}, Case{2, 2}, Case{3, 3}, Case{7, 1}}) {
        unsigned char bad[KOTRANSPORT_UNIT_HEADER_SIZE];
        std::memcpy(bad, good, sizeof(bad));
        bad[c.offset] = c.value;
        // Both result pointers may be null when the caller only wants the verdict.
        EXPECT_EQ(kotransport_decodeUnitHeader(bad, sizeof(bad), nullptr, nullptr), -1) << "offset " << c.offset;
    }
    // A null pointer counts as no data, 0, even with a length of 10.
    EXPECT_EQ(kotransport_decodeUnitHeader(nullptr, 10, nullptr, nullptr), 0);
}

TEST(BindingTransportBuffers, BuffersHoldTheirWholeSize) {
    for (uint16_t size : {uint16_t{0}, uint16_t{1}, uint16_t{1024}, uint16_t{0xFFFF}}) {
        auto *buffer = static_cast<unsigned char *>(kotransport_allocBuffer(size));
        ASSERT_NE(buffer, nullptr);
        // A buffer of size 0 must still be a real allocation with room for one byte, which is
        // written here.
        std::memset(buffer, 0x5A, size == 0 ? 1 : size);  // ASan checks the extent
        kotransport_freeBuffer(buffer);
    }
    kotransport_freeBuffer(nullptr);
}

TEST(BindingTransportWrite, RefusesBadArgumentsWithTheArgumentError) {
    unsigned char data[8] = {};
    KOTransportChannel unknownKind{1, 3};
    KOTransportChannel nullShm{KOTRANSPORT_SHM, 0};
    // This value does not fit an int descriptor and must be refused, not cut down to one.
    KOTransportChannel hugeSocket{KOTRANSPORT_SOCKET, UINTPTR_MAX};
    // Used only with a null buffer or a bad data kind. Both must be refused before the descriptor
    // is touched, whatever 3 refers to in the test process.
    KOTransportChannel closedSocket{KOTRANSPORT_SOCKET, 3};
    struct Case {
        const char *what;
        const KOTransportChannel *channel;
        uint32_t kind;
        const void *buffer;
        uint16_t length;
    };
    for (const Case &c : {Case{"no channel", nullptr, 0, data, 8}, Case{"unknown channel kind", &unknownKind, 0, data, 8},
                          Case{"no ring handle", &nullShm, 0, data, 8}, Case{"bad descriptor", &hugeSocket, 0, data, 8},
                          Case{"no buffer", &closedSocket, 0, nullptr, 8}, Case{"bad data kind", &closedSocket, 3, data, 8}}) {
        // Cleared for each case, so that the error left by the previous one cannot satisfy the
        // check.
        ko_setLastError(0, 0);
        EXPECT_EQ(kotransport_write(c.channel, c.kind, c.buffer, c.length), -1) << c.what;
        EXPECT_EQ(ko_getLastErrorMajor(), KOTRANSPORT_ERR_ARGUMENT) << c.what;
    }
}

// A loopback TCP server with one accepted connection, read to the end by a
// thread.
class LoopbackReader {
public:
    LoopbackReader() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port; getsockname below writes the chosen one back
        // into address for the connect.
        address.sin_port = 0;
        socklen_t size = sizeof(address);
        // EXPECT is used because the fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size), 0);
#ifdef KOTEST_HAVE_KOSOCK
        // As an agent connects to a client's data port.
        EXPECT_EQ(ko_connectToTCPServer(address.sin_addr.s_addr, ntohs(address.sin_port), &writer_), 0);
#else
        writer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(writer_, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
#endif
        // The kernel completes the connection through the listen backlog, so connecting and
        // accepting can follow each other on one thread.
        reader_ = ::accept(listener_, nullptr, nullptr);
        EXPECT_GE(reader_, 0);
    }
    ~LoopbackReader() {
        closeWriter();
        closeReader();
        ::close(listener_);
    }
    // The channel holds only the descriptor number and does not own it; it must not be used after
    // closeWriter.
    KOTransportChannel channel() const { return {KOTRANSPORT_SOCKET, static_cast<uintptr_t>(writer_)}; }
    void closeWriter() {
        if (writer_ >= 0) ::close(writer_);
        // The -1 makes a second call do nothing. Tests close this end early and the destructor
        // calls again, when the old number might already belong to another file.
        writer_ = -1;
    }
    void closeReader() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }
    // Everything until the writer closes.
    std::vector<unsigned char> readAll() {
        std::vector<unsigned char> bytes;
        unsigned char chunk[65536];
        for (;;) {
            // 0 means the writer closed and a negative value an error; both end the loop. A chunk
            // may hold part of a unit or several, so units are separated only after everything has
            // been read.
            ssize_t n = ::recv(reader_, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

private:
    int listener_ = -1;
    int writer_ = -1;
    int reader_ = -1;
};

TEST(BindingTransportSocket, DeliversEveryUnitIntactAndInOrder) {
    LoopbackReader loopback;
    KOTransportChannel channel = loopback.channel();
    std::vector<unsigned char> received;
    std::thread reader([&] { received = loopback.readAll(); });

    constexpr uint32_t kUnits = 3000;
    // One buffer of the largest size serves all units, so kotransport_write must be finished with
    // it on return: the next fillUnit overwrites it.
    void *buffer = kotransport_allocBuffer(0xFFFF);
    for (uint32_t seq = 0; seq < kUnits; ++seq) {
        uint16_t length = unitLength(seq);
        fillUnit(static_cast<unsigned char *>(buffer), 0, seq, length);
        ASSERT_EQ(kotransport_write(&channel, seq % 3, buffer, length), 0) << "unit " << seq;
    }
    kotransport_freeBuffer(buffer);
    // The close must come before the join, because readAll returns only at the end of the stream.
    loopback.closeWriter();
    reader.join();

    UnitChecker checker(1);
    std::size_t at = 0;
    while (at < received.size()) {
        uint32_t kind = 0, length = 0;
        ASSERT_EQ(kotransport_decodeUnitHeader(&received[at], static_cast<uint32_t>(received.size() - at), &kind,
                                               &length),
                  1)
            << "at byte " << at;
        // Checked before the payload is touched, so a truncated last unit fails here and is not
        // read past the end.
        ASSERT_LE(at + KOTRANSPORT_UNIT_HEADER_SIZE + length, received.size());
        const unsigned char *payload = &received[at + KOTRANSPORT_UNIT_HEADER_SIZE];
        ASSERT_TRUE(checker.check(payload, length)) << checker.error();
        // The kind was chosen as seq % 3, so unit 7 must carry kind 1. This ties each header to
        // its own payload.
        EXPECT_EQ(kind, checker.lastSeq(0) % 3);
        at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
    }
    // The loop only judges what arrived; this finds units missing at the end.
    EXPECT_TRUE(checker.complete(kUnits)) << checker.error();
}

class BindingTransportSocketWriters : public testing::TestWithParam<bool> {};

// One unit per call, or batches of units (kotransport_writeUnits).
TEST_P(BindingTransportSocketWriters, UnitsFromSeveralThreadsNeverInterleave) {
    LoopbackReader loopback;
    KOTransportChannel channel = loopback.channel();
    std::vector<unsigned char> received;
    std::thread reader([&] { received = loopback.readAll(); });

    constexpr int kWriters = 4;
    constexpr uint32_t kUnits = 1500;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // Each writer marks its units with w, as only the order within one writer is fixed. At
            // seq 0 the four writers use unitLength of 0, 1, 2 and 3, so they do not all step
            // through the same lengths together.
            failures += writeUnitsOf(channel, KOTRANSPORT_BYTES, static_cast<uint8_t>(w), kUnits, GetParam(),
                                     [w](uint32_t seq) { return unitLength(seq * 7 + static_cast<uint32_t>(w)); });
        });
    // All writers must finish before the shared descriptor is closed, or their remaining writes
    // would fail.
    for (std::thread &t : writers) t.join();
    loopback.closeWriter();
    reader.join();
    EXPECT_EQ(failures.load(), 0);

    UnitChecker checker(kWriters);
    std::size_t at = 0;
    while (at < received.size()) {
        uint32_t kind = 0, length = 0;
        // If two units were mixed, the walk would land on payload bytes where a header belongs and
        // decoding would fail.
        ASSERT_EQ(kotransport_decodeUnitHeader(&received[at], static_cast<uint32_t>(received.size() - at), &kind,
                                               &length),
                  1);
        ASSERT_TRUE(checker.check(&received[at + KOTRANSPORT_UNIT_HEADER_SIZE], length)) << checker.error();
        at += KOTRANSPORT_UNIT_HEADER_SIZE + length;
    }
    // The count is per writer: 4 writers with 1500 units make 6000 in all.
    EXPECT_TRUE(checker.complete(kUnits)) << checker.error();
}

INSTANTIATE_TEST_SUITE_P(Calls, BindingTransportSocketWriters, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "batched" : "single"; });

TEST(BindingTransportSocket, AVanishedReaderFailsTheWriteWithoutASignal) {
    LoopbackReader loopback;
    KOTransportChannel channel = loopback.channel();
    loopback.closeReader();
    std::vector<unsigned char> buffer(60000, 0x33);
    int result = 0;
    // The first writes may still succeed, since the kernel accepts data before it learns that the
    // peer is gone; hence the repeats until one fails.
    for (int i = 0; i < 1000 && result == 0; ++i)
        result = kotransport_write(&channel, KOTRANSPORT_BYTES, buffer.data(), static_cast<uint16_t>(buffer.size()));
    // Reaching this line is part of the test: an unhandled SIGPIPE would have ended the process.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ko_getLastErrorMajor(), KOTRANSPORT_ERR_WRITE);
}

}  // namespace
}  // namespace kotest

// The bound datagram receiver against datagrams sent over loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>

#include "handler_recorder.h"
#include "udp_receiver.h"

using namespace sockettest;

namespace {

// Fixture that runs a DatagramReceiver on a loopback port picked by the kernel and talks to it
// from a second UDP socket. A test sends a datagram, reads the acknowledgement on sender_, and
// looks in the Recorder, which the receiver's thread fills, for what reached the handlers.
class SocketDatagram : public ::testing::Test {
protected:
    void SetUp() override {
        kosock::UniqueFd socket;
        ASSERT_TRUE(kosock::bindDatagramSocket(htonl(INADDR_LOOPBACK), 0, socket).ok);
        port_ = localPort(socket.get());
        ASSERT_TRUE(kosock::DatagramReceiver::start(t_.link, std::move(socket), receiver_).ok);
        // The socket was moved into start, so the port is read back through the link: the same
        // number shows that the link refers to the socket bound above.
        EXPECT_EQ(localPort(t_.link.socket), port_);
        sender_ = boundUdpSocket();
        ASSERT_GE(sender_.get(), 0);
    }
    // Runs even when SetUp stopped at a failed ASSERT, so receiver_ may still be null. The hook is
    // cleared because it may hold references to a test's local variables, which are gone by now.
    void TearDown() override {
        Recorder::instance().setBeforeCommand(nullptr);
        if (receiver_) receiver_->stop();
    }

    // A failed ASSERT leaves only this helper, not the calling test. An empty vector sends a real
    // zero-length datagram, for which sendto returns 0.
    void send(const std::vector<uint8_t> &bytes) {
        sockaddr_in to = loopback(port_);
        ASSERT_EQ(::sendto(sender_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next datagram the sender receives (empty after the wait).
    std::vector<uint8_t> nextReply() {
        std::vector<uint8_t> bytes(2048);
        if (!readable(sender_.get())) return {};
        ssize_t got = ::recv(sender_.get(), bytes.data(), bytes.size(), 0);
        // A recv error (-1) also becomes an empty reply, so callers see it as no reply at all.
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return bytes;
    }

    // Checks the magic at offset 0, the type at 8 and the ticket at 12. The size is asserted
    // first, so an empty reply ends here and is not read out of bounds.
    static void expectAck(const std::vector<uint8_t> &reply, uint32_t ticket) {
        ASSERT_EQ(reply.size(), 16u);
        EXPECT_EQ(bigEndian(reply.data()), KO_MESSAGE_MAGIC);
        EXPECT_EQ(bigEndian(reply.data() + 8), 0u) << "an acknowledgement";
        EXPECT_EQ(bigEndian(reply.data() + 12), ticket);
    }

    TestLink t_;
    uint16_t port_ = 0;
    Fd sender_;
    std::unique_ptr<kosock::DatagramReceiver> receiver_;
};

TEST_F(SocketDatagram, receivesA3000ByteDatagramWholeAndAcknowledgesIt) {
    // The rest of the message takes 56 bytes, so 2944 bytes of data make exactly 3000.
    const std::string data = pattern(3000 - 56);
    std::vector<uint8_t> datagram = customMessage(31, 5, data);
    ASSERT_EQ(datagram.size(), 3000u);
    send(datagram);
    expectAck(nextReply(), 31);
    // The acknowledgement goes out before the command is handled, so having the reply does not
    // mean the command is recorded yet.
    ASSERT_TRUE(Recorder::instance().waitUntil([] { return Recorder::instance().count(CMD_CUSTOM) == 1; }));
    Received got = Recorder::instance().commands().at(0);
    EXPECT_EQ(got.context, 5u);
    EXPECT_EQ(got.data, data);
}

TEST_F(SocketDatagram, acknowledgesBeforeHandlingTheCommands) {
    // The handler holds the receiver until the test has the acknowledgement
    // in hand; an acknowledgement sent only after handling never arrives in
    // time and the handler records that.
    std::mutex mutex;
    std::condition_variable arrived;
    bool ackSeen = false;
    // Stays -1 if the hook never runs; 0 means the acknowledgement came first, 1 that the wait ran
    // out.
    std::atomic<int> handledBeforeAck{-1};
    Recorder::instance().setBeforeCommand([&](const Command &) {
        std::unique_lock<std::mutex> lock(mutex);
        bool seen = arrived.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return ackSeen; });
        handledBeforeAck = seen ? 0 : 1;
    });
    send(customMessage(8, 1, "order"));
    std::vector<uint8_t> reply = nextReply();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Without a reply ackSeen stays false, so the hook waits its full time and stores 1.
        ackSeen = !reply.empty();
    }
    arrived.notify_all();
    expectAck(reply, 8);
    // A command is recorded only after its hook has returned, so once this holds the hook no
    // longer uses the locals it captured by reference.
    ASSERT_TRUE(Recorder::instance().waitUntil([] { return Recorder::instance().count(CMD_CUSTOM) == 1; }));
    EXPECT_EQ(handledBeforeAck.load(), 0);
}

TEST_F(SocketDatagram, dropsMalformedDatagramsAndKeepsServing) {
    std::vector<uint8_t> good = customMessage(50, 3, "after the junk");
    std::vector<uint8_t> truncated(good.begin(), good.end() - 3);
    std::vector<uint8_t> badType = good;
    // Byte 11 is the low byte of the big-endian type at offset 8, so the type becomes 9.
    badType[11] = 9;
    std::vector<uint8_t> liar = good;  // claims more than the datagram holds
    // The claimed length is big-endian at offset 16; 0x10 in its third byte makes it at least
    // 0x1000, or 4096 bytes, far more than is sent.
    liar[18] = 0x10;
    const std::vector<std::vector<uint8_t>> junk = {{}, {0x81, 0x77}, truncated, badType, liar,
                                                    std::vector<uint8_t>(1500, 0xEE)};
    for (const std::vector<uint8_t> &datagram : junk) send(datagram);
    send(good);

    // The first reply is the good message's: nothing acknowledged the junk.
    expectAck(nextReply(), 50);
    ASSERT_TRUE(Recorder::instance().waitUntil([] { return Recorder::instance().count(CMD_CUSTOM) == 1; }));
    // Counts commands of every tag, while the wait above looks only at CMD_CUSTOM.
    EXPECT_EQ(Recorder::instance().commands().size(), 1u);
    EXPECT_EQ(Recorder::instance().commands().at(0).data, "after the junk");
}

TEST_F(SocketDatagram, passesAcknowledgementTicketsWithoutReplying) {
    send(encode(ko_createMessage(KO_MESSAGE_ACKNOWLEDGEMENT, 1234)));
    send(customMessage(2, 2, "then this"));
    // Had the acknowledgement been answered, that reply would have come first, so ticket 2 here
    // shows it was not.
    expectAck(nextReply(), 2);
    ASSERT_TRUE(Recorder::instance().waitUntil([] { return Recorder::instance().count(CMD_CUSTOM) == 1; }));
    EXPECT_EQ(Recorder::instance().tickets(), std::vector<uint32_t>{1234});
}

// The port is held on every address, so a second bind to it must fail. The 7 in connected shows
// that the call itself sets the field to 0, and the cleared last error that 50 is not a leftover.
TEST(SocketDatagramServer, bindFailureSetsMajor50) {
    Fd taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    const uint16_t port = localPort(taken.get());

    AgentLink link{};
    link.connected = 7;
    ko_setLastError(0, 0);
    EXPECT_EQ(ko_createBoundUDPServer(port, &link), -1);
    EXPECT_EQ(ko_getLastErrorMajor(), 50u);
    EXPECT_EQ(ko_getLastErrorMinor(), static_cast<uint32_t>(EADDRINUSE));
    EXPECT_EQ(link.connected, 0u);
}

// The exported receiver never stops, so it runs in a child process.
void runExportedReceiver() {
    // Static because the receiver goes on using the link until the process ends. Each failing step
    // has its own exit code, 2 to 7, and the final _Exit skips static destructors, so the link's
    // strings are not freed under the running receiver.
    static sockettest::TestLink t;
    if (ko_createBoundUDPServer(0, &t.link) != 0) std::exit(2);
    if (!(::fcntl(t.link.socket, F_GETFD) & FD_CLOEXEC)) std::exit(3);
    Fd sender = boundUdpSocket();
    sockaddr_in to = loopback(localPort(t.link.socket));
    std::vector<uint8_t> bytes = customMessage(77, 1, pattern(2500));
    ::sendto(sender.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    uint8_t reply[64];
    if (!readable(sender.get()) || ::recv(sender.get(), reply, sizeof reply, 0) != 16) std::exit(4);
    if (bigEndian(reply + 12) != 77) std::exit(5);
    if (!Recorder::instance().waitUntil([] { return Recorder::instance().count(CMD_CUSTOM) == 1; })) std::exit(6);
    if (Recorder::instance().commands().at(0).data != pattern(2500)) std::exit(7);
    std::_Exit(0);
}

TEST(SocketDatagramServer, exportedReceiverAcknowledgesAndHandles) {
    // In this style the child starts the test binary afresh instead of only forking, which matters
    // as earlier tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runExportedReceiver(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

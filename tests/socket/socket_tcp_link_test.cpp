// The agent-side TCP link against a "daemon" played by the test on loopback.
#include <netinet/tcp.h>

#include "handler_recorder.h"
#include "tcp_link.h"

using namespace sockettest;

namespace {

// Plays the daemon for a kosock::TcpLink: the test owns a loopback socket, and what the link
// reports is collected by the shared Recorder. SetUp() binds a port without listening, so each
// test decides through listen() when connection attempts turn from refused to accepted.
// startLink() needs that port and fills link_, which the wait helpers then use. The tests keep in
// step with the link by waiting on its attempt counter, on recorded commands or on an announcement
// read from an accepted socket, never by sleeping for a fixed time.
class SocketTcpLink : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = boundTcpSocket();  // bound, not listening: connects are refused
        ASSERT_GE(daemon_.get(), 0);
        port_ = localPort(daemon_.get());
    }

    void startLink() {
        ASSERT_TRUE(kosock::TcpLink::start(t_.link, loopback(port_), link_).ok);
        EXPECT_NE(t_.link.threadId, 0u);
    }

    void TearDown() override {
        // link_ is null when a test ended before the link was started. Tests that stop the link
        // themselves get a second stop() here, so stop() has to bear repeated calls.
        if (link_) link_->stop();
    }

    bool waitForAttempts(uint32_t count) {
        // The comparison is >= because the link goes on trying while the test waits: the counter
        // may pass the wanted number between two checks.
        return Recorder::instance().waitUntil([&] { return link_->attempts() >= count; });
    }
    bool waitForCount(uint32_t tag, size_t count) {
        return Recorder::instance().waitUntil([&] { return Recorder::instance().count(tag) >= count; });
    }

    // Expects one CMD_AGENT_ACTIVE announcing the test agent on peer.
    void expectAgentActive(int peer, const std::string &processUUID) {
        Message *message = readMessage(peer);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->type, 1u);
        ASSERT_EQ(message->commandCount, 1u);
        const Command &command = *message->first->command;
        EXPECT_EQ(command.tag, static_cast<uint32_t>(CMD_AGENT_ACTIVE));
        const KOCmdAgentInfo &info = command.info.agent_active;
        EXPECT_EQ(info.context, 0u);
        EXPECT_EQ(info.processId, 4242u);
        // The process UUID is the one field passed in, because it changes within a connection's
        // history: a registration reply from the daemon replaces it for later announcements.
        EXPECT_EQ(text(info.processUUID), processUUID);
        EXPECT_EQ(text(info.agentName), "testAgent");
        EXPECT_EQ(text(info.agentUUID), "11111111-2222-3333-4444-555555555555");
        EXPECT_EQ(text(info.agentType), "Profiler");
        // readMessage() hands over a decoded message that belongs to the caller, so it is released
        // once its strings have been compared.
        ko_destroyMessage(message, 1);
    }

    // Stops listening while keeping the port: close, bind again unlistened.
    void stopListening() {
        // The old socket has to be closed before the new one is bound, since both want the same
        // port. port_ stays as it was, so the address the link was started with remains right.
        daemon_.reset();
        daemon_ = boundTcpSocket(port_);
        ASSERT_GE(daemon_.get(), 0) << "port " << port_ << " was taken";
    }

    // Members are destroyed in reverse order, so link_ goes before the t_ it was started on. Keep
    // t_ declared above it.
    TestLink t_;
    Fd daemon_;
    uint16_t port_ = 0;
    std::unique_ptr<kosock::TcpLink> link_;
};

TEST_F(SocketTcpLink, announcesUnavailableOnceThenAvailableAndAgentActive) {
    startLink();
    // By the third attempt at least two have failed, so the count of 1 below shows that
    // UNAVAILABLE is reported for the series and not for each failure.
    ASSERT_TRUE(waitForAttempts(3)) << "the link keeps retrying";
    EXPECT_EQ(Recorder::instance().count(CMD_CONTROLLER_UNAVAILABLE), 1u);
    EXPECT_EQ(__atomic_load_n(&t_.link.connected, __ATOMIC_ACQUIRE), 0u);

    // The socket bound in SetUp() starts listening on the port the link is already trying, so a
    // later retry gets through without the link being told anything.
    ASSERT_EQ(::listen(daemon_.get(), 4), 0);
    Fd peer = acceptOne(daemon_.get());
    ASSERT_GE(peer.get(), 0);
    expectAgentActive(peer.get(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

    // No wait is needed here: the peer has already read the announcement, and AVAILABLE has to be
    // recorded before that is sent. The two entries are the single UNAVAILABLE from the refused
    // attempts and this AVAILABLE.
    std::vector<Received> got = Recorder::instance().commands();
    ASSERT_EQ(got.size(), 2u) << "AVAILABLE is given before the announcement is sent";
    EXPECT_EQ(got[0].tag, static_cast<uint32_t>(CMD_CONTROLLER_UNAVAILABLE));
    EXPECT_EQ(got[0].agentName, "testAgent");
    EXPECT_EQ(got[1].tag, static_cast<uint32_t>(CMD_CONTROLLER_AVAILABLE));
    EXPECT_EQ(got[1].agentName, "testAgent");
    EXPECT_EQ(__atomic_load_n(&t_.link.connected, __ATOMIC_ACQUIRE), 1u);

    int socket = __atomic_load_n(&t_.link.socket, __ATOMIC_ACQUIRE);
    ASSERT_GE(socket, 0);
    // Close-on-exec keeps programs started by the agent's process from inheriting the connection
    // and holding it open.
    EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC);
    // Starts at 0 so that a failing getsockopt() leaves a value the check rejects.
    int keepAlive = 0;
    socklen_t size = sizeof keepAlive;
    ::getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &size);
    EXPECT_EQ(keepAlive, 1);
}

TEST_F(SocketTcpLink, reconnectsAndAnnouncesUnavailabilityOnlyWhenTheFirstNewAttemptFails) {
    // Listening comes before the start, so the very first attempt succeeds and no UNAVAILABLE may
    // appear.
    ASSERT_EQ(::listen(daemon_.get(), 4), 0);
    startLink();
    Fd peer = acceptOne(daemon_.get());
    ASSERT_GE(peer.get(), 0);
    expectAgentActive(peer.get(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    EXPECT_EQ(Recorder::instance().count(CMD_CONTROLLER_UNAVAILABLE), 0u);

    // The daemon drops the connection but still listens: straight back.
    peer.reset();
    // The listener was left open, so the first new attempt connects. That is why the UNAVAILABLE
    // count must still be 0 after the second AVAILABLE.
    Fd again = acceptOne(daemon_.get());
    ASSERT_GE(again.get(), 0);
    expectAgentActive(again.get(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    ASSERT_TRUE(waitForCount(CMD_CONTROLLER_AVAILABLE, 2));
    EXPECT_EQ(Recorder::instance().count(CMD_CONTROLLER_UNAVAILABLE), 0u);

    // The daemon goes away: one UNAVAILABLE for the whole series of retries.
    const uint32_t before = link_->attempts();
    // The order matters: the listener goes first, then the connection. Dropping the connection
    // first would let the link reconnect at once to a port still listening, and no attempt would
    // fail.
    stopListening();
    again.reset();
    // The counter was read before the connection was dropped, so three more attempts contain at
    // least two refusals, yet only one UNAVAILABLE may have been added.
    ASSERT_TRUE(waitForAttempts(before + 3));
    EXPECT_EQ(Recorder::instance().count(CMD_CONTROLLER_UNAVAILABLE), 1u);
    EXPECT_EQ(__atomic_load_n(&t_.link.connected, __ATOMIC_ACQUIRE), 0u);

    ASSERT_EQ(::listen(daemon_.get(), 4), 0);
    Fd third = acceptOne(daemon_.get());
    ASSERT_GE(third.get(), 0);
    expectAgentActive(third.get(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    EXPECT_TRUE(waitForCount(CMD_CONTROLLER_AVAILABLE, 3));
}

TEST_F(SocketTcpLink, handsOnWhatTheDaemonSendsAndSurvivesGarbage) {
    ASSERT_EQ(::listen(daemon_.get(), 4), 0);
    startLink();
    Fd peer = acceptOne(daemon_.get());
    ASSERT_GE(peer.get(), 0);
    expectAgentActive(peer.get(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

    // A registration reply, garbage, a false frame, an undecodable message,
    // a small and a long command, sent in uneven pieces.
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, 0);
    Command *reg = addCommand(message, CMD_REGISTER_AGENT);
    setString(reg->info.register_agent.processUUID, "registered-process");
    setString(reg->info.register_agent.extra, "node");
    std::vector<uint8_t> stream = encode(message);
    const std::vector<uint8_t> garbage = {0x81, 0x77, 0x88, 1, 2, 3, 0x81, 0x77, 0x88, 0x80, 0, 0, 1, 0,
                                          0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};  // claims 2 bytes
    stream.insert(stream.end(), garbage.begin(), garbage.end());
    // This message goes ahead of both good ones, so if it were handed on, its context 9 would turn
    // up before contexts 1 and 2 in the commands checked below.
    std::vector<uint8_t> broken = customMessage(0, 9, "broken");
    broken[broken.size() - 9] ^= 0x40;  // its data's length now runs past the message
    stream.insert(stream.end(), broken.begin(), broken.end());
    // At 6000 bytes this command cannot fit in one 700-byte piece, so the link has to join several
    // reads to complete it.
    const std::string longData = pattern(6000);
    for (const std::vector<uint8_t> &m : {customMessage(0, 1, "small"), customMessage(0, 2, longData)})
        stream.insert(stream.end(), m.begin(), m.end());
    // The cuts ignore message borders, so headers and data may be split anywhere. The last piece
    // is shortened by std::min: with a stream of 6500 bytes, the piece at 6300 holds 200.
    for (size_t at = 0; at < stream.size(); at += 700) {
        std::vector<uint8_t> piece(stream.begin() + static_cast<long>(at),
                                   stream.begin() + static_cast<long>(std::min(stream.size(), at + 700)));
        ASSERT_TRUE(sendAll(peer.get(), piece));
    }

    ASSERT_TRUE(waitForCount(CMD_CUSTOM, 2));
    std::vector<Received> customs;
    for (const Received &r : Recorder::instance().commands())
        if (r.tag == CMD_CUSTOM) customs.push_back(r);
    ASSERT_EQ(customs.size(), 2u) << "the broken message is skipped";
    EXPECT_EQ(customs[0].context, 1u);
    EXPECT_EQ(customs[0].data, "small");
    EXPECT_EQ(customs[1].context, 2u);
    EXPECT_EQ(customs[1].data, longData);
    // The registration came first in the stream, so it was dealt with before the custom commands
    // arrived. The link keeps it to itself; its effect shows in the next announcement.
    EXPECT_EQ(Recorder::instance().count(CMD_REGISTER_AGENT), 0u);

    // The next announcement carries the process UUID the daemon assigned.
    peer.reset();
    Fd again = acceptOne(daemon_.get());
    ASSERT_GE(again.get(), 0);
    expectAgentActive(again.get(), "registered-process");
    // The link is stopped before extra is read, because the string is a plain field of the shared
    // link structure and is not loaded atomically like connected and socket.
    link_->stop();
    EXPECT_EQ(text(t_.link.extra), "node");
}

TEST_F(SocketTcpLink, stopsPromptlyWhileRetrying) {
    startLink();
    // Nothing listens on the port, so after one attempt the link can only be failing or about to
    // retry, which is the state stop() has to interrupt.
    ASSERT_TRUE(waitForAttempts(1));
    link_->stop();  // must return although nothing ever listens
    const uint32_t attempts = link_->attempts();
    EXPECT_GE(attempts, 1u);
}

}  // namespace

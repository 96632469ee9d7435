// The client against a tiny daemon played by the test on loopback.
#include <gtest/gtest.h>

#include "loopback_server.h"

using namespace koclient;
using namespace clienttest;
using namespace std::chrono_literals;

namespace {

// The reply carries no process ids, so describe prints processIds=[]; tests tell such replies
// apart by context alone.
CommandPtr processList(uint32_t context) {
    CommandPtr command = makeCommand(CMD_PROCESS_LIST);
    command->info.process_list.context = context;
    return command;
}

// The failed expectation here is recorded but does not stop the calling test, so each caller must
// assert the returned pointer itself before using it.
std::unique_ptr<Client> connectTo(const LoopbackServer &server) {
    std::string error;
    std::unique_ptr<Client> client = Client::connect("127.0.0.1", server.port(), 5000ms, &error);
    EXPECT_TRUE(client) << error;
    return client;
}

TEST(KoclientClient, sendsMessagesTheDaemonCanDecode) {
    // The server's thread writes this string. It is declared outside the inner block so that it
    // outlives the server, whose destructor joins that thread before the string is read below.
    std::string seen;
    {
        LoopbackServer server([&](int fd) {
            FrameReader reader;
            if (MessagePtr message = readMessage(fd, reader)) seen = describe(*message);
        });
        // Declared after the server and so destroyed first: the connection is gone before the
        // server's destructor waits for the script.
        std::unique_ptr<Client> client = connectTo(server);
        ASSERT_TRUE(client);
        std::vector<CommandPtr> commands;
        commands.push_back(queryProcessList(3));
        commands.push_back(attachToAgent(4, 1234, "probe"));
        // Both commands travel in one message, so a single readMessage on the server side gets
        // them together and describe joins them with a semicolon.
        MessagePtr message = makeMessage(std::move(commands));
        ASSERT_TRUE(client->send(*message));
    }  // the server has read the message once it is gone
    EXPECT_EQ(seen, "message type=1 ticket=0: CMD_QUERY_PROCESS_LIST context=3; "
                    "CMD_ATTACH_TO_AGENT context=4 processId=1234 agentName=\"probe\"");
}

TEST(KoclientClient, waitsByTagAndContextKeepingTheRestQueuedInOrder) {
    LoopbackServer server([](int fd) {
        // Garbage, then a message of three commands, sent in two pieces.
        std::vector<CommandPtr> commands;
        commands.push_back(queryAgentList(5, 1));
        commands.push_back(processList(7));
        commands.push_back(processList(9));
        MessagePtr message = makeMessage(std::move(commands));
        // Three bytes that cannot start a message, so the client has to skip them before it finds
        // the first frame.
        std::vector<uint8_t> bytes = {1, 2, 3};
        std::vector<uint8_t> encoded = encode(*message);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
        // Cuts after 3 garbage bytes and 18 bytes of the message. The length field takes bytes 16
        // to 19 of a message, so the first piece ends in the middle of it and the client cannot
        // yet know how much to wait for.
        sendBytes(fd, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 21));
        sendBytes(fd, std::vector<uint8_t>(bytes.begin() + 21, bytes.end()));
        // Holds the connection open, so that the 50 ms wait below ends by its timeout and not
        // because the daemon hung up.
        waitForClose(fd);
    });
    std::unique_ptr<Client> client = connectTo(server);
    ASSERT_TRUE(client);

    // The wanted command is the last of the three. The wait has to pass over contexts 5 and 7 and
    // leave both in the queue, which makes the count below 2.
    CommandPtr nine = client->waitFor(CMD_PROCESS_LIST, 9u, 5000ms);
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->info.process_list.context, 9u);
    EXPECT_EQ(client->queued(), 2u);
    // An empty context accepts any context, so only the tag can rule out the two queued commands.
    EXPECT_EQ(client->waitFor(CMD_AGENT_ACTIVE, std::nullopt, 50ms), nullptr) << "nothing of that tag";
    EXPECT_EQ(client->queued(), 2u) << "a timed-out wait loses nothing";

    // Takes the oldest queued command whatever its tag. Context 5 must come before 7, the order in
    // which they were sent, although 9 was removed from behind them.
    CommandPtr first = client->next(1000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(describe(*first), "CMD_QUERY_AGENT_LIST context=5 processId=1");
    CommandPtr second = client->next(1000ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(describe(*second), "CMD_PROCESS_LIST context=7 processIds=[]");
    client->close();
}

TEST(KoclientClient, seesTheEndOfTheConnectionAndKeepsWhatArrived) {
    // The script returns right after sending, and the server then closes the socket, so the client
    // gets one command followed by the end of the stream.
    LoopbackServer server([](int fd) { sendCommand(fd, processList(1)); });
    std::unique_ptr<Client> client = connectTo(server);
    ASSERT_TRUE(client);
    // No such tag ever arrives. The wait meets the end of the connection and returns null, and the
    // command it read on the way must stay queued.
    EXPECT_EQ(client->waitFor(CMD_AGENT_LIST, std::nullopt, 5000ms), nullptr);
    EXPECT_TRUE(client->closed());
    std::vector<CommandPtr> rest = client->takeQueued();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]->tag, static_cast<uint32_t>(CMD_PROCESS_LIST));
}

TEST(KoclientClient, reportsWhyItCannotConnect) {
    // A bound socket that does not listen refuses connections.
    int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one at bind; getsockname then reads
    // the chosen number back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(refusing, reinterpret_cast<sockaddr *>(&address), &size);
    std::string error;
    // The socket is still open during this call, so no other process can take the port and start
    // answering on it.
    EXPECT_EQ(Client::connect("127.0.0.1", ntohs(address.sin_port), 2000ms, &error), nullptr);
    EXPECT_NE(error.find("cannot connect to 127.0.0.1:"), std::string::npos) << error;
    ::close(refusing);

    // The top-level name "invalid" is reserved and never resolves. The error string still holds
    // the previous failure, so the check below passes only if this call writes its own text.
    EXPECT_EQ(Client::connect("no-such-host.invalid", 1, 2000ms, &error), nullptr);
    EXPECT_NE(error.find("cannot resolve no-such-host.invalid"), std::string::npos) << error;
}

TEST(KoclientClient, givesUpWhenTheConnectTimesOut) {
    // A listener whose backlog is full lets further connects hang.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // On Linux a backlog of 0 still leaves room for one completed connection, which the filler
    // below takes up.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    std::string error;
    // Nothing here calls accept, so this connection stays in the queue and keeps its place while
    // the next connect is tried.
    std::unique_ptr<Client> filler = Client::connect("127.0.0.1", ntohs(address.sin_port), 2000ms, &error);
    ASSERT_TRUE(filler) << error;
    std::unique_ptr<Client> late = Client::connect("127.0.0.1", ntohs(address.sin_port), 300ms, &error);
    if (late) {
        ::close(listener);
        // The skip returns from the test at once, which is why the listener is closed before it.
        GTEST_SKIP() << "this kernel accepts connects beyond a full backlog";
    }
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    ::close(listener);
}

// The daemon's side of authentication: ask first, then answer by re-tagging.
void authenticatingDaemon(int fd, bool prompt, const char *password, bool answer) {
    if (prompt) {
        CommandPtr ask = makeCommand(CMD_AUTHENTICATION_FAILED);
        // Context 0 marks the request to authenticate. A refusal uses the same tag with a context
        // other than 0.
        ask->info.authentication_failed.context = 0;
        sendCommand(fd, std::move(ask));
    }
    FrameReader reader;
    MessagePtr message = readMessage(fd, reader);
    // Returning without a reply makes the server close the connection, which the client has to
    // report as Closed and not as Failed.
    if (!message || !answer) return;
    // Only a reference into the message, which must therefore live until the reply has been filled
    // in.
    const Command &request = *message->first->command;
    const bool good = text(request.info.authenticate.password) == password;
    // A refusal carries the length of the user name as its context: "alice" gives 5, which is not
    // 0 and so cannot pass for another prompt.
    CommandPtr reply = makeCommand(good ? CMD_AUTHENTICATION_SUCCESSFUL : CMD_AUTHENTICATION_FAILED);
    if (good)
        ko_copyKOSTRING(&reply->info.authentication_successful.user, &request.info.authenticate.user);
    else
        reply->info.authentication_failed.context = request.info.authenticate.user.length;
    sendCommand(fd, std::move(reply));
    waitForClose(fd);
}

TEST(KoclientClient, authenticates) {
    struct Case {
        const char *name;
        bool prompt;
        const char *password;
        bool answer;
        AuthResult expected;
    };
    const Case cases[] = {
        {"prompted, right password", true, "s3cret", true, AuthResult::Succeeded},
        {"prompted, wrong password", true, "other", true, AuthResult::Failed},
        {"not prompted, wrong password", false, "other", true, AuthResult::Failed},
        {"closed before answering", true, "s3cret", false, AuthResult::Closed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The script refers to the current case. That holds because the server is local to the
        // loop body and joins its thread before the next case begins.
        LoopbackServer server([&](int fd) { authenticatingDaemon(fd, c.prompt, c.password, c.answer); });
        std::unique_ptr<Client> client = connectTo(server);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->authenticate("alice", "s3cret", 5000ms), c.expected);
        // The unprompted case also receives CMD_AUTHENTICATION_FAILED, but with context 5, so it
        // must not count as a prompt.
        EXPECT_EQ(client->prompted(), c.prompt);
        client->close();
    }
}

TEST(KoclientClient, tracesSentAndReceivedCommands) {
    LoopbackServer server([](int fd) {
        FrameReader reader;
        // Replies only once the query has arrived, which fixes the order of the two traced lines.
        if (readMessage(fd, reader)) sendCommand(fd, processList(3));
        waitForClose(fd);
    });
    std::unique_ptr<Client> client = connectTo(server);
    ASSERT_TRUE(client);
    std::vector<std::string> lines;
    client->setTrace([&](const std::string &line) { lines.push_back(line); });
    ASSERT_TRUE(client->send(queryProcessList(3)));
    ASSERT_TRUE(client->waitFor(CMD_PROCESS_LIST, 3u, 5000ms));
    client->close();
    // Sent commands are marked with ">" and received ones with "<"; the rest of each line is the
    // text describe gives.
    EXPECT_EQ(lines, (std::vector<std::string>{"> CMD_QUERY_PROCESS_LIST context=3",
                                               "< CMD_PROCESS_LIST context=3 processIds=[]"}));
}

}  // namespace

namespace {

TEST(KoclientListener, acceptsTheDaemonsConnectionAndReadsItsStream) {
    std::string error;
    // Port 0 asks for any free port, so the daemon thread has to read the real one from port().
    std::unique_ptr<Listener> listener = Listener::open("127.0.0.1", 0, &error);
    ASSERT_TRUE(listener) << error;
    EXPECT_EQ(listener->accept(20ms), -1) << "no one has connected yet";

    // One mebibyte is more than a socket usually buffers, so the data arrives over many reads. It
    // is sent from another thread because the sender may block until this one reads.
    const std::string data(1 << 20, 'd');
    std::thread daemon([&] {
        std::unique_ptr<Client> channel = Client::connect("127.0.0.1", listener->port(), 5000ms);
        if (channel) sendBytes(channel->socket(), std::vector<uint8_t>(data.begin(), data.end()));
    });  // the channel closes when the thread's Client goes
    int socket = listener->accept(5000ms);
    ASSERT_GE(socket, 0);
    // The whole text can be compared because the stream ends when the thread's Client is
    // destroyed.
    EXPECT_EQ(readStream(socket, 5000ms), data);
    ::close(socket);
    // The thread uses data and listener by reference, so it must finish before they go out of
    // scope.
    daemon.join();

    EXPECT_EQ(Listener::open("not-an-address", 0, &error), nullptr);
    EXPECT_NE(error.find("not an IPv4 address"), std::string::npos);
}

}  // namespace

namespace {

TEST(KoclientClient, sendsRawBytesAndSeesTheDaemonHangUp) {
    LoopbackServer server([](int fd) {
        // Skips the garbage, answers the query, then hangs up.
        FrameReader reader;
        MessagePtr message = readMessage(fd, reader);
        if (!message) return;
        CommandPtr refusal = makeCommand(CMD_AUTHENTICATION_FAILED);
        // Any context but 0 makes this a refusal; 1 is also the value the wait below asks for.
        refusal->info.authentication_failed.context = 1;
        sendCommand(fd, std::move(refusal));
    });
    std::unique_ptr<Client> client = connectTo(server);
    ASSERT_TRUE(client);
    // The first three bytes match the start of a message, but the fourth is 0x00 where a message
    // has 0x80. The reader has to give up this near match and still find the query that follows.
    const uint8_t garbage[] = {0x81, 0x77, 0x88, 0x00, 1, 2, 3};
    ASSERT_TRUE(client->sendBytes(garbage, sizeof garbage));
    ASSERT_TRUE(client->send(queryProcessList(1)));
    EXPECT_TRUE(client->waitClosed(5000ms));
    // With a timeout of zero the command has to come from the queue, where waitClosed left it
    // while reading up to the end.
    CommandPtr refusal = client->waitFor(CMD_AUTHENTICATION_FAILED, 1u, 0ms);
    ASSERT_TRUE(refusal) << "what arrived before the end stays queued";
    EXPECT_FALSE(client->prompted()) << "number 1 is a refusal, not the request to authenticate";
}

}  // namespace

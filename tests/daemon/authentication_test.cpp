// The daemon's real connection thread, intake loop and dispatcher on one end
// of a socket pair, with access control on: the prompt, the gate and
// CMD_AUTHENTICATE. (A plain TCP client meets access control only when no
// secure server is configured, which a configuration file cannot express.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon.h"
#include "ko_e2e.h"

using namespace koe2e;

namespace {

class DaemonAuthentication : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_registry = ko_processListCreate();
        ko_mutexCreate(&g_registry->lock);
        g_config = ko_newAgentControllerConfiguration();
        g_config->aclEnabled = 1;
        User *denied = ko_addUser(g_config);
        ko_createKOSTRING(&denied->name, "denied");
        denied->authenticationType = KO_AUTHENTICATION_DENY;
        g_serverContext = new ServerContext{};
        g_serverContext->registry = g_registry;
        g_serverContext->clientHandler = dispatchMessage;
    }

    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peer_ = ends[0];
        auto *connection = new Connection{};
        connection->medium = KO_MEDIUM_SOCKET;
        connection->handle = ends[1];
        connection->server = g_serverContext;
        connection->handler = dispatchMessage;
        ClientEntry *client = ko_clientCreate();
        client->connection = connection;
        connection->owner = client;
        ASSERT_EQ(startConnectionThread(connection), 0);
        reader_ = std::thread([this] { readInto(peer_, inbox_); });
    }

    void TearDown() override {
        ::shutdown(peer_, SHUT_RDWR);
        reader_.join();
        ::close(peer_);
    }

    void send(const MessagePtr &message) {
        std::vector<char> bytes = encode(message.get());
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    uint32_t failedNumber(Millis timeout = kWait) {
        Received failed = inbox_.waitFor(CMD_AUTHENTICATION_FAILED, timeout);
        return failed ? failed->info.authentication_failed.context : 0xffffffffu;
    }

    int peer_ = -1;
    Inbox inbox_;
    std::thread reader_;
};

}  // namespace

TEST_F(DaemonAuthentication, newClientIsAskedToAuthenticateFirst) {
    EXPECT_EQ(failedNumber(), 0u);
    EXPECT_EQ(inbox_.tags(), std::vector<uint32_t>{CMD_AUTHENTICATION_FAILED});
}

TEST_F(DaemonAuthentication, anyOtherFirstCommandIsRefusedAndTheClientDisconnected) {
    ASSERT_EQ(failedNumber(), 0u);
    send(contextCommand(CMD_QUERY_PROCESS_LIST, 1));
    EXPECT_EQ(failedNumber(), 1u);
    EXPECT_TRUE(inbox_.waitClosed());
    EXPECT_FALSE(inbox_.waitFor(CMD_PROCESS_LIST, 0ms));
}

TEST_F(DaemonAuthentication, failedAuthenticationKeepsTheConnectionAndSkipsTheRestOfTheMessage) {
    ASSERT_EQ(failedNumber(), 0u);
    // Undefined user (no "ANY"), then a DENY user: both refused without a logon.
    MessagePtr message = authenticate("nobody", "pw");
    koe2e::addCommand(message.get(), CMD_QUERY_PROCESS_LIST)->info.query_process_list.context = 2;
    send(message);
    EXPECT_EQ(failedNumber(), 6u);  // the byte length of the user name
    send(authenticate("denied", "pw"));
    EXPECT_EQ(failedNumber(), 6u);
    send(authenticate("x", "pw"));
    EXPECT_EQ(failedNumber(), 1u);
    EXPECT_FALSE(inbox_.waitClosed(0ms));
    EXPECT_FALSE(inbox_.waitFor(CMD_PROCESS_LIST, 0ms));
    EXPECT_FALSE(inbox_.waitFor(CMD_AUTHENTICATION_SUCCESSFUL, 0ms));
}

TEST_F(DaemonAuthentication, undefinedAndDeniedUsersAreRefusedWithoutALogon) {
    // The suite configured "denied" (DENY) and no "ANY".
    EXPECT_EQ(checkCredentials("nobody", "pw"), 0);
    EXPECT_EQ(checkCredentials("denied", "pw"), 0);
    User *any = ko_addUser(g_config);
    ko_createKOSTRING(&any->name, "ANY");
    any->authenticationType = KO_AUTHENTICATION_DENY;
    EXPECT_EQ(checkCredentials("nobody", "pw"), 0);
}

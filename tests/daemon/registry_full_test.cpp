// A launch whose process the registry cannot hold: the started program is
// ended and the client gets the launch's error report, not silence. The
// daemon's real connection thread and dispatcher run on one end of a socket
// pair; the registry is made full by setting its count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon.h"
#include "ko_e2e.h"

using namespace koe2e;

namespace {

class DaemonRegistryFull : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_registry = ko_processListCreate();
        ko_mutexCreate(&g_registry->lock);
        g_config = ko_newAgentControllerConfiguration();
        // Kept for the whole program: the model cannot release it.
        configurations = ko_createConfigurationList();
        KOSTRING name;
        ko_createKOSTRING(&name, "default");
        Configuration *configuration = ko_getConfigurationByName(configurations, &name);
        ko_destroyKOSTRING(&name);
        Application *application = ko_addApplication(configuration);
        ko_createKOSTRING(&application->executable, "sleeper");
        ko_createKOSTRING(&application->path, "/bin/sleep");
        Parameter *seconds = ko_addApplicationParameter(application);
        ko_createKOSTRING(&seconds->value, "60");
        seconds->position = KO_POSITION_REPLACE;
        g_config->activeConfiguration = configuration;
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

    void launch(uint32_t context) {
        MessagePtr message = koe2e::newMessage();
        KOCmdLaunchProcess &request = koe2e::addCommand(message.get(), CMD_LAUNCH_PROCESS)->info.launch_process;
        request.context = context;
        setText(&request.executable, "sleeper");
        std::vector<char> bytes = encode(message.get());
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    static ConfigurationList *configurations;
    int peer_ = -1;
    Inbox inbox_;
    std::thread reader_;
};

ConfigurationList *DaemonRegistryFull::configurations = nullptr;

}  // namespace

TEST_F(DaemonRegistryFull, launchThatTheRegistryCannotHoldIsReportedFailed) {
    {
        RegistryLock lock;
        g_registry->processCount = 0xFFFF;
    }
    launch(9);
    Received error = inbox_.waitFor(CMD_ERROR_STRING);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->info.error_string.context, 9u);
    EXPECT_EQ(textOf(error->info.error_string.messageId), "QMX002");
    EXPECT_FALSE(inbox_.waitFor(CMD_PROCESS_LAUNCHED, Millis(0)));

    // With room again the same launch is registered and answered.
    {
        RegistryLock lock;
        g_registry->processCount = 0;
    }
    launch(10);
    Received launched = inbox_.waitFor(CMD_PROCESS_LAUNCHED);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->info.process_launched.context, 10u);
    ::kill(static_cast<pid_t>(launched->info.process_launched.processId), SIGKILL);
}

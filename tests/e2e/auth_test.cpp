// Client authentication through PAM (pam_wrapper with pam_matrix and a
// password file of the test): configured OS users with the right password
// get in; wrong passwords, undefined users, DENY users and "ANY" decide the
// rest; a rejected client's further commands are dropped; no password ever
// reaches the service log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "ko_e2e.h"

using namespace koe2e;

namespace {

const std::string kPamLibraryDirectory = "/usr/lib/x86_64-linux-gnu";
const std::string kWrapper = kPamLibraryDirectory + "/libpam_wrapper.so";
const std::string kMatrix = kPamLibraryDirectory + "/pam_wrapper/pam_matrix.so";
// The PAM service the daemon is given; without one it uses "login".
constexpr const char *kService = "kotest";
constexpr const char *kDefaultService = "login";

struct Account {
    const char *user;
    const char *password;
};
// Every account the PAM password file knows.
const Account kAccounts[] = {
    {"alice", "Alice-pw-4711"}, {"bob", "Bob-pw-0815"}, {"mallory", "Mallory-pw-1234"}, {"carol", "Carol-pw-2718"}};

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct AuthCase {
    const char *user;
    const char *password;
    bool accepted;
};

struct AuthConfiguration {
    const char *name;
    std::string users;  // UserDefinition elements
    std::vector<AuthCase> cases;
    bool defaultService = false;  // KO_PAM_SERVICE unset
};

void PrintTo(const AuthConfiguration &configuration, std::ostream *out) { *out << configuration.name; }

class ClientAuthentication : public ::testing::TestWithParam<AuthConfiguration> {
protected:
    void SetUp() override {
        if (!exists(kWrapper) || !exists(kMatrix)) GTEST_SKIP() << "libpam-wrapper is not installed";
        const std::string serviceDirectory = pam_.path() + "/services";
        const std::string passdb = pam_.path() + "/passdb";
        makeDirectories(serviceDirectory);
        // Only the service the daemon should use knows the accounts; any
        // other service falls back to "other", which knows nobody.
        const std::string service = GetParam().defaultService ? kDefaultService : kService;
        std::string passwords;
        for (const Account &a : kAccounts) passwords += std::string(a.user) + ":" + a.password + ":" + service + "\n";
        writeFile(passdb, passwords);
        writeFile(pam_.path() + "/nobody", "");
        auto rules = [&](const std::string &db) {
            return "auth required " + kMatrix + " passdb=" + db + "\n" + "account required " + kMatrix +
                   " passdb=" + db + "\n";
        };
        writeFile(serviceDirectory + "/" + service, rules(passdb));
        writeFile(serviceDirectory + "/other", rules(pam_.path() + "/nobody"));

        DaemonOptions options;
        options.body += GetParam().users;
        options.environment = {"LD_PRELOAD=" + kWrapper, "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + serviceDirectory};
        if (!GetParam().defaultService) options.environment.push_back(std::string("KO_PAM_SERVICE=") + kService);
        daemon_ = std::make_unique<Daemon>(options);
    }

    TempDir pam_;
    std::unique_ptr<Daemon> daemon_;
};

}  // namespace

TEST_P(ClientAuthentication, acceptsExactlyTheConfiguredUsersWithTheirPasswords) {
    uint32_t context = 100;
    for (const AuthCase &c : GetParam().cases) {
        SCOPED_TRACE(std::string(c.user) + (c.accepted ? " accepted" : " rejected"));
        Client client(*daemon_);
        // The authentication and a query in one message: the query is
        // answered only after an accepted authentication.
        MessagePtr message = authenticate(c.user, c.password);
        addCommand(message.get(), CMD_QUERY_PROCESS_LIST)->info.query_process_list.context = ++context;
        ASSERT_TRUE(client.send(message));
        if (c.accepted) {
            Received ok = client.waitFor(CMD_AUTHENTICATION_SUCCESSFUL);
            ASSERT_TRUE(ok);
            EXPECT_EQ(textOf(ok->info.authentication_successful.user), c.user);
            EXPECT_TRUE(client.waitFor(CMD_PROCESS_LIST, context));
            EXPECT_TRUE(daemon_->waitForLog(std::string("User ") + c.user + " authenticated successfuly"));
        } else {
            Received failed = client.waitFor(CMD_AUTHENTICATION_FAILED);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->info.authentication_failed.context, std::strlen(c.user));
            // A later message is served, so the earlier query would have
            // been answered by now had it been processed.
            ASSERT_TRUE(client.sync());
            EXPECT_FALSE(client.waitFor(CMD_PROCESS_LIST, context, Millis(0)));
            EXPECT_FALSE(client.waitFor(CMD_AUTHENTICATION_SUCCESSFUL, Millis(0)));
            EXPECT_TRUE(daemon_->waitForLog(std::string("User ") + c.user + " authentication failed"));
        }
    }
    // Logged at DEBUG and still no password, right or wrong, in the log.
    std::string log = daemon_->serviceLog();
    EXPECT_NE(log.find("Processing command"), std::string::npos) << "the log is not at DEBUG";
    for (const AuthCase &c : GetParam().cases) {
        if (c.password[0] == '\0') continue;
        EXPECT_EQ(log.find(c.password), std::string::npos) << c.password;
    }
    for (const Account &a : kAccounts) EXPECT_EQ(log.find(a.password), std::string::npos) << a.password;
}

INSTANTIATE_TEST_SUITE_P(
    auth, ClientAuthentication,
    ::testing::Values(
        AuthConfiguration{"withoutAny",
                          "<UserDefinition name=\"alice\" authenticationType=\"OS\"/>"
                          "<UserDefinition name=\"mallory\" authenticationType=\"DENY\"/>"
                          "<UserDefinition name=\"carol\" authenticationType=\"MODULE\" "
                          "autheticationModulePath=\"/unused/module.so\"/>",
                          {{"alice", "Alice-pw-4711", true},
                           {"carol", "Carol-pw-2718", true},  // MODULE logs on like OS
                           {"carol", "Alice-pw-4711", false},
                           {"alice", "wrong-password", false},
                           {"alice", "", false},
                           {"bob", "Bob-pw-0815", false},          // not configured, no "ANY"
                           {"mallory", "Mallory-pw-1234", false},  // DENY despite the right password
                           {"nobody", "Nobody-pw-9999", false}}},
        AuthConfiguration{"anyDenies",
                          "<UserDefinition name=\"alice\"/>"
                          "<UserDefinition name=\"ANY\" authenticationType=\"DENY\"/>",
                          {{"alice", "Alice-pw-4711", true}, {"bob", "Bob-pw-0815", false}}},
        AuthConfiguration{"anyLogsOn",
                          "<UserDefinition name=\"mallory\" authenticationType=\"DENY\"/>"
                          "<UserDefinition name=\"ANY\" authenticationType=\"OS\"/>",
                          {{"bob", "Bob-pw-0815", true},
                           {"bob", "Alice-pw-4711", false},
                           {"mallory", "Mallory-pw-1234", false},
                           {"nobody", "Nobody-pw-9999", false}}},
        AuthConfiguration{"defaultLoginService",
                          "<UserDefinition name=\"alice\"/>",
                          {{"alice", "Alice-pw-4711", true}, {"alice", "Bob-pw-0815", false}},
                          true}),
    [](const ::testing::TestParamInfo<AuthConfiguration> &info) { return std::string(info.param.name); });

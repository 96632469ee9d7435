// The secure server with a real JVM and real TLS: clients connecting with a
// Java TLS client and with openssl s_client authenticate and work exactly
// like TCP clients; unauthenticated ones are refused; plain clients are sent
// to the secure port; client certificates are checked at the handshake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ko_e2e.h"

// Starts a daemon with a TLS port and checks it from outside with a Java TLS bridge, openssl
// s_client, koctl and plain connections. Keys makes the certificates and keystores once per
// process, and SecureDaemon builds its configuration from them together with a private PAM setup.
// ChildStream runs a TLS program and sorts its output into an Inbox, so a test waits for commands
// there as it does on a Client. The fixture checks PAM and the keys before a test body starts a
// daemon. Without KO_JVM_LIBRARY only one skipped test is built.
extern char **environ;

using namespace koe2e;

#ifdef KO_JVM_LIBRARY

namespace {

// The library directory of Debian-style x86-64 systems; where the files are elsewhere, exists()
// fails and the tests are skipped.
const std::string kPamLibraryDirectory = "/usr/lib/x86_64-linux-gnu";
const std::string kWrapper = kPamLibraryDirectory + "/libpam_wrapper.so";
const std::string kMatrix = kPamLibraryDirectory + "/pam_wrapper/pam_matrix.so";
constexpr const char *kUser = "alice";
constexpr const char *kPassword = "Alice-pw-4711";
constexpr const char *kStorePassword = "store-pw-0815";

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Runs a program to its end; its exit status, or -1.
int runProgram(std::vector<std::string> words, const std::string &output = "/dev/null",
               const std::string &errors = "/dev/null") {
    // The pointers lead into words, which was taken by value for this: argv needs writable strings
    // that live until the spawn.
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input gets end of file at once instead of waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // environ is read at the time of the call, so a variable set by the test before, such as
    // KOCTL_PASSWORD, reaches the child.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal may interrupt the wait; without the retry the child would stay unreaped and status
    // would be read unset.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and gives -1, the same as one that could not
    // be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keys made once for all tests: the daemon's keystore and its certificate,
// a second keystore that also trusts the client certificate, and two client
// keys (one trusted, one not).
struct Keys {
    TempDir dir;
    std::string keystore, trustingKeystore, certificate, clientKey, clientCertificate, strangerKey,
        strangerCertificate;
    // True only if every step of the constructor succeeded; SetUp checks it before a test uses the
    // files.
    bool ready = false;

    Keys() {
        const std::string &d = dir.path();
        keystore = d + "/daemon.p12";
        trustingKeystore = d + "/trusting.p12";
        certificate = d + "/daemon.pem";
        clientKey = d + "/client.key";
        clientCertificate = d + "/client.pem";
        strangerKey = d + "/stranger.key";
        strangerCertificate = d + "/stranger.pem";
        ready = runProgram({KO_KEYTOOL, "-genkeypair", "-alias", "daemon", "-keyalg", "EC", "-groupname",
                            "secp256r1", "-dname", "CN=localhost", "-ext", "SAN=dns:localhost,ip:127.0.0.1",
                            "-validity", "2", "-storetype", "PKCS12", "-keystore", keystore, "-storepass",
                            kStorePassword, "-keypass", kStorePassword}) == 0 &&
                runProgram({KO_KEYTOOL, "-exportcert", "-rfc", "-alias", "daemon", "-keystore", keystore,
                            "-storepass", kStorePassword},
                           certificate) == 0 &&
                clientPair(clientKey, clientCertificate, "client") && clientPair(strangerKey, strangerCertificate, "stranger") &&
                runProgram({"cp", keystore, trustingKeystore}) == 0 &&
                runProgram({KO_KEYTOOL, "-importcert", "-noprompt", "-alias", "client", "-file", clientCertificate,
                            "-keystore", trustingKeystore, "-storepass", kStorePassword}) == 0;
    }
    // The certificate is self-signed, so a keystore trusts it only when it holds this very
    // certificate. With -nodes the key is written without encryption, and s_client needs no
    // passphrase to load it.
    static bool clientPair(const std::string &key, const std::string &certificate, const std::string &name) {
        return runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key, "-out", certificate, "-subj", "/CN=" + name, "-days", "2"}) == 0;
    }
};

// The keys are made at the first call, so a run in which each test is skipped earlier does not
// start keytool or openssl for them.
Keys &keys() {
    static Keys made;  // removed at exit
    return made;
}

struct SecureOptions {
    // Also selects the keystore that holds the client certificate, without which no client
    // certificate could be verified.
    bool clientAuthenticate = false;
    std::string extraAttributes;  // more attributes of the Security element
};

// A daemon with the secure server on, access control on and one user
// (alice) known to PAM through pam_wrapper.
class SecureDaemon {
public:
    // Writes the PAM files first and starts the daemon last, since the daemon's environment points
    // to these files.
    explicit SecureDaemon(const SecureOptions &secure = {}) {
        const std::string services = pam_.path() + "/services";
        makeDirectories(services);
        // One line of user, password and service, separated by colons. The service has to equal
        // the one in KO_PAM_SERVICE, or the password does not match.
        writeFile(pam_.path() + "/passdb", std::string(kUser) + ":" + kPassword + ":kotest\n");
        // A list without users for the "other" service, PAM's fallback: a daemon that asked under
        // a wrong service name would have every login refused instead of passing by accident.
        writeFile(pam_.path() + "/nobody", "");
        auto rules = [](const std::string &db) {
            return "auth required " + kMatrix + " passdb=" + db + "\naccount required " + kMatrix + " passdb=" + db +
                   "\n";
        };
        // PAM finds the rules by file name, so this name is the service name too.
        writeFile(services + "/kotest", rules(pam_.path() + "/passdb"));
        writeFile(services + "/other", rules(pam_.path() + "/nobody"));

        DaemonOptions o;
        // Both ports are chosen before the start because the configuration has to name them.
        o.rootAttributes = " jvm=\"" + std::string(KO_JVM_LIBRARY) + "\" securedPort=\"" +
                           std::to_string(securedPort_) + "\" filePort=\"" + std::to_string(freePort()) + "\"";
        // Added to the default body of DaemonOptions rather than replacing it. The user is named
        // here for the daemon and in passdb for PAM; the password stands only in passdb.
        o.body += std::string("<Security provider=\"sun.security.ssl.SunJSSE\" ") +
                  "keystoreManager=\"sun.security.ssl.KeyManagerFactoryImpl$SunX509\" keystore=\"" +
                  (secure.clientAuthenticate ? keys().trustingKeystore : keys().keystore) +
                  "\" keystorePassword=\"" + kStorePassword + "\" aclEnabled=\"TRUE\" clientAuthenticate=\"" +
                  (secure.clientAuthenticate ? "TRUE" : "FALSE") + "\" " + secure.extraAttributes + "/>" +
                  "<UserDefinition name=\"" + kUser + "\" authenticationType=\"OS\"/>";
        // The preloaded wrapper makes PAM read its services from the test's directory instead of
        // the system's, so the test needs neither root nor a change to the machine.
        o.environment = {"CLASSPATH=" + std::string(KO_FILESERVER_JAR) + ":" + KO_SECURESERVER_JAR,
                         "LD_PRELOAD=" + kWrapper, "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services,
                         "KO_PAM_SERVICE=kotest"};
        daemon_ = std::make_unique<Daemon>(o);
    }
    Daemon &daemon() { return *daemon_; }
    uint16_t securedPort() const { return securedPort_; }

private:
    TempDir pam_;
    uint16_t securedPort_ = freePort();
    // Declared last so that it is destroyed first: the daemon is gone before the PAM directory it
    // reads is removed.
    std::unique_ptr<Daemon> daemon_;
};

// A program that speaks the protocol on its standard input and output (the
// TLS client openssl s_client, or the Java TLS bridge's announcement).
class ChildStream {
public:
    // With frameOutput a thread reads standard output into inbox_; without it the caller reads
    // with line(). Only one of them may read, since each byte is delivered once.
    explicit ChildStream(std::vector<std::string> words, bool frameOutput = true) {
        // The child gets in[0] and out[1]. The close-on-exec flag keeps it from inheriting the
        // parent's ends; holding in[1] itself, it would never see the end of its input. The parent
        // in turn closes the child's ends after the spawn, or the reader would not see the stream
        // end when the child exits.
        int in[2], out[2];
        // Standard output is a socket: the framing reader receives from it.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0)
            throw std::runtime_error("pipe");
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they alone survive
        // into the program.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, (log_.path() + "/stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + words[0]);
        input_ = in[1];
        output_ = out[0];
        // Started last, after everything that can throw: unwinding with a joinable thread would
        // terminate the process.
        if (frameOutput) reader_ = std::thread([this] { readInto(output_, inbox_); });
    }
    // The order matters: the kill ends the child, which closes its end of the socket, which ends
    // the reader, and only then can the join return. output_ is closed after that, so the reader
    // never works on a closed descriptor.
    ~ChildStream() {
        if (input_ >= 0) ::close(input_);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (reader_.joinable()) reader_.join();
        ::close(output_);
    }
    // A message that was written only in part counts as not sent.
    bool send(const MessagePtr &message) {
        std::vector<char> bytes = encode(message.get());
        return ::write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // The next line of standard output (unframed streams only).
    std::string line() {
        // Reads byte by byte so that nothing behind the newline is taken from the next call. At
        // the end of the stream it returns what it has, possibly an empty string.
        std::string text;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    Inbox &inbox() { return inbox_; }
    // The child writes to the file directly, so this shows what it has said so far even while it
    // still runs.
    std::string standardError() { return readFile(log_.path() + "/stderr"); }

private:
    TempDir log_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    Inbox inbox_;
    std::thread reader_;
};

// -quiet keeps session details out of standard output, where they would mix with the framed
// messages, and stops s_client from taking input bytes as its own commands. -verify_return_error
// turns a daemon certificate that does not verify into a failed connection instead of a mere
// report. An empty key means that no client certificate is offered.
std::vector<std::string> sClient(uint16_t port, const std::string &key = "", const std::string &certificate = "") {
    std::vector<std::string> words{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet",
                                   "-verify_return_error", "-CAfile", keys().certificate};
    if (!key.empty()) words.insert(words.end(), {"-key", key, "-cert", certificate});
    return words;
}

class SecureServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before keys(), so a machine without the wrapper skips quickly.
        if (!exists(kWrapper) || !exists(kMatrix)) GTEST_SKIP() << "libpam-wrapper is not installed";
        ASSERT_TRUE(keys().ready) << "keytool or openssl could not make the test keys";
    }
};

// The context of this command carries a number: 0 in the prompt that opens a connection, 1 in the
// first refusal. The message must have arrived, as it is dereferenced unchecked.
uint32_t numberOf(const Received &received) { return received->info.authentication_failed.context; }

}  // namespace

// Through the Java TLS client: asked to authenticate, authenticates, lists
// processes, attaches to an agent and relays commands both ways.
TEST_F(SecureServer, javaTlsClientWorksLikeATcpClient) {
    SecureDaemon secure;
    // Connecting before the secure port is open would simply be refused.
    ASSERT_TRUE(waitListening(secure.securedPort()));
    // Unframed, because the bridge prints plain text lines; the protocol itself runs through the
    // local port it announces.
    ChildStream bridge({KO_JAVA, "-cp", KO_TLSBRIDGE_JAR, "TlsBridge", "127.0.0.1",
                        std::to_string(secure.securedPort()), keys().certificate},
                       false);
    std::string announced = bridge.line();
    ASSERT_EQ(announced.rfind("listening ", 0), 0u) << announced << bridge.standardError();
    // "listening " has 10 characters, so "listening 40123" gives port 40123. The check above makes
    // sure of the prefix, which keeps substr from throwing.
    Client client(static_cast<uint16_t>(std::stoi(announced.substr(10))));
    EXPECT_EQ(bridge.line(), "connected");

    auto prompt = client.waitFor(CMD_AUTHENTICATION_FAILED);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(numberOf(prompt), 0u);
    ASSERT_TRUE(client.send(authenticate(kUser, kPassword)));
    ASSERT_TRUE(client.waitFor(CMD_AUTHENTICATION_SUCCESSFUL));

    FakeAgent agent(secure.daemon(), "probe");
    ASSERT_TRUE(agent.registerWithDaemon());
    // Once the configuration has come, the daemon knows the agent, and the client can list it and
    // attach to it.
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    ASSERT_TRUE(client.send(contextCommand(CMD_QUERY_PROCESS_LIST, 11)));
    auto list = client.waitFor(CMD_PROCESS_LIST, 11);
    ASSERT_TRUE(list);
    ASSERT_TRUE(client.send(agentCommand(CMD_ATTACH_TO_AGENT, 12, agent.processId(), "probe")));
    ASSERT_TRUE(client.waitFor(CMD_AGENT_ACTIVE, 12));
    ASSERT_TRUE(client.send(customCommand(CMD_CUSTOM, 13, agent.processId(), "probe", "to the agent")));
    auto toAgent = agent.waitFor(CMD_CUSTOM);
    ASSERT_TRUE(toAgent);
    EXPECT_EQ(textOf(toAgent->info.custom.data), "to the agent");
    ASSERT_TRUE(agent.send(customCommand(CMD_CUSTOM, 0, agent.processId(), "probe", "to the client")));
    auto toClient = client.waitFor(CMD_CUSTOM);
    ASSERT_TRUE(toClient);
    EXPECT_EQ(textOf(toClient->info.custom.data), "to the client");
    // The agent sent context 0 and the client's last command had 13; what arrives carries 12, the
    // context of the attachment.
    EXPECT_EQ(toClient->info.custom.context, 12u);
    EXPECT_TRUE(secure.daemon().waitForLog("Entering processing thread for client on Java socket"));
    // Compared as text, so the spelling has to be the one the daemon logs.
    EXPECT_TRUE(secure.daemon().waitForLog("User alice authenticated successfuly"));
}

// openssl s_client: authenticates and is answered; without authenticating
// it gets only CMD_AUTHENTICATION_FAILED (the prompt, then the refusal) and
// is disconnected; a plain client is sent to the secure port, which works.
TEST_F(SecureServer, opensslClientAuthenticatesAndUnauthenticatedOnesAreRefused) {
    // Both lists configured: only the cipher suites are applied (a TLS 1.3
    // suite with only TLS 1.2 allowed would leave no way to connect).
    SecureDaemon secure({false, "cipherSuites=\"TLS_AES_256_GCM_SHA384\" protocols=\"TLSv1.2\""});
    ASSERT_TRUE(waitListening(secure.securedPort()));

    Client plain(secure.daemon());
    auto required = plain.waitFor(CMD_SECURITY_REQUIRED);
    ASSERT_TRUE(required);
    EXPECT_EQ(required->info.security_required.mode, 1u);  // access control on, no client certificates
    EXPECT_EQ(required->info.security_required.securePort, secure.securedPort());
    EXPECT_TRUE(plain.waitClosed());

    {
        // Uses the port from the daemon's answer, not the known one, so the test follows the
        // redirection as a client would.
        ChildStream tls(sClient(static_cast<uint16_t>(required->info.security_required.securePort)));
        auto prompt = tls.inbox().waitFor(CMD_AUTHENTICATION_FAILED);
        ASSERT_TRUE(prompt) << tls.standardError();
        EXPECT_EQ(numberOf(prompt), 0u);
        ASSERT_TRUE(tls.send(authenticate(kUser, kPassword)));
        ASSERT_TRUE(tls.inbox().waitFor(CMD_AUTHENTICATION_SUCCESSFUL));
        FakeAgent agent(secure.daemon(), "probe");
        ASSERT_TRUE(agent.registerWithDaemon());
        ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
        ASSERT_TRUE(tls.send(contextCommand(CMD_QUERY_PROCESS_LIST, 21)));
        EXPECT_TRUE(tls.inbox().waitFor(CMD_PROCESS_LIST, kWait,
                                        [](const Command &c) { return c.info.process_list.context == 21; }));
        ASSERT_TRUE(tls.send(agentCommand(CMD_ATTACH_TO_AGENT, 23, agent.processId(), "probe")));
        ASSERT_TRUE(tls.inbox().waitFor(CMD_AGENT_ACTIVE));
        ASSERT_TRUE(tls.send(customCommand(CMD_CUSTOM, 24, agent.processId(), "probe", "over openssl")));
        auto toAgent = agent.waitFor(CMD_CUSTOM);
        ASSERT_TRUE(toAgent);
        EXPECT_EQ(textOf(toAgent->info.custom.data), "over openssl");
        ASSERT_TRUE(agent.send(customCommand(CMD_CUSTOM, 0, agent.processId(), "probe", "back")));
        auto toClient = tls.inbox().waitFor(CMD_CUSTOM);
        ASSERT_TRUE(toClient);
        EXPECT_EQ(textOf(toClient->info.custom.data), "back");
        // Again the context of the attachment, 23, and not the 24 of the custom command.
        EXPECT_EQ(toClient->info.custom.context, 23u);
    }
    {
        ChildStream tls(sClient(secure.securedPort()));
        ASSERT_TRUE(tls.inbox().waitFor(CMD_AUTHENTICATION_FAILED));
        // Sent without authenticating first; the daemon must refuse it and not answer with a list.
        ASSERT_TRUE(tls.send(contextCommand(CMD_QUERY_PROCESS_LIST, 22)));
        auto refused = tls.inbox().waitFor(CMD_AUTHENTICATION_FAILED);
        ASSERT_TRUE(refused);
        EXPECT_EQ(numberOf(refused), 1u);
        EXPECT_TRUE(tls.inbox().waitClosed());
        // Read after the close, when nothing more can arrive. Comparing the whole list also proves
        // that no CMD_PROCESS_LIST slipped in between.
        std::vector<uint32_t> tags = tls.inbox().tags();
        EXPECT_EQ(tags, (std::vector<uint32_t>{CMD_AUTHENTICATION_FAILED, CMD_AUTHENTICATION_FAILED}));
    }
}

// With client authentication required, only a client with a certificate
// the keystore trusts gets past the handshake.
TEST_F(SecureServer, clientCertificatesAreCheckedAtTheHandshake) {
    SecureDaemon secure({true, ""});
    ASSERT_TRUE(waitListening(secure.securedPort()));
    Client plain(secure.daemon());
    auto required = plain.waitFor(CMD_SECURITY_REQUIRED);
    ASSERT_TRUE(required);
    // Mode 2 announces client certificates, where the daemon of the test before, with access
    // control alone, announced 1.
    EXPECT_EQ(required->info.security_required.mode, 2u);

    struct Case {
        const char *name;
        std::string key, certificate;
        bool admitted;
    };
    const Case cases[] = {
        {"no certificate", "", "", false},
        {"untrusted certificate", keys().strangerKey, keys().strangerCertificate, false},
        {"trusted certificate", keys().clientKey, keys().clientCertificate, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The daemon and its log serve all cases, so a refused client is recognised by a count
        // that stays the same, not by a count of zero.
        int before = secure.daemon().countLog("Entering processing thread for client on Java socket");
        ChildStream tls(sClient(secure.securedPort(), c.key, c.certificate));
        if (c.admitted) {
            // A trusted certificate opens the connection but does not replace the login: the
            // client is still prompted.
            auto prompt = tls.inbox().waitFor(CMD_AUTHENTICATION_FAILED);
            ASSERT_TRUE(prompt) << tls.standardError();
            EXPECT_EQ(numberOf(prompt), 0u);
        } else {
            // With TLS 1.3 the client may consider the handshake done before the daemon rejects
            // its certificate, so the test looks at the outcome: the stream ends without a single
            // message. Waiting for the close first makes the count final.
            EXPECT_TRUE(tls.inbox().waitClosed());
            EXPECT_EQ(tls.inbox().count(), 0u);
            EXPECT_EQ(secure.daemon().countLog("Entering processing thread for client on Java socket"), before);
        }
    }
}

// koctl --tls: trusts the given certificate, authenticates, lists; it
// refuses a daemon whose certificate it does not trust, and a plain
// connection tells the user to use the secure port.
TEST_F(SecureServer, koctlConnectsWithTls) {
    char self[4096];
    // readlink does not terminate the string, so one byte is kept free for the zero added below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Goes from the test program up to the build directory: /b/tests/e2e/test becomes
    // /b/tests/e2e, /b/tests and then /b, to which the path of koctl is added. Moving either
    // program within the build tree breaks this.
    std::string koctl = std::filesystem::path(self).parent_path().parent_path().parent_path() / "tools/koctl/koctl";
    SecureDaemon secure;
    ASSERT_TRUE(waitListening(secure.securedPort()));
    FakeAgent agent(secure.daemon(), "probe");
    ASSERT_TRUE(agent.registerWithDaemon());
    ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
    ::setenv("KOCTL_PASSWORD", kPassword, 1);
    TempDir out;
    const std::string port = std::to_string(secure.securedPort());
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int status;
        // The whole standard output when status is 0, otherwise a part of the error output.
        std::string output;
    };
    // The agent is the only process registered, so a successful ps prints exactly its id and a
    // newline. The untrusted case hands koctl the stranger's certificate as its CA file, which
    // cannot vouch for the daemon; it gives no user because it has to fail before any login.
    const Case cases[] = {
        {"by address", {"--tls", "--cafile", keys().certificate, "-H", "127.0.0.1", "-p", port, "-u", kUser, "ps"},
         0, std::to_string(agent.processId()) + "\n"},
        {"by name", {"--tls", "--cafile", keys().certificate, "-H", "localhost", "-p", port, "-u", kUser, "ps"}, 0,
         std::to_string(agent.processId()) + "\n"},
        {"untrusted daemon", {"--tls", "--cafile", keys().strangerCertificate, "-H", "127.0.0.1", "-p", port, "ps"},
         2, "certificate is not trusted"},
        {"plain connection", {"-H", "127.0.0.1", "-p", std::to_string(secure.daemon().port()), "ps"}, 2,
         "connect with --tls -p " + port},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{koctl};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        // Both files are truncated at each run, so no case sees the text of the one before.
        int status = runProgram(words, out.path() + "/out", out.path() + "/err");
        std::string text = readFile(out.path() + (c.status == 0 ? "/out" : "/err"));
        EXPECT_EQ(status, c.status) << readFile(out.path() + "/err");
        if (c.status == 0)
            EXPECT_EQ(text, c.output);
        else
            EXPECT_NE(text.find(c.output), std::string::npos) << text;
    }
    ::unsetenv("KOCTL_PASSWORD");
}

// SIGTERM with the secure server configured quits both Java servers.
TEST_F(SecureServer, orderlyStopQuitsTheJavaServers) {
    SecureDaemon secure;
    ASSERT_TRUE(waitListening(secure.securedPort()));
    secure.daemon().signal(SIGTERM);
    // Status 0 means the daemon ended by itself; dying from the signal would not count as an
    // orderly stop.
    EXPECT_EQ(secure.daemon().waitForExit(), 0);
    // Read only after the exit, so the log is complete.
    std::string log = secure.daemon().serviceLog();
    std::size_t closed = log.find("External server closed");
    std::size_t destroyed = log.find("JVM Destroyed");
    // These two checks are needed besides the comparison: a missing "JVM Destroyed" gives npos,
    // the largest value, and the comparison alone would pass.
    EXPECT_NE(closed, std::string::npos);
    EXPECT_NE(destroyed, std::string::npos);
    EXPECT_LT(closed, destroyed);
    EXPECT_EQ(log.find("Failed to prepare"), std::string::npos) << log;
    EXPECT_FALSE(isListening(secure.securedPort()));
}

#else

// Keeps the suite visible in such a build, as skipped rather than absent.
TEST(SecureServer, needsAJvm) { GTEST_SKIP() << "no JVM library or Java classes in this build"; }

#endif

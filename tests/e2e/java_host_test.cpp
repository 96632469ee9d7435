// The daemon's embedded VM with a real JVM: creating it with the CLASSPATH
// it was given, the texts logged when the VM library, classes or methods are
// missing (the daemon keeps serving), and the file server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ko_e2e.h"

using namespace koe2e;

#ifdef KO_JVM_LIBRARY

namespace {

// Starts daemons that host a real JVM and checks them from two sides: the texts in their log and
// the answers they give over TCP. A test makes a JavaDaemon, turns its choice of VM library, class
// path and extra configuration into DaemonOptions and starts a Daemon from those. It then waits
// for a log text or a listening port before it asserts anything else. The JavaDaemon stays in
// scope because the checks need its two port numbers again. FileClient speaks the file server's
// line protocol, with randomBytes as the content to store and fetch. Without KO_JVM_LIBRARY a
// single skipped test is built.
const std::string kJars = std::string(KO_FILESERVER_JAR) + ":" + KO_SECURESERVER_JAR;

// With the default arguments the class names are usable and the keystore path does not exist, so
// startup gets as far as the keystore ("Exception in init()"). Replacing one argument makes it
// fail earlier, at that class. The values go into the XML unescaped, so they must not contain
// quotes or ampersands.
std::string securityElement(const std::string &provider = "sun.security.ssl.SunJSSE",
                            const std::string &manager = "sun.security.ssl.KeyManagerFactoryImpl$SunX509") {
    return "<Security provider=\"" + provider + "\" keystoreManager=\"" + manager +
           "\" keystore=\"/nonexistent/keystore.p12\" keystorePassword=\"pw\"/>";
}

// The ports are picked when the object is made, before a daemon exists, so one object serves one
// daemon.
struct JavaDaemon {
    uint16_t filePort = freePort();
    uint16_t securedPort = freePort();
    DaemonOptions options(const std::string &jvm, const std::string &classPath, const std::string &extraBody = "") {
        DaemonOptions o;
        o.rootAttributes = " filePort=\"" + std::to_string(filePort) + "\" securedPort=\"" +
                           std::to_string(securedPort) + "\"";
        // No attribute and a wrong path are different cases: without the attribute the log says
        // the configuration did not include the JVM path, with a wrong path that the library could
        // not be loaded.
        if (!jvm.empty()) o.rootAttributes += " jvm=\"" + jvm + "\"";
        // Appended, so the default body of DaemonOptions stays in force beside the Security
        // element.
        o.body += extraBody;
        if (!classPath.empty()) o.environment.push_back("CLASSPATH=" + classPath);
        return o;
    }
};

// A blocking client of the file server.
class FileClient {
public:
    // Connects to the loopback address. A failed connection leaves fd_ at -1, which connected()
    // reports.
    explicit FileClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd_);
            // Keeps the destructor from closing the same descriptor number again, which could by
            // then belong to another socket.
            fd_ = -1;
        }
        // Limits a single recv() to ten seconds, not a whole transfer. When the server stalls,
        // line() and exactly() return what they have instead of hanging the test.
        timeval wait{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~FileClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    // Loops because send() may take just part of the data, as is likely with 50 MB. MSG_NOSIGNAL
    // turns a connection closed by the server into a false result; otherwise SIGPIPE would end the
    // test program.
    bool send(const std::string &bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (put <= 0) return false;
            done += static_cast<std::size_t>(put);
        }
        return true;
    }
    // Reads one byte at a time so that nothing behind the line feed is consumed: after "OK
    // 52428800" the file content is still there for exactly(). End of stream or a timeout also
    // ends the line, so callers compare the whole text.
    std::string line() {
        std::string text;
        char c;
        while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') text += c;
        return text;
    }
    std::string exactly(std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t done = 0;
        while (done < count) {
            ssize_t got = ::recv(fd_, bytes.data() + done, count - done, 0);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        // Cuts the buffer to what arrived, so a short transfer differs in length from the expected
        // content and is not padded with NULs.
        bytes.resize(done);
        return bytes;
    }

private:
    int fd_ = -1;
};

// The fixed seed gives the same bytes in each run. Whole 8-byte words are filled and a remainder
// stays NUL: for a count of 20, words go to offsets 0 and 8 and bytes 16 to 19 are zero. 50 MB
// divides evenly by 8.
std::string randomBytes(std::size_t count) {
    std::mt19937_64 generator(4711);
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i + 8 <= count; i += 8) {
        uint64_t word = generator();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

}  // namespace

TEST(JavaHost, vmGetsOnlyXrsWithoutClassPathAndTheWholeLongClassPath) {
    {
        SCOPED_TRACE("CLASSPATH unset");
        JavaDaemon java;
        Daemon daemon(java.options(KO_JVM_LIBRARY, ""));
        // The class is looked up in a VM that already exists, so the option lines counted next
        // have been written by now.
        ASSERT_TRUE(daemon.waitForLog("Could not find the file server class"));
        EXPECT_EQ(daemon.countLog("JVM option -Xrs"), 1);
        // Together with the count above this shows that -Xrs was the sole option, hence no class
        // path option, not even an empty one.
        EXPECT_EQ(daemon.countLog("JVM option"), 1);
        EXPECT_TRUE(daemonAnswers(daemon));
    }
    {
        SCOPED_TRACE("CLASSPATH of 5000 characters");
        JavaDaemon java;
        // The jar comes last: a class path cut anywhere loses it.
        std::string classPath;
        while (classPath.size() + 1 + std::strlen(KO_FILESERVER_JAR) < 5000) classPath += "/nonexistent/d:";
        // Trims the overshoot of the loop. With a jar path of 40 characters the loop stops at 331
        // * 15 = 4965 characters; cutting to 4959 and adding the colon and the jar gives exactly
        // 5000.
        classPath.resize(5000 - std::strlen(KO_FILESERVER_JAR) - 1, 'x');
        classPath += std::string(":") + KO_FILESERVER_JAR;
        ASSERT_EQ(classPath.size(), 5000u);
        Daemon daemon(java.options(KO_JVM_LIBRARY, classPath));
        EXPECT_TRUE(waitListening(java.filePort));
        // The closing quote belongs to the search text: it shows that the logged option ends right
        // after the jar name.
        EXPECT_EQ(daemon.countLog("JVM option -Djava.class.path=" + classPath + "\""), 1);
        EXPECT_TRUE(daemonAnswers(daemon));
    }
}

// Each case: what is configured, the texts the log must hold. The daemon
// always keeps serving plain clients (turned away to the secure port when a
// secure server is configured).
TEST(JavaHost, missingLibraryClassesOrMethodsAreLoggedAndTheDaemonServes) {
    struct Case {
        const char *name;
        std::string jvm;
        std::string classPath;
        std::string security;
        std::vector<std::string> texts;
    };
    // The C library serves as a library that loads but has no JNI_CreateJavaVM. The cases with a
    // single jar on the class path leave out the classes of the other server.
    const Case cases[] = {
        {"no VM library", "/nonexistent/libjvm.so", kJars, "",
         {"Couldn't load JVM library /nonexistent/libjvm.so",
          "Could not create file server because JVM could not be created"}},
        {"no entry point", "/lib/x86_64-linux-gnu/libc.so.6", kJars, "",
         {"Couldn't resolve entrypoint for JNI_CreateJavaVM",
          "Could not create file server because JVM could not be created"}},
        {"secure server without VM path", "", kJars, securityElement(),
         {"Couldn't create Secure Server because the configuration did not include the JVM path",
          "Could not create file server because the configuration did not include the JVM path"}},
        {"secure server, VM cannot be created", "/nonexistent/libjvm.so", kJars, securityElement(),
         {"Couldn't create Secure Server because a failure occurred creating Java Virtual Machine",
          "Could not create file server because JVM could not be created"}},
        {"no secure server classes", KO_JVM_LIBRARY, KO_FILESERVER_JAR, securityElement(),
         {"Could not find class org/vantor/quillet/internal/collection/framework/ConnectionHandlerImpl to register "
          "native method",
          "Failure creating Secure Server"}},
        {"provider class missing", KO_JVM_LIBRARY, kJars, securityElement("a.b.Prov"),
         {"Could not find the security provider class a.b.Prov. Server will not be secure."}},
        {"keystore manager class missing", KO_JVM_LIBRARY, kJars,
         securityElement("sun.security.ssl.SunJSSE", "no.such.Manager"),
         {"Could not find the keystore manager class no.such.Manager. Server will not be secure."}},
        {"keystore unreadable", KO_JVM_LIBRARY, kJars, securityElement(), {"Exception in init()"}},
        {"file server methods missing", KO_JVM_LIBRARY, KO_BROKENSERVERS_JAR, "",
         {"Could not get ID for method setPort", "Could not get ID for method run"}},
        {"no file server parameters class", KO_JVM_LIBRARY, KO_SECURESERVER_JAR, "",
         {"Could not find the file server class"}},
    };
    // A new daemon for each case keeps a text logged in one case from satisfying the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JavaDaemon java;
        Daemon daemon(java.options(c.jvm, c.classPath, c.security));
        for (const std::string &text : c.texts) EXPECT_TRUE(daemon.waitForLog(text)) << text;
        Client client(daemon);
        if (c.security.empty()) {
            EXPECT_TRUE(client.sync());
        } else {
            // The daemon sends this unasked and names the secure port even in the cases where the
            // secure server could not be created.
            auto required = client.waitFor(CMD_SECURITY_REQUIRED);
            ASSERT_TRUE(required);
            EXPECT_EQ(required->info.security_required.securePort, java.securedPort);
        }
        EXPECT_TRUE(daemon.running());
    }
}

// A 50 MB file goes in and comes back byte for byte under the name a
// CMD_MANAGE_FILE request handed out, and CMD_MANAGE_FILE deletes it; names
// that are not plain file names are refused.
TEST(JavaHost, fileServerRoundTripsFiftyMegabytesAndRefusesPathNames) {
    JavaDaemon java;
    TempDir transfer;
    DaemonOptions o = java.options(KO_JVM_LIBRARY, kJars);
    // The transfer directory lies one level below the temporary one, so a write to "../x" would
    // land inside the temporary directory, where the stat() further down looks for it.
    o.environment.push_back("KO_FILE_TRANSFER_DIR=" + transfer.path() + "/files");
    Daemon daemon(o);
    ASSERT_TRUE(waitListening(java.filePort));

    Client client(daemon);
    ASSERT_TRUE(client.send(manageFile(3, 1, "")));
    auto location = client.waitFor(CMD_FILE_LOCATION, 3);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->info.file_location.port, java.filePort);
    std::string name = textOf(location->info.file_location.name);
    EXPECT_EQ(name, "0");

    const std::string content = randomBytes(50u * 1024u * 1024u);
    {
        FileClient files(java.filePort);
        ASSERT_TRUE(files.connected());
        // The request line gives the length and the raw bytes follow at once. The GET on the same
        // connection works only if the server took exactly that many bytes as content.
        ASSERT_TRUE(files.send("PUT " + name + " " + std::to_string(content.size()) + "\n" + content));
        EXPECT_EQ(files.line(), "OK " + std::to_string(content.size()));
        ASSERT_TRUE(files.send("GET " + name + "\n"));
        ASSERT_EQ(files.line(), "OK " + std::to_string(content.size()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print 50 MB twice.
        EXPECT_TRUE(files.exactly(content.size()) == content);
        EXPECT_EQ(readFile(transfer.path() + "/files/" + name).size(), content.size());
    }

    // Covers a parent directory, an absolute path, a subdirectory, ".." alone and a leading dot.
    // The PUT requests announce one byte and send none, so the refusal has to come before the
    // server waits for content.
    for (const std::string request : {"GET ../secret", "GET /etc/passwd", "GET a/b", "GET ..", "PUT ../x 1",
                                      "PUT sub/x 1", "PUT .hidden 1"}) {
        SCOPED_TRACE(request);
        FileClient files(java.filePort);
        ASSERT_TRUE(files.send(request + "\n"));
        EXPECT_EQ(files.line(), "ERROR not a plain file name");
    }
    struct stat info {};
    EXPECT_NE(::stat((transfer.path() + "/x").c_str(), &info), 0);
    {
        FileClient files(java.filePort);
        ASSERT_TRUE(files.send("GET missing\n"));
        EXPECT_EQ(files.line(), "ERROR no such file");
    }

    ASSERT_TRUE(client.send(manageFile(4, 3, name)));
    // The round trip makes sure the daemon has handled the delete request before the file is
    // looked for.
    ASSERT_TRUE(client.sync());
    EXPECT_NE(::stat((transfer.path() + "/files/" + name).c_str(), &info), 0);
}

#else

// Keeps the suite visible as skipped in a build without Java instead of letting it vanish from the
// results.
TEST(JavaHost, needsAJvm) { GTEST_SKIP() << "no JVM library or Java classes in this build"; }

#endif

/* End-to-end test harness: the real koserver in a child process with its own
 * home, pipe directory and port; a protocol client; a fake agent.
 *
 *   koe2e::Daemon daemon;                       // writes config, starts, waits until it listens
 *   koe2e::Client client(daemon.port());
 *   koe2e::FakeAgent agent(daemon, "myAgent");  // own pipe named by a UUID
 *   agent.registerWithDaemon();
 *   ASSERT_TRUE(agent.waitFor(CMD_AGENT_CONFIGURATION));
 *   client.send(koe2e::agentCommand(CMD_ATTACH_TO_AGENT, 7, agent.processId(), "myAgent"));
 *   auto active = client.waitFor(CMD_AGENT_ACTIVE);
 *
 * Everything a test receives is kept in arrival order; waitFor returns the
 * first not yet taken command of a tag (optionally matching a predicate) and
 * leaves the others for later calls. Nothing here is thread-safe across
 * threads of the test itself except the inboxes (filled by reader threads).
 */
#ifndef KO_E2E_H
#define KO_E2E_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kocommon.h"
#include "koclient.h"

namespace koe2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

/* How long a test waits for something that should happen. Generous: the
 * machines are shared; a passing test never waits this long. */
constexpr Millis kWait = 10s;

/* ------------------------------------------------------------ messages */

using MessagePtr = koclient::MessagePtr;

/* A new control message (ticket 0) and a zero-filled command appended to it. */
MessagePtr newMessage();
Command *addCommand(Message *message, uint32_t tag);
void setText(KOSTRING *target, const std::string &value);
std::string textOf(const KOSTRING &s);
/* Encodes a message into its wire bytes. */
std::vector<char> encode(Message *message);

/* One-command messages for the requests tests send most. */
MessagePtr contextCommand(uint32_t tag, uint32_t context);                  // 17
MessagePtr processCommand(uint32_t tag, uint32_t context, uint32_t pid);    // 18, 27
MessagePtr agentCommand(uint32_t tag, uint32_t context, uint32_t pid, const std::string &agent);  // 19-21, 24, 28, 43
MessagePtr customCommand(uint32_t tag, uint32_t context, uint32_t pid, const std::string &agent,
                         const std::string &data);                          // 26, 29
MessagePtr nvPair(uint32_t context, uint32_t pid, const std::string &agent, const std::string &type,
                  const std::string &name, const std::string &value);       // 25
/* 22, 23: start monitoring to a data socket on the loopback address at
 * port, or into the agent's log file (no buffer name). */
MessagePtr startRemote(uint32_t context, uint32_t pid, const std::string &agent, uint32_t port);
MessagePtr startLocal(uint32_t context, uint32_t pid, const std::string &agent);
MessagePtr propertyQuery(uint32_t context, const std::string &name, const std::string &type,
                         const std::string &agentUUID);                     // 30
MessagePtr manageFile(uint32_t context, uint32_t operation, const std::string &name);  // 31
MessagePtr authenticate(const std::string &user, const std::string &password);       // 1
MessagePtr errorString(uint32_t context, uint32_t pid, const std::string &agent, uint32_t severity,
                       const std::string &id, const std::string &text);     // 37
/* 97-99; addresses are the four octets in network order. */
MessagePtr peerCommand(uint32_t tag, uint32_t context, uint32_t pid, const std::string &agent,
                       uint32_t peerPid, const std::string &peerAgent, const std::string &peerAddress);
/* "127.0.0.2" -> the 4-byte string form used by peer commands. */
std::string octets(const std::string &dotted);

/* A received command (owning everything it holds); false when nothing
 * arrived in time. */
struct Received {
    std::shared_ptr<Command> command;
    explicit operator bool() const { return command != nullptr; }
    const Command *operator->() const { return command.get(); }
    const Command &operator*() const { return *command; }
};
using Predicate = std::function<bool(const Command &)>;

/* Commands received on one connection or pipe, in arrival order. */
class Inbox {
public:
    void add(koclient::CommandPtr command);
    void close();
    /* First command not yet taken with that tag (and matching when given). */
    Received waitFor(uint32_t tag, Millis timeout = kWait, Predicate match = {});
    /* Next command not yet taken, whatever its tag. */
    Received next(Millis timeout = kWait);
    bool waitClosed(Millis timeout = kWait);
    /* Tags of every command received so far, taken or not. */
    std::vector<uint32_t> tags();
    std::size_t count();

private:
    struct Entry {
        Received received;
        bool taken = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    bool closed_ = false;
};

/* Reads a byte stream (a pipe or socket descriptor) until it ends, framing
 * it into commands for the inbox; closes the inbox at the end unless told
 * not to (several streams feeding one inbox). */
void readInto(int fd, Inbox &inbox, bool closeAtEnd = true);

/* ------------------------------------------------------------- daemon */

struct DaemonOptions {
    /* Attributes added to AgentControllerConfiguration (port, nodeUUID and
     * loggingLevel="DEBUG" are set unless given here). */
    std::string rootAttributes;
    /* Elements inside AgentControllerConfiguration. */
    std::string body = "<Hosts configuration=\"default\"><Allow host=\"ALL\"/></Hosts>";
    /* 0: pick a free loopback port. */
    uint16_t port = 0;
    /* KO_LISTEN_ADDRESS of the daemon; empty: every address. */
    std::string listenAddress;
    /* Extra environment of the daemon (NAME=value). */
    std::vector<std::string> environment;
    /* Write home/config/serviceconfig.xml from the fields above. */
    bool writeConfig = true;
    /* Set KOSERVER_HOME to the home directory. */
    bool setHome = true;
    /* Program path given as argv[0]; empty: the real binary's path. */
    std::string argv0;
    /* Working directory; empty: the home directory. */
    std::string workingDirectory;
    /* Called with the configuration directory after serviceconfig.xml was
     * written (or not), before the daemon starts. */
    std::function<void(const std::string &configDirectory)> prepare;
    /* Wait until the daemon listens and its master pipe exists. */
    bool waitUntilReady = true;
    /* The program to run; empty: koserver (kServicePath: koservice). */
    std::string program;
    /* When set, the program is linked at <home>/<programLink> and run by
     * that path (its argv[0]), as an installed copy would be. */
    std::string programLink;
};

/* The koservice program of this build. */
extern const char *const kServicePath;

/* True when a TCP socket listens on port (looked up without connecting). */
bool isListening(uint16_t port);
/* Waits until a TCP socket listens on port. */
bool waitListening(uint16_t port, Millis timeout = kWait);

/* A free TCP port on every address given (default 127.0.0.1). */
uint16_t freePort(const std::vector<std::string> &addresses = {"127.0.0.1"});

/* A TCP listener on address (port 0: any free one) whose queue is full:
 * connection attempts to it are never answered, as from a host that drops
 * them. For tests of bounded connects. */
class SilentListener {
public:
    SilentListener(const std::string &address, uint16_t port = 0);
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    /* 0 when the listener could not be set up. */
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

/* A temporary directory removed (with its contents) at destruction. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

void writeFile(const std::string &path, const std::string &content);
std::string readFile(const std::string &path);
void makeDirectories(const std::string &path);

class Daemon {
public:
    explicit Daemon(DaemonOptions options = {});
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    uint16_t port() const { return port_; }
    /* The address clients connect to (the listen address or 127.0.0.1). */
    const std::string &address() const { return address_; }
    const std::string &home() const { return home_.path(); }
    std::string configDirectory() const { return home() + "/config"; }
    const std::string &pipeDirectory() const { return pipeDir_; }
    pid_t pid() const { return pid_; }

    /* What the daemon wrote so far. */
    std::string standardError() const;
    std::string standardOutput() const;
    std::string serviceLog() const;
    /* Waits until the service log holds needle. */
    bool waitForLog(const std::string &needle, Millis timeout = kWait) const;
    /* Number of service-log lines holding needle. */
    int countLog(const std::string &needle) const;

    /* Waits for the daemon to exit; its exit status, or -1 on time-out or
     * death by signal. */
    int waitForExit(Millis timeout = kWait);
    bool running();
    /* Ends and reaps the daemon (idempotent). */
    void stop();
    /* Sends the daemon a signal (SIGTERM: the orderly stop). */
    void signal(int signal);
    /* Open descriptors and threads of the daemon process (from /proc). */
    int openDescriptors() const;
    int threadCount() const;

private:
    void start(const DaemonOptions &options);
    bool waitReady(Millis timeout);

    TempDir home_;
    std::string pipeDir_;
    std::string address_ = "127.0.0.1";
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

/* A child process of the test (/bin/sleep) whose pid agents can announce.
 * Killed and reaped at destruction. */
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    /* Waits for the child to end; true when it ended (then *signal holds the
     * signal that ended it, or 0). */
    bool waitForEnd(Millis timeout, int *signal = nullptr);
    /* Ends it now (SIGKILL) and reaps it. */
    void end();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

/* ------------------------------------------------------------- client */

/* A protocol client over TCP: a reader thread fills the inbox. */
class Client {
public:
    /* Connects to address:port, from sourceAddress when one is given. */
    Client(uint16_t port, const std::string &address = "127.0.0.1", const std::string &sourceAddress = "");
    explicit Client(const Daemon &daemon) : Client(daemon.port(), daemon.address()) {}
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return socket_ >= 0; }
    bool send(const MessagePtr &message);
    bool sendBytes(const void *bytes, std::size_t length);
    Received waitFor(uint32_t tag, Millis timeout = kWait, Predicate match = {}) {
        return inbox_.waitFor(tag, timeout, std::move(match));
    }
    Received waitFor(uint32_t tag, uint32_t context, Millis timeout = kWait);
    Received next(Millis timeout = kWait) { return inbox_.next(timeout); }
    /* True once the daemon closed the connection. */
    bool waitClosed(Millis timeout = kWait) { return inbox_.waitClosed(timeout); }
    Inbox &inbox() { return inbox_; }
    /* Stops the reader thread from reading (the daemon's sends then back
     * up); for tests of clients that do not read. */
    void pauseReading() { paused_ = true; }
    int nativeSocket() const { return socket_; }
    /* Sends CMD_QUERY_PROCESS_LIST and waits for its answer: proves the
     * daemon has handled everything this client sent before. */
    bool sync(Millis timeout = kWait);
    void close();

private:
    void readLoop();
    int socket_ = -1;
    std::unique_ptr<koclient::Client> connection_;
    std::atomic<bool> paused_{false};
    Inbox inbox_;
    std::thread reader_;
    uint32_t syncContext_ = 0x5e000000;
};

/* A raw connection to the daemon's pipe of that name (a Unix socket), for
 * tests of local peers that misbehave; waits while the pipe is busy. The
 * descriptor (caller closes it), or -1. */
int connectToPipe(const Daemon &daemon, const std::string &name, Millis timeout = kWait);
/* The server end of a pipe of that name in the daemon's pipe directory that
 * never accepts nor reads: what the daemon writes to it only fills its
 * buffers. The listening descriptor (caller closes it), or -1. */
int listenOnPipe(const Daemon &daemon, const std::string &name);

/* True when a new client gets an answer to CMD_QUERY_PROCESS_LIST. */
bool daemonAnswers(const Daemon &daemon);

/* Reads and discards what the socket fd delivers until the other end has
 * closed or reset the connection (true), or the time-out has passed. */
bool waitForEndOfStream(int fd, Millis timeout = kWait);

/* --------------------------------------------------------- fake agent */

/* An agent as the daemon sees it: a pipe of its own named by its UUID, from
 * which it reads what the daemon writes, and messages to the daemon over
 * the master pipe "komaster". */
class FakeAgent {
public:
    FakeAgent(const Daemon &daemon, std::string name, uint32_t processId = static_cast<uint32_t>(::getpid()),
              std::string type = "testType", bool createPipe = true);
    ~FakeAgent();
    FakeAgent(const FakeAgent &) = delete;
    FakeAgent &operator=(const FakeAgent &) = delete;

    const std::string &name() const { return name_; }
    const std::string &uuid() const { return uuid_; }
    uint32_t processId() const { return processId_; }

    /* Sends CMD_REGISTER_AGENT (processUUID as given, may be empty). */
    bool registerWithDaemon(const std::string &processUUID = "");
    /* Sends CMD_AGENT_INACTIVE naming uuid (default: this agent's). */
    bool deregister(const std::string &uuid = "");
    /* Writes the message to the master pipe (open, write, close). */
    bool send(const MessagePtr &message);
    bool sendBytes(const void *bytes, std::size_t length);

    Received waitFor(uint32_t tag, Millis timeout = kWait, Predicate match = {}) {
        return inbox_.waitFor(tag, timeout, std::move(match));
    }
    Received next(Millis timeout = kWait) { return inbox_.next(timeout); }
    Inbox &inbox() { return inbox_; }

private:
    void serve();
    std::string masterPath_;
    std::string pipePath_;
    std::string name_;
    std::string uuid_;
    std::string type_;
    uint32_t processId_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    Inbox inbox_;
    std::thread server_;
};

}  // namespace koe2e

#endif

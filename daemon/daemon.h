/* The agent controller daemon's internal interface: global state, the
 * ServerContext, and the entry points each module offers the others.
 *
 * Threads: the main thread does start-up and then parks; the client listener,
 * one connection thread per client or peer connection, the master-pipe
 * thread and the optional polling thread do the work. Everything that reads
 * or changes the registry (processes, agents, client attachments) holds the
 * registry lock (below); the intake loop takes it around the dispatch of
 * every message, so handlers run with it held: shared for messages that only
 * read the registry and send, exclusive (and recursive) for the rest.
 */
#ifndef KO_DAEMON_H
#define KO_DAEMON_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kocommon.h"
#include "koconfig.h"
#include "kosock.h"
#include "kotypes.h"

/* ------------------------------------------------------------ constants */

/* The daemon refuses any message that claims to be longer than this and
 * drops the connection it came on: no client or agent message of this
 * protocol comes near it, and it bounds what a peer can make us allocate. */
constexpr uint32_t kMaxMessageLength = 8u * 1024u * 1024u;
static_assert(kMaxMessageLength <= KO_MESSAGE_MAX_LENGTH);

/* Size of every intake loop's fixed buffer, and the least number of bytes
 * examined for a frame header. */
constexpr uint32_t kIntakeBufferSize = 1024;
constexpr uint32_t kFrameHeaderSize = 24;

/* How long registration waits for an agent's own pipe to appear while the
 * agent's process is alive. The wait holds the registry lock, so it is
 * bounded; afterwards the agent is kept without a pipe. */
constexpr int kAgentPipeRetryLimitMs = 3000;
constexpr int kAgentPipeRetryIntervalMs = 100;

/* How long a connection to a peer daemon may take to be set up (it is made
 * under the registry lock). */
constexpr int kPeerConnectTimeoutMs = 3000;

/* How long the connection of a launched process's console back to the
 * client may take to be set up (it is made under the registry lock). */
constexpr int kConsoleConnectTimeoutMs = 3000;

/* A client or an agent whose queued messages make no progress for this
 * long is given up (a client is dropped, an agent loses its pipe). */
constexpr int kClientSendTimeoutSeconds = 5;

/* What may wait in one peer's send queue; beyond it the peer is given up.
 * Larger than any one reply (the largest are property lists), small enough
 * that a few hundred stalled clients cannot exhaust memory. */
constexpr std::size_t kSendQueueLimitBytes = 16u * 1024u * 1024u;

/* Commands one message may hold, and what one message may cost once
 * decoded (its records, strings and lists). A message beyond either is
 * refused and its connection dropped: decoding a message of small commands
 * costs many times its size on the wire. */
constexpr uint32_t kMaxCommandsPerMessage = 4096;
constexpr std::size_t kMaxDecodedBytesPerMessage = 32u * 1024u * 1024u;

/* Interest registrations (waiting agent entries) one client may hold. */
constexpr uint32_t kMaxInterestsPerClient = 1024;

/* The agent name error reports carry. */
constexpr const char *kControllerAgentName = "Agent Contoller";

/* Runs function(arguments...) on a thread of its own, detached. 0, or -1
 * with last error KO_ERR_THREAD (the system's error as minor) when no
 * thread can be started. */
template <typename Function, typename... Arguments>
int startDetachedThread(Function &&function, Arguments &&...arguments) {
    try {
        std::thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...).detach();
    } catch (const std::system_error &e) {
        ko_setLastError(KO_ERR_THREAD, static_cast<uint32_t>(e.code().value()));
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------------- contexts */

/* Shared by the client listener and the master-pipe thread; outgoing peer
 * connections get records of their own (only registry and clientHandler
 * used). Allocated zero-filled and never freed. */
struct ServerContext {
    uint32_t port;             /* TCP port of the client listener */
    KO_PIPE masterPipe;        /* server end of "komaster" */
    int listenSocket;          /* the listening TCP socket */
    KOMessageHandler pipeHandler;
    KOMessageHandler clientHandler;
    ProcessList *registry;
    std::atomic<uint32_t> stopPipe; /* non-zero: the master-pipe thread ends */
};

/* --------------------------------------------------------- global state */

extern ProcessList *g_registry;
extern AgentControllerConfiguration *g_config;
extern ServerContext *g_serverContext;
/* The configuration directory found at start-up. */
extern std::string g_configurationDirectory;
/* True once the process polling thread runs: lookups then skip the scrub. */
extern std::atomic<bool> g_pollingActive;

/* The registry lock. Whatever changes the registry (processes, agents,
 * client attachments) holds it exclusively, and may take it again while it
 * holds it; messages that only read the registry and send (queries, relays)
 * hold it shared, so that they run side by side. A waiting exclusive holder
 * goes before new shared ones. A thread holding it shared must not ask for
 * it exclusively (it would wait for itself): code that may change the
 * registry runs only in messages handled exclusively. registryLock.cpp. */
void registryLockExclusive();
void registryUnlockExclusive();
void registryLockShared();
void registryUnlockShared();

/* How often the calling thread holds the registry lock exclusively, and
 * shared. */
inline thread_local int t_registryHolds = 0;
inline thread_local int t_registrySharedHolds = 0;

/* True while the calling thread holds the registry lock shared only: the
 * registry may be read, not changed. */
inline bool registryHeldShared() { return t_registrySharedHolds > 0 && t_registryHolds == 0; }

/* Holds the registry lock exclusively for a scope (recursive). */
class RegistryLock {
public:
    RegistryLock() { registryLockExclusive(); }
    ~RegistryLock() { registryUnlockExclusive(); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
};

/* Holds the registry lock shared for a scope; within an exclusive hold it
 * changes nothing. */
class SharedRegistryLock {
public:
    SharedRegistryLock() { registryLockShared(); }
    ~SharedRegistryLock() { registryUnlockShared(); }
    SharedRegistryLock(const SharedRegistryLock &) = delete;
    SharedRegistryLock &operator=(const SharedRegistryLock &) = delete;
};

/* Gives up every exclusive hold the calling thread has on the registry lock
 * for a scope, for work that may wait (PAM, connects, opening a pipe that is
 * not there yet), and takes them again at its end. Registry records looked
 * up before are not to be used afterwards: they may be gone. */
class RegistryUnlock {
public:
    RegistryUnlock();
    ~RegistryUnlock();
    RegistryUnlock(const RegistryUnlock &) = delete;
    RegistryUnlock &operator=(const RegistryUnlock &) = delete;

private:
    int holds_;
};

/* Logs one service-log record with this module's name and the line. */
#define KO_LOG(severity, ...) ko_logServiceMessage(KO_MODULE, __LINE__, (severity), __VA_ARGS__)

/* ----------------------------------------------------------- util.cpp */

/* Derives the configuration directory from the program path held in buffer
 * (capacity bytes, NUL-terminated) and stores it there: $KOSERVER_HOME/config
 * when the variable is set, else the directory in front of "koserver" in the
 * path followed by "../config" (relative paths are taken from the current
 * directory). 0 on success; -1 with last error 80 (result too long) or 512
 * (no "koserver" in the path and no KOSERVER_HOME). */
int findConfigurationDirectory(char *buffer, uint32_t capacity);

/* Prints why start-up failed ("Couldn't start Quillet Data Server" and the
 * reason and resolution for the major code) on stream. */
void printStartupDiagnostics(FILE *stream, uint32_t major, uint32_t minor);

/* Looks a process up by id; scrubs ended processes first unless polling
 * runs or the lock is held shared (then scrubDue() was false when it was
 * taken). Caller holds the registry lock. */
ProcessEntry *lookupProcess(uint32_t processId);
/* Process lookup, then the agent of that name in the active (active != 0)
 * or waiting list. Caller holds the registry lock. */
AgentEntry *lookupAgent(uint32_t processId, const KOSTRING *agentName, int active);

/* A new control message (type 1, ticket 0) and a new command appended to it
 * with the tag set; every member must be filled by the caller. */
Message *newMessage();
Command *addCommand(Message *message, uint32_t tag);
/* Fills a KOSTRING member from text / from another string (copies). */
void setString(KOSTRING *target, const char *text);
void setString(KOSTRING *target, const KOSTRING &source);
/* The text of a string member, "" when it has none. */
inline const char *text(const KOSTRING &s) { return s.data != nullptr ? s.data : ""; }
/* Exact byte comparison of a string member with text. */
bool equals(const KOSTRING &s, const char *text);

/* Builds and sends one command to the connection, then destroys the message. */
int sendAgentInfo(Connection *to, uint32_t tag, uint32_t context, const AgentEntry *agent);
int sendAgentCommand(Connection *to, uint32_t tag, uint32_t context, uint32_t processId,
                     const KOSTRING &agentName);
int sendCustom(Connection *to, uint32_t context, uint32_t processId, const KOSTRING &agentName,
               const char *data);
/* Sends a message holding only the borrowed command (not destroyed). */
int sendBorrowedCommand(Connection *to, Command *command);

/* CMD_ERROR_STRING with the request's context, process id 0, agent name
 * "Agent Contoller", the message id and text; nothing without a client. */
void sendErrorReport(const char *messageId, const char *messageText, uint32_t context,
                     ClientEntry *client);

/* The client's own IPv4 address (network order, first octet in the least
 * significant byte) as seen on its connection; 0 when unknown. */
uint32_t clientAddress(const Connection *connection);

/* The process id and agent name a command names, for the tags that carry
 * them; false for the tags that do not. */
bool commandTarget(const Command *command, uint32_t *processId, const KOSTRING **agentName);

/* True when the connection comes from a client (media 1, 4, 5). */
inline bool isClientMedium(int32_t medium) {
    return medium == KO_MEDIUM_SOCKET || medium == KO_MEDIUM_SSL_SOCKET ||
           medium == KO_MEDIUM_JAVA_SOCKET;
}

/* -------------------------------------------------------- startup.cpp */

/* Starts the client listener, the secure server and file server (when
 * configured), the master-pipe thread and the polling thread (when
 * configured). 1 on success, 0 when the listener or the master pipe cannot
 * be started. */
int startServers();

/* After startServers failed: prints why ("Couldn't start Quillet Data
 * Server" and the reason for the last error) on stream. */
void printServerStartFailure(FILE *stream);

/* The address the client listener binds: $KO_LISTEN_ADDRESS when set to an
 * IPv4 address, else every address. Network order. */
uint32_t listenAddress();

/* -------------------------------------------------------- KOCommS.cpp */

/* Starts the client listener thread on the context (port, clientHandler
 * set). 0, or -1 with the last error set when sockets cannot start or the
 * thread cannot be created. */
int startClientListener(ServerContext *context);
/* Starts a connection thread for the record (which it then owns). 0, or -1
 * with last error 64 when the thread cannot be created (the record is then
 * still the caller's). */
int startConnectionThread(Connection *connection);
/* Closes the connection's handle as its medium requires; the record stays. */
void closeConnection(Connection *connection);
/* Serves an outgoing peer connection on a connected socket: a connection
 * thread reads the replies, and the first message is sent on it. 0, or -1
 * with last error 66/64 (the socket is then closed). The message stays the
 * caller's. */
int startPeerConnection(int socket, Message *first);

/* ----------------------------------------------------- masterPipe.cpp */

/* Creates "komaster" and starts the master-pipe thread. 0, or -1 with the
 * last error set. */
int startMasterPipe(ServerContext *context, KOMessageHandler handler);
/* Handles one complete message from the master pipe (registration,
 * deregistration, property query, routing of the rest to the pipeHandler).
 * Caller holds the registry lock. Returns 1 when the message has no
 * commands, else 0. */
int handleMasterPipeMessage(Message *message, Connection *connection);

/* ------------------------------------------------ masterPipeWatch.cpp */

/* The master pipe serves up to kMasterPipeInstances connections at once,
 * each on a thread of its own that handles its messages in the order sent.
 * More threads gain nothing: with 16 the relay benchmark's 16-client rate
 * halved against 4 under an exclusive registry lock, and still did not rise
 * with reads shared (more threads woken per connection); 2 gained nothing.
 * A connection that delivers no complete message for this long is dropped
 * (logged WARNING) so that its place goes to the next agent. Shorter than
 * the wait of an agent's pipe open for a busy pipe, so an agent queued
 * behind idle connections gets in. */
constexpr int kMasterPipeInstances = 4;
constexpr int kMasterPipeIdleLimitMs = 2000;
/* A connection that keeps delivering is dropped too once it has been served
 * this long, or has delivered this many messages, so that local processes
 * cannot keep the places for ever. Agents that send one message per
 * connection are far from both bounds; one that keeps its connection opens
 * a new one when the daemon ends it. */
constexpr int kMasterPipeConnectionLifeMs = 2000;
constexpr int kMasterPipeMessagesPerConnection = 64;

/* Watches the connections of the master pipe for idleness while it lives
 * (a thread of its own). Used by the master-pipe threads only. */
class MasterPipeWatch {
public:
    MasterPipeWatch();
    ~MasterPipeWatch();
    MasterPipeWatch(const MasterPipeWatch &) = delete;
    MasterPipeWatch &operator=(const MasterPipeWatch &) = delete;
    /* A connection (reading descriptor fd) was accepted / its intake loop
     * has returned; the descriptor is closed only after connectionEnded. */
    void connectionStarted(const Connection *connection, int fd);
    void connectionEnded(const Connection *connection);

private:
    std::thread thread_;
};

/* The first bytes of a master-pipe connection have arrived (called once
 * per connection by its intake loop, before it takes them). */
void masterPipeBytesRead(const Connection *connection);

/* Marks, for its lifetime, a complete message of the master pipe as being
 * handled: handling time is not idleness. Does nothing for a connection of
 * another medium. */
class MasterPipeBusy {
public:
    explicit MasterPipeBusy(const Connection *connection);
    ~MasterPipeBusy();
    MasterPipeBusy(const MasterPipeBusy &) = delete;
    MasterPipeBusy &operator=(const MasterPipeBusy &) = delete;

private:
    const Connection *connection_;
};

/* ---------------------------------------------------- messagePump.cpp */

/* Reads messages from the connection and handles each under the registry
 * lock until the connection ends. Returns 1. */
int processMessages(Connection *connection);
/* Serialises the message and writes it on the connection by medium.
 * Returns the bytes written, 0 when nothing was sent (no connection, SSL),
 * or a negative value on failure (logged). Caller normally holds the
 * registry lock. */
int sendMessage(Message *message, Connection *connection);
/* Frees what the daemon no longer uses back to the system after a large
 * message (the allocator keeps freed memory otherwise). */
void releaseFreedMemory();

/* -------------------------------------------------------- outbox.cpp */

enum class OutboxPeer { client, agent };
/* Sends bytes on a client socket or an agent pipe's descriptor without
 * waiting: what the peer does not take at once is queued and sent in order
 * by the writer thread. Returns length (sent or queued); -1 with errno when
 * the send failed now (the caller reports it); -2 with errno when the
 * descriptor's queue failed earlier or would pass kSendQueueLimitBytes,
 * which the writer reports and handles: a client is abandoned
 * (abandonClientSocket), an agent's pipe closed.
 * closeWhenSent: the descriptor is the sender's alone and is closed once
 * sent or failed. Thread-safe. */
int outboxSend(int fd, const char *bytes, uint32_t length, OutboxPeer peer, const char *agentUUID,
               bool closeWhenSent = false);
/* Sends bytes to the agent of that UUID over its pipe opened for this
 * message alone, without waiting: a thread of the outbox opens the pipe
 * (which may wait for a busy pipe) and sends, in the order of the calls;
 * failures are logged there. Returns length, or -1 with errno (ENOBUFS: more
 * than kSendQueueLimitBytes wait already). */
int outboxSendToPipe(const char *agentUUID, const char *bytes, uint32_t length);
/* An immediate send failure on an agent's pipe (error is its errno): the
 * writer thread logs it and closes the agent's pipe under an exclusive hold
 * of the registry lock (the agent is then kept without one), unless the
 * pipe was closed or replaced meanwhile. Later sends on fd fail with -2. */
void outboxFailAgentPipe(int fd, const char *agentUUID, int error);
/* Drops what is queued for fd; call before fd is closed (waits for a send
 * on fd in progress on another thread). */
void outboxForget(int fd);
/* Discards what is unsent and shuts the client's socket down, so its
 * connection thread ends and cleans up. */
void abandonClientSocket(int fd);
/* Closes an agent's kept pipe (handle -1 afterwards). Registry lock held. */
void closeAgentPipe(Connection *connection);

/* ----------------------------------------------------- dispatcher.cpp */

/* The command dispatcher installed on every connection. Caller holds the
 * registry lock. */
void dispatchMessage(Message *message, Connection *connection);
/* Attach handling; client may be null (headless start). */
void handleAttach(Command *command, ClientEntry *client);
/* Property query: replies on the connection. */
void handlePropertyQuery(Command *command, Connection *connection);

/* ---------------------------------------------------- fileRequest.cpp */

/* CMD_MANAGE_FILE: operations 1 and 2 answer CMD_FILE_LOCATION with the next
 * number; 3 deletes a plain file of the file-transfer directory
 * ($KO_FILE_TRANSFER_DIR, default <configuration directory>/../files) and
 * refuses every other name with "QMX011". Lock held. */
void handleManageFile(Command *command, Connection *connection, ClientEntry *client);
/* The file-transfer directory ($KO_FILE_TRANSFER_DIR, default
 * <configuration directory>/../files); the file server serves it too. */
std::string fileTransferDirectory();

/* ---------------------------------------------------- peerMonitor.cpp */

void handlePeerRequest(Command *command, Connection *connection);
void handlePeerUnreachable(Command *command, Connection *connection);
void handlePeerForward(Command *command, Connection *connection);

/* ----------------------------------------------------- launcher.cpp */

struct LaunchResult {
    uint32_t processId = 0;      /* 0 when nothing was started */
    int consoleSocket = -1;      /* -1 when there is none */
    KOStringList environment{};  /* final environment (ko_malloc'd); may be empty */
};
/* Launches a configured application. Caller holds the registry lock. */
LaunchResult launchProcess(const KOCmdLaunchProcess &request, uint32_t consoleAddress);

/* --------------------------------------------------- dataChannel.cpp */

/* Start-monitoring handling (CMD_START_MONITOR_REMOTE / _LOCAL); client may
 * be null (headless start). Caller holds the registry lock; it is given up
 * around the data socket's connect and while a start after a stop waits for
 * the agent to let go of its channel, so registry records the caller looked
 * up before are not to be used afterwards. */
void startMonitoring(Command *command, ClientEntry *client, Connection *connection);

/* ---------------------------------------------------------- java.cpp */

/* Loads the Java virtual machine library and creates the VM. 0, -1 (load
 * or creation failed) or -2 (no JNI_CreateJavaVM). */
int createJavaVirtualMachine(const char *libraryPath);
/* Registers createClient0; 0 on success, -1 on failure (logged). */
int registerCreateClient();
/* Starts the secure-server / file-server threads; 0 or -1. */
int startSecureServer();
int startFileServer();
/* Java-socket connection I/O (medium 5). Read: bytes read, < 1 at the end.
 * Write: bytes written or -1. */
int javaSocketRead(Connection *connection, char *buffer, uint32_t offset, uint32_t capacity);
int javaSocketWrite(Connection *connection, const char *buffer, uint32_t length);
void javaSocketClose(Connection *connection);
/* The Java-socket client's IPv4 address, 0 when unknown. */
uint32_t javaSocketAddress(Connection *connection);
/* Ends a Java-socket connection from another thread (its closeConnection):
 * the connection thread's read then ends; the reference stays its own. */
void javaSocketShutdown(Connection *connection);
/* The two Java servers. */
enum class JavaServer { secure, file };
/* For the orderly shutdown: attaches, calls the server's quit (when its
 * class has one), drops the reference, waits up to 3000 ms for its run to
 * return and detaches. false when there is no VM or no server object. */
bool quitJavaServer(JavaServer server);

/* ------------------------------------------------------ shutdown.cpp */

/* Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every
 * thread it starts later); call first thing in main. */
void blockStopSignals();
/* Waits for one of those signals; returns it. */
int waitForStopSignal();
/* The orderly shutdown: stops the master pipe and the listener, quits the
 * Java servers (when a secure server is configured), tells every active
 * agent CMD_CONTROLLER_UNAVAILABLE and closes its pipe and its client's
 * connection. The caller then closes the service log and ends the process. */
void orderlyShutdown();

/* -------------------------------------------------- processWatch.cpp */

/* Liveness of registry processes through a pidfd kept per registry entry,
 * so that a scrub costs one system call, not several per process. Called
 * with the registry lock held: watch once the entry's process id is set,
 * forget before the entry is destroyed. */
void watchRegistryProcess(const ProcessEntry *process);
void forgetRegistryProcess(const ProcessEntry *process);
/* Takes note of every watched process that has ended (one epoll_wait). */
void collectEndedProcesses();
/* Every entry of that process id has ended (its parent saw it end). */
void markRegistryProcessEnded(uint32_t processId);
/* True when the entry's process has ended: its watch's flag (as of the last
 * collectEndedProcesses), or for an unwatched entry the system, asked
 * twice. */
bool registryProcessEnded(const ProcessEntry *process);
/* True when a lookup would have to scrub: polling is off and a registry
 * process has ended (one epoll_wait, no lock) or is not watched. Registry
 * lock held (shared is enough). */
bool scrubDue();

/* ------------------------------------------------------- polling.cpp */

/* Ends every registry process that no longer exists. Takes the lock. */
void scrubProcesses();
/* Notifies the clients of a process's end and removes it. Lock held. */
void handleProcessExit(ProcessEntry *process);
/* Starts the polling thread (scrub every 5000 ms). 0 or -1. */
int startPollingThread();
/* Credential check: non-zero when the user may log on. */
int checkCredentials(const char *user, const char *password);
/* CMD_AUTHENTICATE from a client; non-zero when accepted. Lock held. */
int handleAuthenticate(Command *command, ClientEntry *client);

/* --------------------------------------------------------- logon.cpp */

/* Asks the host to log the user on with the password. true when it
 * accepts. Thread-safe. */
bool logonUser(const char *user, const char *password);

#endif /* KO_DAEMON_H */

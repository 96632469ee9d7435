// koclient: a small client of the daemon's TCP protocol, for the command-line
// tool and the end-to-end tests.
//
// Connect with a timeout, send messages built with kocommon, frame received
// bytes into messages (resynchronising on garbage, never trusting a length
// beyond the bytes present), wait for a command by tag and context while the
// others stay queued, authenticate, and print any command on one line.
//
// Nothing here throws. A Client is used by one receiving thread; send() may
// be called from other threads as well (sends are serialised).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kocommon.h"

namespace koclient {

struct MessageDeleter {
    void operator()(Message *message) const { ko_destroyMessage(message, 1); }
};
struct CommandDeleter {
    void operator()(Command *command) const { ko_destroyCommand(command); }
};
// A message or command owned with everything it holds.
using MessagePtr = std::unique_ptr<Message, MessageDeleter>;
using CommandPtr = std::unique_ptr<Command, CommandDeleter>;

using Duration = std::chrono::milliseconds;

// ------------------------------------------------------------------ building

// A zero-filled command of tag, for callers that fill the members themselves
// (strings with ko_createKOSTRING / ko_createKOSTRING3).
CommandPtr makeCommand(uint32_t tag);

// A control message (empty key) holding the commands in order.
MessagePtr makeMessage(std::vector<CommandPtr> commands, uint32_t ticket = 0);
MessagePtr makeMessage(CommandPtr command, uint32_t ticket = 0);

// The message's encoding (its length computed and stored; pad bytes zero).
// Empty when kocommon refuses to encode it.
std::vector<uint8_t> encode(Message &message);

// Builders of the commands a client sends; strings are copied.
CommandPtr authenticate(std::string_view user, std::string_view password);
CommandPtr queryProcessList(uint32_t context);
CommandPtr queryAgentList(uint32_t context, uint32_t processId);
CommandPtr registerAgentInterest(uint32_t context, uint32_t processId, std::string_view agentName);
CommandPtr attachToAgent(uint32_t context, uint32_t processId, std::string_view agentName);
CommandPtr detachFromAgent(uint32_t context, uint32_t processId, std::string_view agentName);
// ipAddress as the daemon stores it into an address structure: the first
// octet in the least significant byte (an in_addr's s_addr).
CommandPtr startMonitorRemote(uint32_t context, uint32_t processId, std::string_view agentName,
                              uint32_t ipAddress, uint32_t port);
CommandPtr startMonitorLocal(uint32_t context, uint32_t processId, std::string_view agentName,
                             std::string_view bufferName);
CommandPtr stopMonitor(uint32_t context, uint32_t processId, std::string_view agentName);
CommandPtr setNVPair(uint32_t context, uint32_t processId, std::string_view agentName,
                     std::string_view type, std::string_view name, std::string_view value);
CommandPtr custom(uint32_t context, uint32_t processId, std::string_view agentName, std::string_view data);
CommandPtr binaryCustom(uint32_t context, uint32_t processId, std::string_view agentName,
                        std::string_view bytes);
CommandPtr killProcess(uint32_t context, uint32_t processId);
CommandPtr queryAgentDetails(uint32_t context, uint32_t processId, std::string_view agentName);
CommandPtr queryAgentState(uint32_t context, uint32_t processId, std::string_view agentName);
CommandPtr queryPropertyList(uint32_t context, std::string_view name, std::string_view type,
                             std::string_view agentUUID);
CommandPtr manageFile(uint32_t context, uint32_t operation, std::string_view fileName);

struct LaunchRequest {
    uint32_t context = 0;
    uint32_t consoleAddress = 0;  // as ipAddress above; 0 with consolePort 0: no console
    uint32_t consolePort = 0;
    std::string executable;
    std::string arguments;
    std::string location;
    std::vector<std::string> environment;  // name=value
    std::vector<std::string> agents;       // agents to expect in the new process
};
CommandPtr launchProcess(const LaunchRequest &request);

// ------------------------------------------------------------------- reading

// The command's text member as a std::string (bytes kept, NULs included).
std::string text(const KOSTRING &string);

// The context (correlation number) of a command, or nothing for tags without
// one (1, 3, 4, 80, 81 and tags without members). For
// CMD_AUTHENTICATION_FAILED it is the command's number.
std::optional<uint32_t> contextOf(const Command &command);

// One readable line: the tag's name and every member, e.g.
//   CMD_CUSTOM context=1 processId=42 agentName="probe" data="RESUME"
// Texts are quoted with non-printable bytes escaped (\n, \xNN); long texts
// are cut with their full size given. A password is never shown.
std::string describe(const Command &command);
// "message type=1 ticket=0: " followed by each command's line, joined by "; ".
std::string describe(const Message &message);

// Frames a byte stream into messages. A frame starts with the magic bytes
// 0x81 0x77 0x88 0x80 and carries its total length, big-endian, at offset 16.
// Bytes before a magic are dropped; a length below the 24-byte header or
// above KO_MESSAGE_MAX_LENGTH is no frame; a frame that does not decode is
// counted and skipped. Memory grows only with the bytes fed, never with a
// length a peer merely claims.
class FrameReader {
public:
    void feed(const void *bytes, size_t count);
    // The next complete, decodable message, or null when more bytes are needed.
    MessagePtr next();

    size_t buffered() const { return buffer_.size() - start_; }
    uint64_t discardedBytes() const { return discarded_; }
    uint64_t malformedMessages() const { return malformed_; }

private:
    void drop(size_t count, bool discard);

    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    uint64_t discarded_ = 0;
    uint64_t malformed_ = 0;
};

// ----------------------------------------------------------------- the client

enum class AuthResult { Succeeded, Failed, Closed, TimedOut };

// TLS for the daemon's secure port. The daemon's certificate is verified
// against caFile (default: the system's trusted certificates) and must name
// the host connected to; certificateFile/keyFile (PEM) are the client's own
// certificate for daemons that require one.
struct TlsOptions {
    std::string caFile;
    std::string certificateFile;
    std::string keyFile;
};
class TlsChannel;

class Client {
public:
    // Connects to host (a name or dotted IPv4 address) and port within
    // timeout. Null on failure, with a one-line reason in *error when given.
    static std::unique_ptr<Client> connect(const std::string &host, uint16_t port, Duration timeout,
                                           std::string *error = nullptr);
    // The same over TLS: connects, then completes the handshake within
    // timeout.
    static std::unique_ptr<Client> connectTls(const std::string &host, uint16_t port, Duration timeout,
                                              const TlsOptions &tls, std::string *error = nullptr);
    // Adopts a connected stream socket (closed by the destructor).
    explicit Client(int socket);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    int socket() const { return socket_; }

    // Encodes and sends the whole message; false when the connection fails.
    bool send(Message &message);
    // Sends a message holding this one command.
    bool send(CommandPtr command);
    // Sends raw bytes as they are (for tests of how the daemon meets
    // malformed input); false when the connection fails.
    bool sendBytes(const void *bytes, size_t count);

    // The next command (of any tag) in arrival order; null on timeout or
    // when the connection has ended with nothing queued.
    CommandPtr next(Duration timeout);
    // The first command with tag (and, when given, that context); commands
    // that do not match stay queued in order. Null on timeout or end.
    CommandPtr waitFor(uint32_t tag, std::optional<uint32_t> context, Duration timeout);
    // The first command whose tag is one of tags.
    CommandPtr waitForAny(const std::vector<uint32_t> &tags, Duration timeout);
    // Reads what has already arrived (without waiting) and returns every
    // queued command.
    std::vector<CommandPtr> takeQueued();
    size_t queued() const { return queue_.size(); }

    // True once the daemon has closed the connection (queued commands may
    // still be taken).
    bool closed() const { return closed_; }
    // Waits until the daemon closes the connection, queueing whatever
    // arrives meanwhile; true when it did within timeout.
    bool waitClosed(Duration timeout);
    // True when the first message of the connection was the daemon's request
    // to authenticate (CMD_AUTHENTICATION_FAILED with number 0).
    bool prompted() const { return prompted_; }

    // Sends CMD_AUTHENTICATE and waits for the verdict:
    // CMD_AUTHENTICATION_SUCCESSFUL -> Succeeded, CMD_AUTHENTICATION_FAILED ->
    // Failed. The daemon's initial request to authenticate is not taken as
    // the verdict. Closed when the connection ends first.
    AuthResult authenticate(std::string_view user, std::string_view password, Duration timeout);

    // Called with "> " + describe(sent) and "< " + describe(received) for
    // every command (a -v mode).
    void setTrace(std::function<void(const std::string &)> trace) { trace_ = std::move(trace); }

    // Shuts the connection down and closes the socket.
    void close();

private:
    struct Queued {
        uint32_t ticket;
        CommandPtr command;
    };
    // Reads what arrives until deadline (or once, without waiting, when
    // deadline is now); false when nothing more can arrive.
    bool receive(std::chrono::steady_clock::time_point deadline);
    void enqueue(MessagePtr message);
    CommandPtr take(const std::function<bool(const Command &)> &match, Duration timeout);

    // Moves bytes over the socket, or through the TLS channel when there is one.
    long transportSend(const uint8_t *bytes, size_t count);
    long transportReceive(uint8_t *bytes, size_t count);
    bool transportPending() const;

    int socket_ = -1;
    std::unique_ptr<TlsChannel> tls_;
    bool closed_ = false;
    bool prompted_ = false;
    bool sawFirstMessage_ = false;
    const Command *prompt_ = nullptr;  // the queued request to authenticate, if any
    FrameReader reader_;
    std::deque<Queued> queue_;
    std::mutex sendMutex_;
    std::function<void(const std::string &)> trace_;
};

// ------------------------------------------------------- incoming streams

// A listening TCP socket for the connections the daemon makes back to a
// client: the data channel of CMD_START_MONITOR_REMOTE and the console of
// CMD_LAUNCH_PROCESS.
class Listener {
public:
    // Listens on address (dotted IPv4, default loopback) and port (0: a free
    // one). Null on failure, with a one-line reason in *error when given.
    static std::unique_ptr<Listener> open(const std::string &address = "127.0.0.1", uint16_t port = 0,
                                          std::string *error = nullptr);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    uint16_t port() const { return port_; }
    // The next incoming connection's socket (close-on-exec; the caller closes
    // it), or -1 when none arrives within timeout.
    int accept(Duration timeout);

private:
    Listener(int socket, uint16_t port) : socket_(socket), port_(port) {}
    int socket_;
    uint16_t port_;
};

// Reads from socket until the peer closes it, maxBytes have arrived, or no
// byte arrives for idle. Returns what was read.
std::string readStream(int socket, Duration idle, size_t maxBytes = SIZE_MAX);

}  // namespace koclient

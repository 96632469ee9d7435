// The client connection: connect with a timeout, send, receive into a queue
// of commands, wait for a command, authenticate.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "koclient.h"
#include "tls_channel.h"

namespace koclient {
namespace {

using Clock = std::chrono::steady_clock;

// Never returns a negative number, which poll would take as waiting forever. Parts of a
// millisecond are dropped, so 1.7 ms left gives 1 and 0.4 ms gives 0.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Connects one address within the deadline; 0 or the errno of the failure.
int connectOne(int fd, const sockaddr *address, socklen_t size, Clock::time_point deadline) {
    if (::connect(fd, address, size) == 0) return 0;
    // On a non-blocking socket EINPROGRESS is the normal answer. After EINTR the attempt also goes
    // on in the background, so both cases wait below instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    for (;;) {
        pollfd pfd{fd, POLLOUT, 0};
        // The time left is worked out anew on each pass, so signals cannot stretch the wait.
        int n = ::poll(&pfd, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ETIMEDOUT;
        // Writable only means the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise an errno such as ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

}  // namespace

// A single deadline covers all addresses of the host, and time spent on the name lookup counts
// against it.
std::unique_ptr<Client> Client::connect(const std::string &host, uint16_t port, Duration timeout,
                                        std::string *error) {
    const Clock::time_point deadline = Clock::now() + timeout;
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    // Restricts the lookup to IPv4; the socket type below keeps an address from being listed once
    // per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        if (error != nullptr) *error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return nullptr;
    }
    int lastError = ECONNREFUSED;
    for (addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        int fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        lastError = connectOne(fd, entry->ai_addr, entry->ai_addrlen, deadline);
        // The socket goes back to blocking mode here, because sendBytes treats a negative result
        // as failure and a full send buffer would otherwise produce one.
        if (lastError == 0) {
            ::freeaddrinfo(found);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // TCP_NODELAY sends small messages at once instead of holding them back to merge with
            // later data.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return std::make_unique<Client>(fd);
        }
        ::close(fd);
        // A timeout normally means the shared deadline is used up, so further addresses are not
        // tried. Other errors move on to the next one.
        if (lastError == ETIMEDOUT) break;
    }
    ::freeaddrinfo(found);
    if (error != nullptr)
        *error = "cannot connect to " + where + ": " +
                 (lastError == ETIMEDOUT ? std::string("timed out") : std::string(std::strerror(lastError)));
    return nullptr;
}

// Takes over the descriptor; close() releases it.
Client::Client(int socket) : socket_(socket) {}

Client::~Client() { close(); }

// The deadline is taken before connecting, so both stages share the timeout: of 5 seconds, a
// connect lasting 2 leaves about 3 for TLS.
std::unique_ptr<Client> Client::connectTls(const std::string &host, uint16_t port, Duration timeout,
                                           const TlsOptions &tls, std::string *error) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_ptr<Client> client = connect(host, port, timeout, error);
    if (!client) return nullptr;
    std::string reason;
    client->tls_ = TlsChannel::open(client->socket_, host, tls, remainingMs(deadline), &reason);
    // Returning null destroys the client, and its destructor closes the socket.
    if (!client->tls_) {
        if (error != nullptr)
            *error = "TLS connection to " + host + ":" + std::to_string(port) + " failed: " + reason;
        return nullptr;
    }
    return client;
}

long Client::transportSend(const uint8_t *bytes, size_t count) {
    if (tls_) return tls_->send(bytes, count);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that could end the process.
        ssize_t sent = ::send(socket_, bytes, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent;
    }
}

// An interrupted recv is not retried here, since receive() handles EINTR itself.
long Client::transportReceive(uint8_t *bytes, size_t count) {
    if (tls_) return tls_->receive(bytes, count);
    return ::recv(socket_, bytes, count, 0);
}

// Bytes already held by the TLS channel are invisible to poll on the socket, so receive() asks
// here first.
bool Client::transportPending() const { return tls_ && tls_->pending(); }

// Can be called repeatedly, as the destructor does after an explicit close. TLS is closed first,
// while its socket is still open.
void Client::close() {
    if (socket_ < 0) return;
    if (tls_) tls_->close();
    tls_.reset();
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    socket_ = -1;
    closed_ = true;
}

// Commands are traced before the bytes go out, so a traced command may still fail to be sent.
bool Client::send(Message &message) {
    std::vector<uint8_t> bytes = encode(message);
    if (bytes.empty()) return false;
    if (trace_) {
        for (const KOCommandNode *node = message.first; node != nullptr; node = node->next)
            if (node->command != nullptr) trace_("> " + describe(*node->command));
    }
    return sendBytes(bytes.data(), bytes.size());
}

// The lock is held for the whole buffer so that messages from two threads cannot mix. After a
// false result, part of the buffer may already be sent.
bool Client::sendBytes(const void *bytes, size_t count) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (socket_ < 0) return false;
    const auto *next = static_cast<const uint8_t *>(bytes);
    size_t done = 0;
    while (done < count) {
        // One call may take only part: of 1000 bytes with 600 sent, the next pass offers the last
        // 400.
        long sent = transportSend(next + done, count - done);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Commands that arrive during the wait are queued as usual and can be taken afterwards.
bool Client::waitClosed(Duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!closed_ && socket_ >= 0 && Clock::now() < deadline) (void)receive(deadline);
    return closed_;
}

bool Client::send(CommandPtr command) {
    MessagePtr message = makeMessage(std::move(command));
    return message && send(*message);
}

// True means the connection is still usable, even if nothing arrived before the deadline. False
// means closed or a failed poll.
bool Client::receive(Clock::time_point deadline) {
    if (socket_ < 0 || closed_) return false;
    uint8_t chunk[64 * 1024];
    bool waited = false;
    for (;;) {
        if (!transportPending()) {
            pollfd pfd{socket_, POLLIN, 0};
            int n = ::poll(&pfd, 1, waited ? 0 : remainingMs(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;  // nothing (more) right now
        }
        long got = transportReceive(chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            waited = true;  // a TLS record not yet complete: wait for the rest
            if (Clock::now() >= deadline) return true;
            pollfd pfd{socket_, POLLIN, 0};
            (void)::poll(&pfd, 1, remainingMs(deadline));
            continue;
        }
        // Zero is the peer's orderly end of stream; it and the remaining errors both mark the
        // connection closed.
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        // A chunk need not line up with messages, so next() is called until it returns null.
        reader_.feed(chunk, static_cast<size_t>(got));
        while (MessagePtr message = reader_.next()) enqueue(std::move(message));
        waited = true;  // drain what is there, then let the caller look
    }
}

void Client::enqueue(MessagePtr message) {
    // Noted before the type check, so an acknowledgement that arrives first also uses up the first
    // place.
    const bool first = !sawFirstMessage_;
    sawFirstMessage_ = true;
    if (message->type != KO_MESSAGE_CONTROL) return;  // acknowledgements carry no commands
    for (KOCommandNode *node = message->first; node != nullptr; node = node->next) {
        if (node->command == nullptr) continue;
        CommandPtr command(node->command);
        // Without this the message would free the command as well when it is destroyed.
        node->command = nullptr;  // the queue owns it now
        if (trace_) trace_("< " + describe(*command));
        // Only a lone failure with context 0 in the very first message counts as the server's
        // prompt. The raw pointer stays valid after the move below, since moving a CommandPtr
        // leaves the command where it is.
        if (first && message->commandCount == 1 && command->tag == CMD_AUTHENTICATION_FAILED &&
            command->info.authentication_failed.context == 0) {
            prompted_ = true;
            prompt_ = command.get();
        }
        queue_.push_back({message->ticket, std::move(command)});
    }
}

// Commands that do not match stay queued in arrival order for later calls.
CommandPtr Client::take(const std::function<bool(const Command &)> &match, Duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // Kept across receives, so each command is tested once: after three misses, scanning resumes
    // at index 3.
    size_t checked = 0;
    for (;;) {
        for (; checked < queue_.size(); ++checked) {
            if (!match(*queue_[checked].command)) continue;
            CommandPtr command = std::move(queue_[checked].command);
            queue_.erase(queue_.begin() + static_cast<long>(checked));
            // Prevents a later command allocated at the same address from being mistaken for the
            // prompt.
            if (command.get() == prompt_) prompt_ = nullptr;
            return command;
        }
        // Tested after the scan, so commands queued before the connection closed can still be
        // taken.
        if (closed_ || socket_ < 0) return nullptr;
        const size_t before = queue_.size();
        const bool late = Clock::now() >= deadline;
        // Past the deadline, still take what has already arrived.
        (void)receive(late ? Clock::now() : deadline);
        // Gives up only if the last receive added nothing; otherwise the new commands are scanned
        // first.
        if (queue_.size() == before && (late || closed_ || Clock::now() >= deadline)) return nullptr;
    }
}

CommandPtr Client::next(Duration timeout) {
    return take([](const Command &) { return true; }, timeout);
}

CommandPtr Client::waitFor(uint32_t tag, std::optional<uint32_t> context, Duration timeout) {
    return take(
        [&](const Command &command) {
            return command.tag == tag && (!context || contextOf(command) == context);
        },
        timeout);
}

// Returns the earliest arrival among the tags; their order in the list does not matter.
CommandPtr Client::waitForAny(const std::vector<uint32_t> &tags, Duration timeout) {
    return take(
        [&](const Command &command) {
            for (uint32_t tag : tags)
                if (command.tag == tag) return true;
            return false;
        },
        timeout);
}

// Receives with a deadline of now, so it collects what is there without waiting. Tickets are
// dropped.
std::vector<CommandPtr> Client::takeQueued() {
    (void)receive(Clock::now());
    std::vector<CommandPtr> all;
    for (Queued &queued : queue_) all.push_back(std::move(queued.command));
    queue_.clear();
    prompt_ = nullptr;
    return all;
}

AuthResult Client::authenticate(std::string_view user, std::string_view password, Duration timeout) {
    if (!send(koclient::authenticate(user, password))) return AuthResult::Closed;
    CommandPtr verdict = take(
        [this](const Command &command) {
            // Compares addresses, because the prompt carries the same tag as a real refusal.
            if (&command == prompt_) return false;  // the request to authenticate, not the answer
            return command.tag == CMD_AUTHENTICATION_SUCCESSFUL || command.tag == CMD_AUTHENTICATION_FAILED;
        },
        timeout);
    if (!verdict) return closed_ ? AuthResult::Closed : AuthResult::TimedOut;
    return verdict->tag == CMD_AUTHENTICATION_SUCCESSFUL ? AuthResult::Succeeded : AuthResult::Failed;
}

}  // namespace koclient

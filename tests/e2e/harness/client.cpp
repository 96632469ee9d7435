// A protocol client over loopback TCP for the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ko_e2e.h"

namespace koe2e {

// Opens an IPv4 TCP connection, hands the socket to a koclient::Client and starts a reader thread
// that moves received commands into inbox_. Tests send on the same connection and pick the answers
// out of the inbox by tag and context. A failed bind or connect closes the inbox and leaves no
// connection and no thread. Closing shuts the stream down first, so that the reader leaves its
// loop before the connection it uses is destroyed.
Client::Client(uint16_t port, const std::string &address, const std::string &sourceAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress.empty() ? "0.0.0.0" : sourceAddress.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if ((!sourceAddress.empty() && ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0) ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        ::close(fd);
        inbox_.close();
        return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The reader uses socket_ and connection_, so both are set before the thread starts.
    socket_ = fd;
    connection_ = std::make_unique<koclient::Client>(fd);
    reader_ = std::thread([this] { readLoop(); });
}

Client::~Client() { close(); }

void Client::close() {
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    connection_.reset();  // closes the socket
    socket_ = -1;
}

void Client::readLoop() {
    for (;;) {
        if (paused_) {
            // Wait for the end of the connection without reading from it.
            pollfd wait{socket_, 0, 0};
            ::poll(&wait, 1, 50);
            // poll reports these three even though no events were asked for. The 50 ms limit lets
            // the loop notice that paused_ was cleared.
            if (wait.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
            continue;
        }
        koclient::CommandPtr command = connection_->next(100ms);
        if (command) {
            inbox_.add(std::move(command));
            continue;
        }
        // Commands may still be queued after the connection has closed; leaving only on an empty
        // queue gets them into the inbox first.
        if (connection_->closed() && connection_->queued() == 0) break;
    }
    inbox_.close();
}

bool Client::send(const MessagePtr &message) { return connected() && connection_->send(*message); }

bool Client::sendBytes(const void *bytes, std::size_t length) {
    const char *p = static_cast<const char *>(bytes);
    // A stream socket may take part of the bytes: if 4 of 10 go out, p moves on by 4 and 6 remain.
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the test process.
    while (socket_ >= 0 && length > 0) {
        ssize_t sent = ::send(socket_, p, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return socket_ >= 0;
}

Received Client::waitFor(uint32_t tag, uint32_t context, Millis timeout) {
    // Every tag a daemon sends a client carries its context first.
    return inbox_.waitFor(tag, timeout, [context](const Command &c) {
        return c.info.query_process_list.context == context;
    });
}

bool Client::sync(Millis timeout) {
    // A new context for each call keeps a late answer to an earlier, timed-out sync from
    // satisfying this one.
    uint32_t context = ++syncContext_;
    if (!send(contextCommand(CMD_QUERY_PROCESS_LIST, context))) return false;
    return waitFor(CMD_PROCESS_LIST, context, timeout).command != nullptr;
}

bool daemonAnswers(const Daemon &daemon) {
    Client client(daemon);
    return client.connected() && client.sync();
}

bool waitForEndOfStream(int fd, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[64 * 1024];
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Data that arrives is dropped and the wait goes on. A reset counts as the end just as an
        // orderly close does.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
}

}  // namespace koe2e

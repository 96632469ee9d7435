// Listening for the connections the daemon makes back to a client.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "koclient.h"

namespace koclient {

// Opens a listening IPv4 socket, hands out the connections made to it, and collects what a
// connection sends. open returns either a Listener that owns its socket or null with the reason in
// error, if error was given. Waiting is done with poll, so callers bound it by a time-out.
std::unique_ptr<Listener> Listener::open(const std::string &address, uint16_t port, std::string *error) {
    const std::string where = address + ":" + std::to_string(port);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        if (error != nullptr) *error = "not an IPv4 address: " + address;
        return nullptr;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || ::listen(fd, 16) != 0) {
        // The message is built before close, which may change errno.
        if (error != nullptr) *error = "cannot listen on " + where + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
    // For port 0 the system picks the port, so the number is taken from the bound address.
    return std::unique_ptr<Listener>(new Listener(fd, ntohs(local.sin_port)));
}

Listener::~Listener() { ::close(socket_); }

// Returns -1 both on time-out and on failure; otherwise the caller owns the returned descriptor.
int Listener::accept(Duration timeout) {
    pollfd pfd{socket_, POLLIN, 0};
    int n;
    do {
        n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n != 1) return -1;
    return ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
}

// The idle time starts afresh for each chunk. End of stream, error and time-out all return what
// has arrived so far.
std::string readStream(int socket, Duration idle, size_t maxBytes) {
    std::string bytes;
    char chunk[64 * 1024];
    while (bytes.size() < maxBytes) {
        pollfd pfd{socket, POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(idle.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) break;
        size_t want = std::min(sizeof chunk, maxBytes - bytes.size());
        ssize_t got = ::recv(socket, chunk, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

}  // namespace koclient

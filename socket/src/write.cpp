// Sending every byte of a buffer, and closing a socket.
#include <cerrno>
#include <climits>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kosock.h"
#include "write_all.h"

namespace kosock {

bool writeAll(int fd, const void *bytes, size_t length) {
    const char *next = static_cast<const char *>(bytes);
    size_t left = length;
    while (left > 0) {
        ssize_t sent = ::send(fd, next, left, MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            left -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking socket is full: wait until it drains.
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (sent == 0) errno = EPIPE;
        return false;
    }
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a close waits for a peer that takes none of the bytes still
// queued: the connections are made to linger for 100 s, and a close would
// otherwise block that long on a peer that stopped reading.
constexpr auto kCloseNoProgress = std::chrono::seconds(2);

// Bytes sent but not yet acknowledged by the peer (and the end of stream),
// or -1 when the socket cannot tell (not TCP, not connected).
int queuedBytes(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// After the shutdown has queued the end of stream: waits while the peer
// takes the queued bytes, as long as it takes some within the bound (and at
// most the socket's own linger time), so a reading peer gets them all.
// A peer that takes nothing for the bound gets the connection reset
// instead, and the close returns at once.
void drainBeforeClose(int fd) {
    linger current{};
    socklen_t size = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &current, &size) != 0 || current.l_onoff == 0) return;
    int queued = queuedBytes(fd);
    if (queued <= 0) return;
    const auto start = Clock::now();
    const auto limit = start + std::chrono::seconds(current.l_linger);
    auto progressAt = start;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
        const int now = queuedBytes(fd);
        if (now <= 0) return;  // all taken (or the connection is gone)
        const auto at = Clock::now();
        if (now < queued) {
            queued = now;
            progressAt = at;
        }
        if (at - progressAt >= kCloseNoProgress || at >= limit) break;
    }
    // Nothing more will be taken: close without lingering.
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

}  // namespace kosock

extern "C" KO_EXPORT int32_t ko_writeToSocket(int socket, const void *bytes, uint32_t length) {
    if (length > static_cast<uint32_t>(INT32_MAX) || (bytes == nullptr && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (!kosock::writeAll(socket, bytes, length)) return -1;
    return static_cast<int32_t>(length);
}

extern "C" KO_EXPORT int32_t ko_closeSocket(int socket) {
    ::shutdown(socket, SHUT_RDWR);
    kosock::drainBeforeClose(socket);
    return ::close(socket);
}

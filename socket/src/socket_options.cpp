// Socket option and connect helpers shared by the connect path and the link.
#include "socket_options.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace kosock {

namespace {
int setOption(int fd, int level, int name, const void *value, socklen_t size) {
    return ::setsockopt(fd, level, name, value, size) == 0 ? 0 : errno;
}
}  // namespace

int enableKeepAlive(int fd) {
    int on = 1;
    return setOption(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

int enableLinger(int fd, int seconds) {
    linger value{};
    value.l_onoff = 1;
    value.l_linger = seconds;
    return setOption(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

int enableNoDelay(int fd) {
    int on = 1;
    return setOption(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectTo(int fd, const sockaddr_in &target, int stopFd, int timeoutMs) {
    if (stopFd < 0 && timeoutMs < 0) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) return 0;
        if (errno != EINTR) return errno;
    } else {
        // fd is non-blocking here, so a stop request is seen at once.
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) return 0;
        if (errno != EINTR && errno != EINPROGRESS) return errno;
    }
    // The connection is being established in the background: wait for it.
    // The time-out is one deadline, however often a signal interrupts the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(fds, stopFd < 0 ? 1 : 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ETIMEDOUT;
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) return ECANCELED;
        if (fds[0].revents == 0) continue;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }
}

}  // namespace kosock

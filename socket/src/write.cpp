// Sending every byte of a buffer, and closing a socket.
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    return ::close(socket);
}

// Units on a socket channel: header and payload sent whole, one unit at a
// time per socket.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "transport_internal.h"

namespace ko::transport {

namespace {

// Writers of one socket share a lock; sockets are spread over a few locks
// by descriptor so unrelated channels rarely wait for each other.
constexpr std::size_t kLockCount = 64;

std::mutex &lockFor(int socket) {
    static auto *locks = new std::mutex[kLockCount];  // alive for threads writing at exit
    return locks[static_cast<unsigned>(socket) % kLockCount];
}

}  // namespace

Status writeSocketUnit(int socket, const unsigned char *unit, std::size_t size) {
    if (socket < 0) return Status::failure(KOTRANSPORT_ERR_ARGUMENT, EBADF);
    std::lock_guard<std::mutex> lock(lockFor(socket));
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(socket, unit + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{socket, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return Status::failure(KOTRANSPORT_ERR_WRITE, n < 0 ? static_cast<uint32_t>(errno) : EPIPE);
    }
    return Status::success();
}

}  // namespace ko::transport

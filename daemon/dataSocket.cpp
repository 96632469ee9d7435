// Connecting the socket destination of a data channel: the client's data
// port, with the options of every outgoing connection and a bounded wait.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "flushJob.h"

namespace {

// Start monitoring connects under the registry lock: a client host that
// drops connection attempts must not stall the daemon for a TCP time-out.
constexpr int kConnectTimeoutMs = 3000;

}  // namespace

int connectDataSocket(uint32_t address, uint16_t port, int *socket) {
    *socket = -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ko_setLastError(KO_ERR_CONNECT, static_cast<uint32_t>(errno));
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            pollfd wait{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&wait, 1, kConnectTimeoutMs);
            } while (ready < 0 && errno == EINTR);
            socklen_t length = sizeof(error);
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        ::close(fd);
        ko_setLastError(KO_ERR_CONNECT, static_cast<uint32_t>(error));
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int on = 1;
    linger lingerOption{1, 100};
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    *socket = fd;
    return 0;
}

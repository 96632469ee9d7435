// Loopback TCP and Unix-domain sockets and whole-frame reads and writes for the daemon benchmark.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kobench {

namespace {

// Opens blocking stream sockets to a peer on the same machine and moves bytes so that a transfer
// either completes in full or reports failure. The connect functions hold the descriptor in a
// Socket, so their early returns close it, and hand back an empty one on failure. sendAll and
// readFrame take the bare descriptor and loop over partial transfers. readFrame must take the
// header first, because the length in it decides how much more to read.
constexpr std::size_t kHeaderLength = 24;
constexpr uint32_t kLargestFrame = 1u << 20;

void setReceiveTimeout(int fd, std::chrono::milliseconds receiveTimeout) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(receiveTimeout.count() / 1000);
    // The remainder keeps tv_usec below one million: 1500 ms becomes 1 s and 500000 us. A zero
    // time-out makes recv wait without limit.
    timeout.tv_usec = static_cast<suseconds_t>((receiveTimeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

bool readExactly(int fd, char *into, std::size_t length) {
    while (length > 0) {
        ssize_t got = ::recv(fd, into, length, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero is the peer's orderly end; a time-out arrives as a negative result. The time-out
        // covers one recv, so a slow sender can stretch the total.
        if (got <= 0) return false;
        into += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

void Socket::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void setNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

Socket connectLoopback(uint16_t port, std::chrono::milliseconds receiveTimeout) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return socket;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) return Socket();
    setNoDelay(socket.get());
    setReceiveTimeout(socket.get(), receiveTimeout);
    return socket;
}

Socket connectUnix(const std::string &path, std::chrono::milliseconds receiveTimeout) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (path.size() >= sizeof(to.sun_path)) return Socket();
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return socket;
    if (::connect(socket.get(), reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) return Socket();
    setReceiveTimeout(socket.get(), receiveTimeout);
    return socket;
}

bool sendAll(int fd, const Bytes &bytes) {
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        ssize_t sent = ::send(fd, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool readFrame(int fd, Bytes *frame) {
    frame->resize(kHeaderLength);
    if (!readExactly(fd, frame->data(), kHeaderLength)) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(frame->data());
    uint32_t length = (uint32_t{p[16]} << 24) | (uint32_t{p[17]} << 16) | (uint32_t{p[18]} << 8) | p[19];
    // The lower bound keeps the subtraction below from wrapping, and the upper one caps the
    // allocation at 1 MiB. A length of 300 leaves 276 bytes to read; 24 leaves none and succeeds
    // at once.
    if (length < kHeaderLength || length > kLargestFrame) return false;
    frame->resize(length);
    return readExactly(fd, frame->data() + kHeaderLength, length - kHeaderLength);
}

}  // namespace kobench

// The baseline: a plain loopback TCP server answering every request frame.
#include "frame_echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kobench {

// A step that fails returns early without starting the acceptor thread and without throwing, so
// callers have to check the server after construction. In the TCP case port_ then stays 0.
FrameEchoServer::FrameEchoServer(Bytes reply, std::string unixPath) : reply_(std::move(reply)) {
    if (!unixPath.empty()) {
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        // The path needs room for its terminating null, which the copy below includes.
        if (unixPath.size() >= sizeof(at.sun_path)) return;
        std::memcpy(at.sun_path, unixPath.c_str(), unixPath.size() + 1);
        listener_ = Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) return;
        // Stored only once bind has succeeded, so the destructor never unlinks a file this server
        // did not create. It is also set before the acceptor starts, because acceptLoop reads it
        // without a lock.
        unixPath_ = std::move(unixPath);
        if (::listen(listener_.get(), 64) != 0) return;
        acceptor_ = std::thread([this] { acceptLoop(); });
        return;
    }
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) return;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: the kernel picks a free one
    socklen_t length = sizeof(at);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&at), &length) != 0)
        return;
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FrameEchoServer::~FrameEchoServer() {
    // Shutting the listener down wakes accept(); shutting the connections
    // down wakes their readers.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    // Once the acceptor has ended, no connection or server thread can be added, so the loops below
    // see the complete lists.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &server : servers_) server.join();
    // Closed only after the serving threads have ended; closing earlier could let a descriptor
    // number be reused while a thread still reads from it.
    for (int fd : connections_) ::close(fd);
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

void FrameEchoServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (unixPath_.empty()) setNoDelay(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Runs on the connection's own thread until a read or send fails, as after the destructor's
// shutdown. It leaves fd open, since the destructor closes it.
void FrameEchoServer::serve(int fd) {
    Bytes request;
    while (readFrame(fd, &request)) {
        if (!sendAll(fd, reply_.empty() ? request : reply_)) break;
    }
}

}  // namespace kobench

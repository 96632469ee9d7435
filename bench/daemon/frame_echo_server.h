// The baselines: a plain loopback TCP server, or a Unix-domain stream server
// (what the daemon's pipes to its agents are), that answers every request
// frame with a fixed frame, one thread per connection (as the daemon serves
// its clients), and no protocol work at all.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace kobench {

class FrameEchoServer {
public:
    // Answers each frame with reply; an empty reply echoes the request itself.
    // Listens on a free loopback TCP port, or, with a socket path, on a
    // Unix-domain socket there (removed at destruction).
    explicit FrameEchoServer(Bytes reply, std::string unixPath = {});
    ~FrameEchoServer();
    FrameEchoServer(const FrameEchoServer &) = delete;
    FrameEchoServer &operator=(const FrameEchoServer &) = delete;

    // 0 when the TCP server could not listen.
    uint16_t port() const { return port_; }
    // The Unix-domain server's path; empty when it could not listen.
    const std::string &unixPath() const { return unixPath_; }

private:
    void acceptLoop();
    void serve(int fd);

    Bytes reply_;
    Socket listener_;
    uint16_t port_ = 0;
    std::string unixPath_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
};

}  // namespace kobench

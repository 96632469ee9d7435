// The baseline: a plain loopback TCP server that answers every request frame
// with a fixed frame, one thread per connection (as the daemon serves its
// clients), and no protocol work at all.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback.h"

namespace kobench {

class FrameEchoServer {
public:
    // Answers each frame with reply; an empty reply echoes the request itself.
    explicit FrameEchoServer(Bytes reply);
    ~FrameEchoServer();
    FrameEchoServer(const FrameEchoServer &) = delete;
    FrameEchoServer &operator=(const FrameEchoServer &) = delete;

    // 0 when the server could not listen.
    uint16_t port() const { return port_; }

private:
    void acceptLoop();
    void serve(int fd);

    Bytes reply_;
    Socket listener_;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
};

}  // namespace kobench

// A one-connection server on 127.0.0.1 for the client tests: accepts one
// client on a thread of its own and runs a script on the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "koclient.h"

namespace clienttest {

// The constructor returns with the socket already listening, so a client may connect at once, even
// before the thread accepts. When the script returns the connection is closed, which is how a test
// plays a daemon hanging up. Whatever the script captures by reference must outlive the server.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port zero lets the kernel choose a free port, which getsockname reads back below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 4);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd pfd{listener_, POLLIN, 0};
            // Gives up after ten seconds without a client, so the join in the destructor cannot
            // hang when a test never connects.
            if (::poll(&pfd, 1, 10000) != 1) return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    ~LoopbackServer() {
        // The thread still uses the listener, so it is joined before the socket is closed.
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

inline bool sendBytes(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would end the test process.
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

inline bool sendCommands(int fd, std::vector<koclient::CommandPtr> commands) {
    koclient::MessagePtr message = koclient::makeMessage(std::move(commands));
    return message && sendBytes(fd, koclient::encode(*message));
}

inline bool sendCommand(int fd, koclient::CommandPtr command) {
    std::vector<koclient::CommandPtr> commands;
    commands.push_back(std::move(command));
    return sendCommands(fd, std::move(commands));
}

// Reads one message from the client (the server side of the test).
inline koclient::MessagePtr readMessage(int fd, koclient::FrameReader &reader) {
    for (;;) {
        // Looks in the reader before the socket, because an earlier read may have brought in more
        // than one message. Calls on one connection should therefore share one reader.
        if (koclient::MessagePtr message = reader.next()) return message;
        pollfd pfd{fd, POLLIN, 0};
        // The ten seconds apply to each wait for data, not to the message as a whole.
        if (::poll(&pfd, 1, 10000) != 1) return nullptr;
        uint8_t chunk[4096];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return nullptr;
        reader.feed(chunk, static_cast<size_t>(got));
    }
}

// Waits until the client closes its end.
inline void waitForClose(int fd) {
    uint8_t chunk[256];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) != 1) return;
        // Data that still arrives is thrown away; only the end of the stream, an error or ten
        // quiet seconds end the wait.
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
    }
}

}  // namespace clienttest

// A client's data socket for the skelbind tests: accepts connections and
// cuts each one's stream into units (kotransport's 10-byte header and the
// unit's bytes), kept per connection for the test to wait on. Header-only.
#ifndef TESTS_SKELBIND_UNIT_LISTENER_H
#define TESTS_SKELBIND_UNIT_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kotransport.h"

namespace kotest {

// Accepts loopback TCP connections on a background thread and gives each its own reader thread,
// which gathers raw bytes until a whole unit is there and stores it under the connection's index.
// Acceptor, readers and the waiting test share the connection list and the error text under one
// mutex, and one condition variable announces each change. A test takes the port, lets clients
// connect, then waits for units or for closing; destruction stops and joins the threads.
struct Unit {
    uint32_t kind = 0;
    std::string bytes;
    bool operator==(const Unit &other) const { return kind == other.kind && bytes == other.bytes; }
};

inline std::ostream &operator<<(std::ostream &out, const Unit &unit) {
    return out << "Unit{" << unit.kind << ", \"" << unit.bytes << "\" (" << unit.bytes.size() << ")}";
}

class UnitListener {
public:
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back into the same struct. The thread starts last, once the socket listens and port_ is set.
    UnitListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("unit listener");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The acceptor is joined first because it is the thread that adds to readers_; after that the
    // vector can no longer change while it is walked. The listening socket closes once nobody
    // polls it.
    ~UnitListener() {
        stop_ = true;
        acceptor_.join();
        for (std::thread &reader : readers_) reader.join();
        ::close(listener_);
    }
    UnitListener(const UnitListener &) = delete;
    UnitListener &operator=(const UnitListener &) = delete;

    uint16_t port() const { return port_; }

    // Waits until connection number `connection` (0 first) has delivered
    // count units; returns the units it has then.
    std::vector<Unit> waitUnits(std::size_t connection, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] {
            return connections_.size() > connection && connections_[connection].units.size() >= count;
        });
        // After a timeout this may be fewer units than asked for, or an empty vector if the
        // connection never came, so callers must check the size. The copy is made under the lock,
        // while readers may still be appending.
        return connections_.size() > connection ? connections_[connection].units : std::vector<Unit>{};
    }
    bool waitClosed(std::size_t connection, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return connections_.size() > connection && connections_[connection].closed;
        });
    }
    std::size_t accepted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }
    std::string error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    struct Connection {
        std::vector<Unit> units;
        bool closed = false;
    };

    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ again even when no client ever connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            // The reader gets an index, not a reference, because a later emplace_back may move the
            // connections to new storage.
            std::size_t index = connections_.size();
            connections_.emplace_back();
            readers_.emplace_back([this, fd, index] { readLoop(fd, index); });
            changed_.notify_all();
        }
    }

    void readLoop(int fd, std::size_t index) {
        std::string stream;
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 0) {
                // stop_ is looked at only when 50 ms pass with nothing to read, so bytes that have
                // already arrived are still taken in.
                if (stop_) break;
                continue;
            }
            ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            stream.append(buffer, static_cast<std::size_t>(n));
            // One read may hold several units or part of one. With 28 bytes holding units of 5 and
            // 3 bytes, the first pass removes 10 + 5, the second 10 + 3. If only 12 bytes of the
            // first have come, they stay in stream until the next read.
            for (;;) {
                uint32_t kind = 0, length = 0;
                int32_t rc = kotransport_decodeUnitHeader(stream.data(), static_cast<uint32_t>(stream.size()), &kind,
                                                          &length);
                std::lock_guard<std::mutex> lock(mutex_);
                if (rc < 0) error_ = "bad unit header";
                if (rc != 1 || stream.size() < KOTRANSPORT_UNIT_HEADER_SIZE + length) break;
                connections_[index].units.push_back({kind, stream.substr(KOTRANSPORT_UNIT_HEADER_SIZE, length)});
                stream.erase(0, KOTRANSPORT_UNIT_HEADER_SIZE + length);
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stream.empty()) error_ = "the stream ends inside a unit";
        // Set under the same lock as the error text, so a test that saw waitClosed succeed also
        // sees this reader's final error. It becomes true on stopping too, not just when the
        // client closes.
        connections_[index].closed = true;
        changed_.notify_all();
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> readers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;
    std::string error_;
};

}  // namespace kotest

#endif

// A client's data socket for tests: accepts connections on a free loopback
// port and cuts each one's stream into units (kotransport's 10-byte header
// and the unit's bytes). The units are kept per connection for the test to
// wait on, or, for streams too long to keep, handed to a sink as they come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kotransport.h"

namespace kotest {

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
    // Receives the bytes of each unit (without its header), on the reading
    // thread of its connection.
    using Sink = std::function<void(const char *bytes, std::size_t length)>;

    // Keeps every unit.
    UnitListener();
    // Keeps none: each goes to sink (which may be empty: units are counted only).
    explicit UnitListener(Sink sink);
    ~UnitListener();
    UnitListener(const UnitListener &) = delete;
    UnitListener &operator=(const UnitListener &) = delete;

    uint16_t port() const { return port_; }

    // Waits until connection number `connection` (0 first) has delivered
    // count units; returns the units it has then (kept units only).
    std::vector<Unit> waitUnits(std::size_t connection, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until connection number `connection` has ended.
    bool waitClosed(std::size_t connection, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until `count` connections have been accepted and ended.
    bool waitEnded(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int accepted();
    // Units received over all connections.
    uint64_t units();
    // What was wrong with a stream ("" when nothing): a header that is no
    // unit's (the stream is not cut further), or a stream ending inside a unit.
    std::string error();

private:
    struct Connection {
        std::vector<Unit> units;
        bool closed = false;
    };
    UnitListener(bool keep, Sink sink);
    void acceptLoop();
    void readLoop(int fd, std::size_t index);

    const bool keep_;
    const Sink sink_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> readers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;
    int ended_ = 0;
    uint64_t units_ = 0;
    std::string error_;
};

}  // namespace kotest

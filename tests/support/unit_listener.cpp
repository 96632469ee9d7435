// unit_listener.cpp: see unit_listener.h.
#include "unit_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kotest {

// Accepts loopback connections on one thread and gives each a reader thread that cuts its stream
// into units. Depending on the constructor, units are stored per connection or passed to a sink;
// both kinds are counted. The readers publish their results under mutex_ and signal changed_, on
// which the wait methods sleep. Threads notice stop_ through 50 ms polls, and the destructor joins
// the acceptor before the readers.
UnitListener::UnitListener() : UnitListener(true, nullptr) {}

UnitListener::UnitListener(Sink sink) : UnitListener(false, std::move(sink)) {}

UnitListener::UnitListener(bool keep, Sink sink) : keep_(keep), sink_(std::move(sink)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, so bind() picks a free one; getsockname() then writes the chosen port back
    // into the same structure.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // Closed by hand, because the destructor does not run when this constructor throws.
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("unit listener: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // Started in the body, when every member exists: mutex_ and connections_ are declared after
    // acceptor_ and would not be ready in the initializer list.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

UnitListener::~UnitListener() {
    stop_ = true;
    // The acceptor is the only thread that adds to readers_, so once it has ended the vector can
    // be walked without a lock.
    acceptor_.join();
    for (std::thread &reader : readers_) reader.join();
    if (listener_ >= 0) ::close(listener_);
}

std::vector<Unit> UnitListener::waitUnits(std::size_t connection, std::size_t count,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
        // The connection may not have been accepted yet, so its existence is checked before it is
        // indexed. With a sink, units stay empty, and waiting for a count above 0 uses up the
        // whole timeout.
        return connections_.size() > connection && connections_[connection].units.size() >= count;
    });
    // After a timeout this returns what has arrived so far, so callers have to check the size. The
    // copy is made under the lock.
    return connections_.size() > connection ? connections_[connection].units : std::vector<Unit>{};
}

bool UnitListener::waitClosed(std::size_t connection, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False also covers a connection that never came.
    return changed_.wait_for(lock, timeout,
                             [&] { return connections_.size() > connection && connections_[connection].closed; });
}

bool UnitListener::waitEnded(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
}

int UnitListener::accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

uint64_t UnitListener::units() {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
}

std::string UnitListener::error() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holds the latest problem only, since a later one on another connection overwrites it.
    return error_;
}

void UnitListener::acceptLoop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The short timeout limits how long the destructor waits for this thread to notice stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The entry is added under the lock before its reader starts. The reader gets an index and
        // not a reference, because connections_ may move its elements as it grows.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t index = connections_.size();
        connections_.emplace_back();
        readers_.emplace_back([this, fd, index] { readLoop(fd, index); });
        changed_.notify_all();
    }
}

void UnitListener::readLoop(int fd, std::size_t index) {
    // Parsed from an offset, the consumed bytes dropped once per read: a
    // read of many small units costs one move, not one per unit.
    std::string stream;
    std::size_t parsed = 0;
    std::vector<char> buffer(256 * 1024);
    // After a bad header the loop still reads, so the sender does not block on a full socket and
    // the end of the connection is still noticed.
    bool bad = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 0) {
            // stop_ is looked at only after 50 ms without data, so bytes that are still flowing in
            // are read first.
            if (stop_) break;
            continue;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        stream.append(buffer.data(), static_cast<std::size_t>(n));
        while (!bad) {
            uint32_t kind = 0, length = 0;
            const int32_t rc = kotransport_decodeUnitHeader(stream.data() + parsed,
                                                            static_cast<uint32_t>(stream.size() - parsed), &kind, &length);
            if (rc < 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = "bad unit header at byte " + std::to_string(parsed);
                bad = true;
                break;
            }
            // Waits for more input when the header or the unit's bytes are incomplete. With a
            // 10-byte header and length 5, a unit needs 15 bytes: if 12 are buffered they stay,
            // and the next read adds to them.
            if (rc == 0 || stream.size() - parsed < KOTRANSPORT_UNIT_HEADER_SIZE + length) break;
            const char *bytes = stream.data() + parsed + KOTRANSPORT_UNIT_HEADER_SIZE;
            // Called without the lock, so a sink may use the listener's counters, but sinks for
            // several connections can run at once. The pointer leads into stream and holds only
            // during the call. The unit is counted afterwards, so a counted unit has already been
            // through the sink.
            if (!keep_ && sink_) sink_(bytes, length);
            parsed += KOTRANSPORT_UNIT_HEADER_SIZE + length;
            std::lock_guard<std::mutex> lock(mutex_);
            if (keep_) connections_[index].units.push_back({kind, std::string(bytes, length)});
            ++units_;
            changed_.notify_all();
        }
        stream.erase(0, parsed);
        parsed = 0;
    }
    ::close(fd);
    // Bytes left over mean the stream stopped inside a unit; after a bad header leftovers are
    // expected and the first error stands. closed is set after the last unit was stored, so a
    // successful waitClosed() means the connection's units are complete.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bad && !stream.empty()) error_ = "the stream ends inside a unit";
    connections_[index].closed = true;
    ++ended_;
    changed_.notify_all();
}

}  // namespace kotest

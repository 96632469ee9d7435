// Data ports for the data-channel tests: a client's data socket that cuts
// the daemon's stream into units, a port that refuses connections and one
// that never answers them. Header-only, for the tests.
#ifndef KO_DATACHANNEL_DATA_PORTS_H
#define KO_DATACHANNEL_DATA_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ko_e2e.h"
#include "record_checker.h"

namespace dctest {

constexpr uint32_t kUnitHeader = 10;

// A client's data socket: accepts the daemon's connections and cuts the
// stream of each into units (10-byte header, big-endian length at 6),
// handing every unit's bytes to the checker.
class DataListener {
public:
    explicit DataListener(RecordChecker *checker = nullptr) : checker_(checker) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("data listener");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~DataListener() {
        stop_ = true;
        acceptor_.join();
        for (std::thread &reader : readers_) reader.join();
        ::close(listener_);
    }

    uint16_t port() const { return port_; }

    // Waits until `count` connections have been accepted and ended.
    bool waitClosed(int count, koe2e::Millis timeout = koe2e::kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
    }
    int accepted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    uint64_t units() {
        std::lock_guard<std::mutex> lock(mutex_);
        return units_;
    }
    std::string error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            ++accepted_;
            readers_.emplace_back([this, connection] { readLoop(connection); });
        }
    }

    void readLoop(int connection) {
        std::vector<char> stream;
        std::size_t parsed = 0;
        std::vector<char> buffer(256 * 1024);
        bool bad = false;
        for (;;) {
            pollfd p{connection, POLLIN, 0};
            if (::poll(&p, 1, 50) == 0) {
                if (stop_) break;
                continue;
            }
            ssize_t n = ::read(connection, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            stream.insert(stream.end(), buffer.data(), buffer.data() + n);
            while (!bad && stream.size() - parsed >= kUnitHeader) {
                const auto *h = reinterpret_cast<const unsigned char *>(stream.data() + parsed);
                uint32_t length = (uint32_t{h[6]} << 24) | (uint32_t{h[7]} << 16) | (uint32_t{h[8]} << 8) | h[9];
                if (h[0] != 0x4B || h[1] != 0x55 || h[2] != 1 || length > 65535) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    error_ = "bad unit header at byte " + std::to_string(parsed);
                    bad = true;
                    break;
                }
                if (stream.size() - parsed < kUnitHeader + length) break;
                if (checker_ != nullptr) checker_->feed(stream.data() + parsed + kUnitHeader, length);
                parsed += kUnitHeader + length;
                std::lock_guard<std::mutex> lock(mutex_);
                ++units_;
            }
            if (parsed > (1u << 20)) {
                stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(parsed));
                parsed = 0;
            }
        }
        ::close(connection);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bad && stream.size() != parsed) error_ = "the stream ends inside a unit";
        ++closed_;
        changed_.notify_all();
    }

    RecordChecker *checker_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> readers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int accepted_ = 0, closed_ = 0;
    uint64_t units_ = 0;
    std::string error_;
};

// A port bound but not listening: connection attempts are refused, and no
// other program can take the port meanwhile.
class RefusingPort {
public:
    RefusingPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("refusing port");
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(socket_); }
    uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// A port whose one-place accept queue is full: connection attempts to it
// are neither accepted nor refused, they just wait (like a host whose
// firewall drops them).
class SilentPort {
public:
    SilentPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("silent port");
        port_ = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            throw std::runtime_error("silent port");
    }
    ~SilentPort() {
        ::close(filler_);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1, filler_ = -1;
    uint16_t port_ = 0;
};

}  // namespace dctest

#endif

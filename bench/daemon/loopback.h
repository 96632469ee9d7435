// Loopback TCP and Unix-domain sockets and whole-frame reads and writes for the daemon benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kobench {

using Bytes = std::vector<char>;

// An owned socket descriptor, closed at destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket &&other) noexcept : fd_(other.release()) {}
    Socket &operator=(Socket &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// Connects to 127.0.0.1:port with TCP_NODELAY and a receive time-out, so a
// reply that never comes fails the run instead of hanging it. Empty on failure.
Socket connectLoopback(uint16_t port, std::chrono::milliseconds receiveTimeout);

// Connects to the Unix-domain stream socket at path, with the same receive
// time-out. Empty on failure.
Socket connectUnix(const std::string &path, std::chrono::milliseconds receiveTimeout);

// Sets TCP_NODELAY: request/reply traffic must not wait for Nagle.
void setNoDelay(int fd);

// Writes all bytes; false when the connection fails.
bool sendAll(int fd, const Bytes &bytes);

// Reads one whole frame: the 24-byte header, then the rest of the total
// length it carries (big-endian at offset 16). False on end, error, time-out
// or a length that cannot be a frame.
bool readFrame(int fd, Bytes *frame);

}  // namespace kobench

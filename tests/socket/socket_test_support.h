// Loopback helpers for the socket tests: listeners, timed reads, building
// and reading wire messages with kocommon.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kocommon.h"

namespace sockettest {

// Gives the socket tests owned descriptors, reads that give up after a time limit, and conversion
// between kocommon messages and bytes. Sockets travel as move-only Fd objects, and a failed bind
// or accept shows as a negative get(). Outgoing messages are built with addCommand() and
// setString() and then used up by encode(), whose bytes go to sendAll(). In the other direction
// readMessage() returns a message the caller must destroy, or null. The limit below applies to
// each single poll, not to a whole read.
constexpr int kWaitMs = 10000;

// A socket descriptor closed at the end of the scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source gives up its number, otherwise both destructors would close it, and the second
    // close could hit an unrelated socket that had been given the same number.
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&other) noexcept {
        // Without this check, moving an Fd onto itself would close the descriptor and then lose
        // it.
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the object empty, so a repeated reset() or the destructor does nothing more.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port and address are stored in network byte order. Port 0 makes bind() choose a free port,
    // which localPort() then finds out.
    address.sin_port = htons(port);
    return address;
}

inline uint16_t localPort(int fd) {
    // Zeroed first, so the result is port 0 if getsockname() fails.
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// A TCP socket bound to 127.0.0.1 on a free port. Until listen() is called a
// connect to the port is refused, and no one else can take the port.
inline Fd boundTcpSocket(uint16_t port = 0) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // SO_REUSEADDR allows a port to be bound again while earlier connections on it are still
    // winding down, as happens when a test closes its listener and rebinds the same port.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    // A failed socket() ends here too, because bind() rejects descriptor -1. The local Fd closes
    // whatever was opened.
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return Fd();
    return fd;
}

inline Fd boundUdpSocket() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return Fd();
    return fd;
}

inline bool readable(int fd, int timeoutMs = kWaitMs) {
    pollfd pfd{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll() return 1, so true means that the next call will
    // not block, not that data is there. A timeout gives 0 and a failure -1, both false.
    return ::poll(&pfd, 1, timeoutMs) == 1;
}

inline Fd acceptOne(int listener, int timeoutMs = kWaitMs) {
    if (!readable(listener, timeoutMs)) return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads exactly count bytes (or fewer when the peer closes or time runs out).
inline std::vector<uint8_t> readExactly(int fd, size_t count, int timeoutMs = kWaitMs) {
    std::vector<uint8_t> bytes;
    bytes.reserve(count);
    uint8_t chunk[65536];
    while (bytes.size() < count) {
        if (!readable(fd, timeoutMs)) break;
        // Never asks for more than is still wanted, so bytes of a following message stay in the
        // socket for the next call.
        ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

inline uint32_t bigEndian(const uint8_t *bytes) {
    // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by
    // 24 would not fit a signed int. Example: 0, 0, 1, 44 gives 256 + 44 = 300.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Reads one control message from a stream (header, then its length).
inline Message *readMessage(int fd) {
    std::vector<uint8_t> bytes = readExactly(fd, 24);
    if (bytes.size() < 24) return nullptr;
    // The length at offset 16 counts the 24 header bytes too: a value of 300 means 276 bytes are
    // still to be read.
    uint32_t length = bigEndian(bytes.data() + 16);
    // A length below 24 would wrap around in the subtraction below and ask for about 4 GB; the
    // upper bound of 1 MiB stops a wrong length from doing much the same.
    if (length < 24 || length > (1u << 20)) return nullptr;
    std::vector<uint8_t> rest = readExactly(fd, length - 24);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    // The size passed is what really arrived, so a message cut short is judged by the bytes
    // present and not by the length it claims.
    return ko_readMessageFromBufferBounded(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

inline void setString(KOSTRING &target, std::string_view text) {
    // The length is passed explicitly because a string_view need not end in a zero byte.
    ko_createKOSTRING3(&target, text.data(), static_cast<uint32_t>(text.size()));
}

inline std::string text(const KOSTRING &string) {
    // An unset string has null data, from which std::string must not be built.
    return string.data == nullptr ? std::string() : std::string(string.data, string.length);
}

// Appends a zero-filled command of tag to message.
inline Command *addCommand(Message *message, uint32_t tag) {
    Command *command = ko_addCommandToMessage(message, nullptr);
    *command = Command{};
    command->tag = tag;
    return command;
}

// Encodes and destroys message.
inline std::vector<uint8_t> encode(Message *message) {
    uint32_t length = ko_determineMessageLength(message);
    std::vector<uint8_t> bytes(length, 0);
    int32_t written = ko_writeMessageToBuffer(bytes.data(), length, message);
    ko_destroyMessage(message, 1);
    // A result of zero or less becomes an empty vector; cast directly, a negative value would turn
    // into an enormous size.
    bytes.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return bytes;
}

// A control message with one CMD_CUSTOM carrying data.
inline std::vector<uint8_t> customMessage(uint32_t ticket, uint32_t context, std::string_view data) {
    Message *message = ko_createMessage(KO_MESSAGE_CONTROL, ticket);
    Command *command = addCommand(message, CMD_CUSTOM);
    command->info.custom.context = context;
    command->info.custom.processId = 77;
    setString(command->info.custom.agentName, "agent");
    setString(command->info.custom.data, data);
    return encode(message);
}

inline std::string pattern(size_t size) {
    std::string data(size, '\0');
    // The step of 7 gives a, h, o and so on, and i / 251 shifts the sequence by one letter every
    // 251 bytes. Position 251 is 'q' (1758 % 26 = 16) where the plain sequence would have 'p', so
    // lost or swapped pieces are more likely to show.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return data;
}

inline bool sendAll(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program. A partial send just moves done forward.
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace sockettest

// Unit framing and parsing of perfwatch's data stream.
#include "data_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kotransport.h"

namespace pwtest {

// Turns the bytes of a socket into parsed elements. Received bytes gather in pending_ until a
// whole unit is there, which then moves to text_ and is parsed onto elements_. All three live
// across calls of read, so a unit cut by one deadline is completed by the next call. The object
// owns the socket and closes it here.
DataStream::~DataStream() {
    if (socket_ >= 0) ::close(socket_);
}

bool DataStream::read(std::chrono::milliseconds timeout, std::string *error,
                      const std::function<bool(const std::vector<Element> &)> &done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done && done(elements_)) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Running out of time is not an error, so a caller must check for itself that done was
        // met.
        if (left <= 0) return true;
        pollfd fd{socket_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[65536];
        ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            *error = "the data stream ended";
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(got));
        for (;;) {
            uint32_t kind = 0, length = 0;
            int32_t header = kotransport_decodeUnitHeader(pending_.data(), static_cast<uint32_t>(pending_.size()),
                                                          &kind, &length);
            if (header < 0) {
                *error = "not a unit header";
                return false;
            }
            // A unit waits until it is complete: with a length of 300 and the 10-byte header,
            // nothing is taken before 310 bytes are pending.
            if (header == 0 || pending_.size() < KOTRANSPORT_UNIT_HEADER_SIZE + length) break;
            const std::string unit = pending_.substr(KOTRANSPORT_UNIT_HEADER_SIZE, length);
            pending_.erase(0, KOTRANSPORT_UNIT_HEADER_SIZE + length);
            text_ += unit;
            if (!parseElements(unit, &elements_, error)) {
                *error += " in: " + unit.substr(0, 400);
                return false;
            }
        }
    }
}

}  // namespace pwtest

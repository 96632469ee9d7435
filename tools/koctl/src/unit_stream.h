// The data stream of a monitored agent, written as the daemon's own log-file
// sink writes it: each unit's bytes without its 10-byte unit header, then a
// line feed. The raw form passes the stream on unchanged.
#pragma once

#include <cstddef>
#include <string>

namespace koctl {

class UnitStream {
public:
    explicit UnitStream(bool raw) : raw_(raw) {}
    // Writes what the bytes complete to out; false when out fails (errno).
    bool write(int out, const char *bytes, size_t length);
    // Writes what is left of an incomplete last unit; false when out fails.
    bool finish(int out);
    // True once bytes arrived that are no unit header: from there on the
    // stream is written unchanged.
    bool malformed() const { return malformed_; }

private:
    bool raw_;
    bool malformed_ = false;
    std::string pending_;  // an incomplete unit, header included
};

}  // namespace koctl

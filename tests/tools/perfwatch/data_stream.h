// Reading perfwatch's stream as a client of the daemon receives it: units
// (10-byte header, then the bytes of one message) on the data socket,
// parsed into elements.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "perfwatch_support.h"

namespace pwtest {

class DataStream {
public:
    explicit DataStream(int socket) : socket_(socket) {}
    ~DataStream();
    DataStream(const DataStream &) = delete;
    DataStream &operator=(const DataStream &) = delete;

    // Reads for up to timeout (less when match is satisfied first) and
    // appends every complete unit's elements. False on a malformed unit or
    // XML that does not parse (*error says why).
    bool read(std::chrono::milliseconds timeout, std::string *error,
              const std::function<bool(const std::vector<Element> &)> &done = {});
    std::vector<Element> &elements() { return elements_; }
    const std::string &text() const { return text_; }

private:
    int socket_;
    std::string pending_;
    std::string text_;
    std::vector<Element> elements_;
};

}  // namespace pwtest

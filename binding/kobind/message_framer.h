// Cuts wire messages out of the byte stream the daemon writes to the
// agent's pipe, resynchronising on the magic after garbage.
#ifndef KOBIND_MESSAGE_FRAMER_H
#define KOBIND_MESSAGE_FRAMER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kocommon.h"

namespace ko::bind {

class MessageFramer {
public:
    // Adds bytes read from the stream.
    void append(const unsigned char *bytes, std::size_t count);
    // The next complete, well-formed control message (the caller destroys
    // it), or null when more bytes are needed. Garbage before a frame,
    // acknowledgements and malformed frames are skipped.
    Message *next();
    // Frames dropped as malformed so far.
    std::size_t malformed() const { return malformed_; }
    // Bytes held that do not form a complete message yet.
    std::size_t pending() const { return bytes_.size() - start_; }

private:
    void compact();

    std::vector<unsigned char> bytes_;
    std::size_t start_ = 0;
    std::size_t malformed_ = 0;
};

}  // namespace ko::bind

#endif

// Cutting messages out of a byte stream: find the magic, read the length,
// collect exactly that many bytes, resynchronise on garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

namespace kosock {

// Reads at most capacity bytes into into; < 1 ends the stream.
using StreamReader = std::function<ssize_t(void *into, size_t capacity)>;
// Receives one whole frame (magic to the end of its length).
using FrameSink = std::function<void(const uint8_t *frame, uint32_t length)>;

// Runs until the reader reports the end of the stream or an error. Frames of
// up to 1024 bytes are cut from a fixed buffer without allocating; a longer
// frame is collected in a buffer that grows with the bytes actually
// received (never with the length the peer merely claims), and only its own
// bytes are read into it. A length below the 24-byte header or above
// KO_MESSAGE_MAX_LENGTH is not a frame: the scan moves past that magic.
void runStreamFramer(const StreamReader &read, const FrameSink &deliver);

}  // namespace kosock

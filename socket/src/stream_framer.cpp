// Cutting messages out of a byte stream.
#include "stream_framer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kocommon.h"

namespace kosock {
namespace {

constexpr size_t kBufferSize = 1024;
constexpr size_t kHeaderSize = 24;
constexpr size_t kLengthOffset = 16;
constexpr size_t kGrowStep = 64 * 1024;
constexpr uint8_t kMagic[4] = {0x81, 0x77, 0x88, 0x80};

uint32_t readBigEndian(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

// Offset of the first complete magic, or held when there is none.
size_t findMagic(const uint8_t *bytes, size_t held) {
    for (size_t at = 0; at + sizeof kMagic <= held; ++at)
        if (std::memcmp(bytes + at, kMagic, sizeof kMagic) == 0) return at;
    return held;
}

// Collects a frame longer than the fixed buffer; false when the stream ends first.
bool collectLongFrame(const StreamReader &read, const uint8_t *held, size_t heldCount,
                      uint32_t length, std::vector<uint8_t> &frame) {
    frame.assign(held, held + heldCount);
    while (frame.size() < length) {
        size_t have = frame.size();
        size_t want = std::min<size_t>(length - have, kGrowStep);
        frame.resize(have + want);
        ssize_t got = read(frame.data() + have, want);
        if (got < 1) return false;
        frame.resize(have + static_cast<size_t>(got));
    }
    return true;
}

}  // namespace

void runStreamFramer(const StreamReader &read, const FrameSink &deliver) {
    uint8_t buffer[kBufferSize];
    size_t held = 0;
    std::vector<uint8_t> longFrame;
    for (;;) {
        ssize_t got = read(buffer + held, kBufferSize - held);
        if (got < 1) return;
        held += static_cast<size_t>(got);

        for (;;) {
            // Resynchronise: drop what precedes the magic; keep a possible
            // partial magic (the last 3 bytes) when there is none.
            if (held >= sizeof kMagic) {
                size_t at = findMagic(buffer, held);
                if (at == held) at = held - (sizeof kMagic - 1);
                if (at > 0) {
                    std::memmove(buffer, buffer + at, held - at);
                    held -= at;
                }
            }
            if (held < kHeaderSize) break;

            uint32_t length = readBigEndian(buffer + kLengthOffset);
            if (length < kHeaderSize || length > KO_MESSAGE_MAX_LENGTH) {
                // Not a frame after all: look for the next magic.
                std::memmove(buffer, buffer + 1, held - 1);
                held -= 1;
                continue;
            }
            if (length <= held) {
                deliver(buffer, length);
                std::memmove(buffer, buffer + length, held - length);
                held -= length;
                continue;
            }
            if (length <= kBufferSize) break;  // the rest fits behind what is held

            if (!collectLongFrame(read, buffer, held, length, longFrame)) return;
            deliver(longFrame.data(), length);
            longFrame.clear();
            longFrame.shrink_to_fit();
            held = 0;
            break;
        }
    }
}

}  // namespace kosock

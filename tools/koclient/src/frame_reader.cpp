// Framing a received byte stream into messages.
#include <cstring>

#include "koclient.h"

namespace koclient {
namespace {

// Cuts a byte stream that arrives in arbitrary pieces into whole messages. feed appends to the
// buffer, and next is then called until it returns null, which means more bytes are needed. start_
// marks the first unconsumed byte, and only drop and the compaction in feed move it.
constexpr size_t kHeaderSize = 24;
constexpr size_t kLengthOffset = 16;
constexpr size_t kTypeOffset = 8;
constexpr uint8_t kMagic[4] = {0x81, 0x77, 0x88, 0x80};

uint32_t bigEndian(const uint8_t *bytes) {
    // Each byte is widened first, since shifting a promoted int by 24 could overflow into the sign
    // bit.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

}  // namespace

void FrameReader::feed(const void *bytes, size_t count) {
    // Compact first, so the buffer holds only bytes not yet consumed.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(start_));
        start_ = 0;
    }
    const auto *from = static_cast<const uint8_t *>(bytes);
    buffer_.insert(buffer_.end(), from, from + count);
}

void FrameReader::drop(size_t count, bool discard) {
    start_ += count;
    if (discard) discarded_ += count;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
}

MessagePtr FrameReader::next() {
    for (;;) {
        const uint8_t *held = buffer_.data() + start_;
        const size_t count = buffer_.size() - start_;
        if (count < sizeof kMagic) return nullptr;

        // Resynchronise on the first magic; keep a possible partial one.
        size_t at = 0;
        while (at + sizeof kMagic <= count && std::memcmp(held + at, kMagic, sizeof kMagic) != 0) ++at;
        if (at + sizeof kMagic > count) {
            // The last three bytes may begin a magic: of 10 bytes without one, 7 go and 3 stay.
            drop(count - (sizeof kMagic - 1), true);
            return nullptr;
        }
        if (at > 0) {
            drop(at, true);
            continue;
        }
        if (count < kHeaderSize) return nullptr;

        const uint32_t length = bigEndian(held + kLengthOffset);
        // The lower bound also ensures progress, as dropping a length of 0 would loop forever.
        if (length < kHeaderSize || length > KO_MESSAGE_MAX_LENGTH) {
            drop(1, true);  // not a frame: look for the next magic
            continue;
        }
        if (count < length) return nullptr;

        Message *message = nullptr;
        if (bigEndian(held + kTypeOffset) == KO_MESSAGE_CONTROL || bigEndian(held + kTypeOffset) == 0)
            message = ko_readMessageFromBufferBounded(held, length);
        // Parsing comes first because drop may clear the buffer held points into.
        drop(length, false);
        if (message != nullptr) return MessagePtr(message);
        ++malformed_;
    }
}

}  // namespace koclient

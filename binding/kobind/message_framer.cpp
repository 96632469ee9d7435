// Framing of the daemon's messages on the agent's pipe. Lengths come from the
// peer and are never trusted: a frame is decoded only when all the bytes it
// claims have arrived (nothing is allocated on a claim), within
// KO_MESSAGE_MAX_LENGTH, by the bounded decoder.
#include "message_framer.h"

#include <algorithm>
#include <cstring>

namespace ko::bind {

namespace {

constexpr unsigned char kMagic[4] = {0x81, 0x77, 0x88, 0x80};
constexpr std::size_t kAckSize = 16;
constexpr std::size_t kHeaderSize = 24;      // up to the key's count
constexpr std::size_t kMinControlSize = 28;  // header, empty key, command count

uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void MessageFramer::append(const unsigned char *bytes, std::size_t count) {
    compact();
    bytes_.insert(bytes_.end(), bytes, bytes + count);
}

void MessageFramer::compact() {
    if (start_ == 0) return;
    if (start_ >= bytes_.size()) {
        bytes_.clear();
    } else {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    }
    start_ = 0;
}

Message *MessageFramer::next() {
    for (;;) {
        std::size_t available = bytes_.size() - start_;
        if (available < sizeof(kMagic)) return nullptr;
        const unsigned char *p = bytes_.data() + start_;
        if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0) {
            // Drop everything before the next magic; keep a tail that may be
            // the beginning of one.
            const unsigned char *end = p + available;
            const unsigned char *found = std::search(p + 1, end, kMagic, kMagic + sizeof(kMagic));
            start_ = found != end ? static_cast<std::size_t>(found - bytes_.data())
                                  : bytes_.size() - (sizeof(kMagic) - 1);
            continue;
        }
        if (available < kAckSize) return nullptr;
        uint32_t type = be32(p + 8);
        if (type == KO_MESSAGE_ACKNOWLEDGEMENT) {
            start_ += kAckSize;  // nothing for an agent to act on
            continue;
        }
        if (type != KO_MESSAGE_CONTROL) {
            ++malformed_;
            start_ += 1;  // resynchronise on a later magic
            continue;
        }
        if (available < kHeaderSize) return nullptr;
        uint32_t length = be32(p + 16);
        if (length < kMinControlSize || length > KO_MESSAGE_MAX_LENGTH) {
            ++malformed_;
            start_ += 1;
            continue;
        }
        if (available < length) return nullptr;
        Message *message = ko_readMessageFromBufferBounded(p, length);
        start_ += length;
        if (message == nullptr) {
            ++malformed_;
            continue;
        }
        return message;
    }
}

}  // namespace ko::bind

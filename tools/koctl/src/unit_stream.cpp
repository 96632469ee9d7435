// Unit framing of monitored data: see unit_stream.h.
#include "unit_stream.h"

#include "io.h"
#include "kotransport.h"

namespace koctl {

bool UnitStream::write(int out, const char *bytes, size_t length) {
    if (raw_ || malformed_) return writeAll(out, bytes, length);
    pending_.append(bytes, length);
    size_t at = 0;
    std::string lines;
    for (;;) {
        uint32_t kind = 0, unit = 0;
        int32_t header = kotransport_decodeUnitHeader(pending_.data() + at, static_cast<uint32_t>(pending_.size() - at),
                                                      &kind, &unit);
        if (header == 0) break;
        if (header < 0) {
            malformed_ = true;
            break;
        }
        if (pending_.size() - at < KOTRANSPORT_UNIT_HEADER_SIZE + unit) break;
        lines.append(pending_, at + KOTRANSPORT_UNIT_HEADER_SIZE, unit);
        lines += '\n';
        at += KOTRANSPORT_UNIT_HEADER_SIZE + unit;
    }
    pending_.erase(0, at);
    if (!lines.empty() && !writeAll(out, lines.data(), lines.size())) return false;
    if (malformed_) {
        // Not the unit stream of an agent: what follows is written unchanged.
        bool ok = writeAll(out, pending_.data(), pending_.size());
        pending_.clear();
        return ok;
    }
    return true;
}

bool UnitStream::finish(int out) {
    if (pending_.empty()) return true;
    // A unit cut off by the end of the stream: what there is of its bytes.
    uint32_t kind = 0, unit = 0;
    size_t skip = kotransport_decodeUnitHeader(pending_.data(), static_cast<uint32_t>(pending_.size()), &kind,
                                               &unit) == 1
                      ? KOTRANSPORT_UNIT_HEADER_SIZE
                      : 0;
    bool ok = writeAll(out, pending_.data() + skip, pending_.size() - skip) && writeAll(out, "\n", 1);
    pending_.clear();
    return ok;
}

}  // namespace koctl

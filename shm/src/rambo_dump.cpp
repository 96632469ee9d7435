// rambo_dump.cpp: ossRamboFlush, the dump of a channel to a file: the status
// record, area B, then every written slot from the oldest, once round.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "rambo_internal.h"

namespace koshm {
namespace {

class FileWriter {
public:
    explicit FileWriter(int fd) : fd_(fd) { buf_.reserve(kCapacity); }
    bool put(const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        if (buf_.size() + n > kCapacity && !flush()) return false;
        if (n >= kCapacity) return writeAll(b, n);
        buf_.insert(buf_.end(), b, b + n);
        return true;
    }
    bool flush() {
        bool ok = writeAll(buf_.data(), buf_.size());
        buf_.clear();
        return ok;
    }
private:
    static constexpr size_t kCapacity = 128 * 1024;
    bool writeAll(const uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t w = write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    int fd_;
    std::vector<uint8_t> buf_;
};

// True when every slot reserved so far has been written: a chunk's filled
// count grows by the slots written into it since it last started a lap,
// so apart from the chunk the slot counter points into (filled to the
// counter's position in it) every chunk's count is a whole number of laps.
bool settled(Ring &r, uint32_t counter) {
    const uint32_t current = (counter & (r.totalSlots - 1)) / RAMBO_SLOTS_PER_CHUNK;
    for (uint32_t c = 0; c < r.chunkCount; ++c) {
        const uint32_t expected = c == current ? counter % RAMBO_SLOTS_PER_CHUNK : 0;
        if (loadAcquire(r.chunk(c).filled) % RAMBO_SLOTS_PER_CHUNK != expected) return false;
    }
    return true;
}

// Waits (within the bound) until the copies under way have ended: new
// ones wait while the dump flag is set. The slot counter then, or false.
bool waitSettled(Ring &r, uint32_t &counter) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitLimitMs);
    Backoff wait;
    for (;;) {
        counter = loadAcquire(r.cb->slotCounter);
        if (settled(r, counter) && loadAcquire(r.cb->slotCounter) == counter) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        wait.pause();
    }
}

Status dumpTo(Ring &r, int fd) {
    FileWriter out(fd);
    if (!out.put(r.status, sizeof(ossRamboStatus))) return RAMBO_ERR_DELIVERY;
    if (r.areaB != nullptr && !out.put(r.areaB, r.sizeB)) return RAMBO_ERR_DELIVERY;
    const uint32_t total = r.totalSlots;
    const uint32_t oldest = loadAcquire(r.cb->slotCounter) & (total - 1);
    for (uint32_t k = 0; k < total; ++k) {
        const uint32_t s = (oldest + k) & (total - 1);
        ossRamboChunkHeader &ch = r.chunk(s / RAMBO_SLOTS_PER_CHUNK);
        const uint32_t i = s % RAMBO_SLOTS_PER_CHUNK;
        if ((loadAcquire(ch.bitmap[i / 32]) >> (i % 32) & 1u) == 0) continue;
        if (!out.put(r.slot(s), RAMBO_SLOT_SIZE)) return RAMBO_ERR_DELIVERY;
    }
    return out.flush() ? OSS_OK : RAMBO_ERR_DELIVERY;
}

}  // namespace
}  // namespace koshm

using namespace koshm;

extern "C" {

KO_EXPORT int32_t ossRamboFlush(RamboHandle *handle, const char *path) {
    if (path == nullptr || *path == '\0') return OSS_ERR_INVALID;
    Ring r;
    if (!ringOf(handle, r, true)) return RAMBO_ERR_NOT_VALID;
    if (Status s = claimChannel(r, RAMBO_FLAG_DUMP); s != OSS_OK) return s;
    Status s = RAMBO_ERR_DELIVERY;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // A producer that looked at the flags just before the dump set it
        // may still reserve and write: such a copy shows in the slot
        // counter, and the dump is then made again.
        s = OSS_ERR_BUSY;
        for (int attempt = 0; attempt < 4 && s == OSS_ERR_BUSY; ++attempt) {
            uint32_t counter = 0;
            if (!waitSettled(r, counter)) break;
            if (attempt > 0 && (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0)) {
                s = RAMBO_ERR_DELIVERY;
                break;
            }
            s = dumpTo(r, fd);
            if (s == OSS_OK && loadAcquire(r.cb->slotCounter) != counter) s = OSS_ERR_BUSY;
        }
        if (close(fd) != 0) s = RAMBO_ERR_DELIVERY;
    }
    releaseClaim(r, RAMBO_FLAG_DUMP);
    return s;
}

}  // extern "C"

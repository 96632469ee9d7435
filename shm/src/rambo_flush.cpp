// rambo_flush.cpp: the drain destinations: a per-record callback, a batch
// callback and a file descriptor or socket fed through a page-aligned
// staging buffer in large writes.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rambo_internal.h"

namespace koshm {
namespace {

// Each exported entry point rejects a null function or a negative descriptor, builds a sink on its
// own stack and hands it to drain(), which calls back into it. Data arrives through record(),
// endRange() runs before the slots of that range are released, and idle() runs before a wait or at
// the end. The two callback sinks ask for complete records, while the descriptor sink also takes
// pieces because it only forwards bytes in order.
class FuncSink final : public Sink {
public:
    FuncSink(ossRamboFlushFunc f, void *user) : f_(f), user_(user) {}
    bool wholeRecords() const override { return true; }
    Status record(const uint8_t *data, uint32_t length) override {
        return f_(data, static_cast<int32_t>(length), user_) == 0 ? OSS_OK : RAMBO_ERR_DELIVERY;
    }
private:
    ossRamboFlushFunc f_;
    void *user_;
};

class BatchSink final : public Sink {
public:
    BatchSink(ossRamboBatchFunc f, void *user) : f_(f), user_(user) { records_.reserve(RAMBO_SLOTS_PER_CHUNK + 1); }
    bool wholeRecords() const override { return true; }
    Status record(const uint8_t *data, uint32_t length) override {
        // Only the pointer is kept, so the batch must be delivered in endRange(), while the slots
        // it points into are still held.
        records_.push_back(ossRamboRecord{data, length});
        return OSS_OK;
    }
    Status endRange() override {
        if (records_.empty()) return OSS_OK;
        const int32_t rc = f_(records_.data(), static_cast<uint32_t>(records_.size()), user_);
        // Cleared on failure too, since these pointers go stale once the slots are released; the
        // vector keeps its capacity.
        records_.clear();
        return rc == 0 ? OSS_OK : RAMBO_ERR_DELIVERY;
    }
private:
    ossRamboBatchFunc f_;
    void *user_;
    std::vector<ossRamboRecord> records_;
};

// Payloads are gathered into a page-aligned buffer and written in large
// pieces: one system call per record would cost more than the copy.
class FdSink final : public Sink {
public:
    static constexpr size_t kCapacity = 256 * 1024;
    static constexpr size_t kFlushAt = 64 * 1024;

    FdSink(int fd, bool socket) : fd_(fd), socket_(socket) {
        // posix_memalign need not null the pointer on failure, and both ok() and the destructor's
        // free() rely on it.
        if (posix_memalign(reinterpret_cast<void **>(&buf_), OSSMEM_PAGE, kCapacity) != 0) buf_ = nullptr;
    }
    ~FdSink() override { free(buf_); }
    bool ok() const { return buf_ != nullptr; }
    bool wholeRecords() const override { return false; }

    Status record(const uint8_t *data, uint32_t length) override {
        // Pieces of 131072 bytes or more skip the copy; staged bytes go out first to keep the
        // order.
        if (length >= kCapacity / 2) {
            if (flush() != OSS_OK) return RAMBO_ERR_DELIVERY;
            return writeAll(data, length);
        }
        // With 200000 bytes staged, a 70000-byte piece would pass 262144, so the buffer is flushed
        // and the piece lands at offset 0.
        if (used_ + length > kCapacity && flush() != OSS_OK) return RAMBO_ERR_DELIVERY;
        std::memcpy(buf_ + used_, data, length);
        used_ += length;
        return OSS_OK;
    }
    // Less than 64 KiB may stay staged across ranges, as the bytes are already copied; idle()
    // sends the rest.
    Status endRange() override { return used_ >= kFlushAt ? flush() : OSS_OK; }
    Status idle() override { return flush(); }

private:
    Status flush() {
        if (used_ == 0) return OSS_OK;
        Status s = writeAll(buf_, used_);
        used_ = 0;
        return s;
    }

    Status writeAll(const uint8_t *p, size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
            ssize_t w = socket_ ? send(fd_, p, n, MSG_NOSIGNAL) : write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    struct pollfd pfd = {fd_, POLLOUT, 0};
                    // Waits up to 100 ms for a full non-blocking descriptor instead of spinning;
                    // the retried write decides what happened.
                    poll(&pfd, 1, 100);
                    continue;
                }
                return RAMBO_ERR_DELIVERY;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return OSS_OK;
    }

    int fd_;
    bool socket_;
    uint8_t *buf_ = nullptr;
    size_t used_ = 0;
};

}  // namespace
}  // namespace koshm

using namespace koshm;

extern "C" {

KO_EXPORT int32_t ossRamboFlushToFunc(RamboHandle *handle, ossRamboFlushFunc function, void *userData) {
    if (function == nullptr) return OSS_ERR_INVALID;
    FuncSink sink(function, userData);
    return drain(handle, sink);
}

KO_EXPORT int32_t ossRamboFlushToBatchFunc(RamboHandle *handle, ossRamboBatchFunc function,
                                           void *userData) {
    if (function == nullptr) return OSS_ERR_INVALID;
    BatchSink sink(function, userData);
    return drain(handle, sink);
}

KO_EXPORT int32_t ossRamboFlushToFD(RamboHandle *handle, int descriptor, int32_t mode) {
    if (descriptor < 0) return OSS_ERR_INVALID;
    FdSink sink(descriptor, mode == RAMBO_FD_SOCKET);
    if (!sink.ok()) return RAMBO_ERR_DELIVERY;
    return drain(handle, sink);
}

}  // extern "C"

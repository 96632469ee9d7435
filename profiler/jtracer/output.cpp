// output.cpp: the record builder's buffers and the two sinks (the shared
// file buffer and the data channel).
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "agent.h"
#include "clock.h"

namespace jtracer {

// ------------------------------------------------------------------ builder

namespace {
// A record may grow this far while it is built; beyond, it is only measured.
constexpr size_t kBuildLimit = kMaxRecordLength + 64;
} // namespace

// The agent's own record (no environment) is shared by the threads that
// write the trace head, the shut-down records and heap dumps; those, and
// builders without a thread record, build in a buffer of the calling thread
// so that two of them never share one. A thread builds one record at a time.
thread_local char t_ownBuffer[kRecordBufferSize];

RecordBuilder::RecordBuilder(ThreadRecord *thread) {
    if (thread && thread->buffer && thread->env) {
        buf_ = thread->buffer;
    } else {
        buf_ = t_ownBuffer;
    }
    cap_ = kRecordBufferSize;
}

RecordBuilder::~RecordBuilder() {
    if (heap_) free(heap_);
}

bool RecordBuilder::grow(size_t count) {
    size_t need = pos_ + count;
    if (need > kBuildLimit) return false;
    size_t capacity = std::min(kBuildLimit, std::max(need, cap_ * 4));
    char *bigger = static_cast<char *>(malloc(capacity));
    if (!bigger) fatalOutOfMemory();
    memcpy(bigger, buf_, pos_);
    free(heap_);
    heap_ = bigger;
    buf_ = bigger;
    cap_ = capacity;
    return true;
}

void RecordBuilder::planCutAndRestart() {
    // The same cap for every text value, as large as lets the record fit:
    // short values stay whole, the long ones share what is left.
    size_t lengths[kMaxTexts];
    size_t total = 0;
    for (int i = 0; i < texts_; ++i) {
        lengths[i] = textLen_[i];
        total += textLen_[i];
    }
    size_t fixed = pos_ > total ? pos_ - total : 0;
    size_t remaining = fixed < kMaxRecordLength ? kMaxRecordLength - fixed : 0;
    std::sort(lengths, lengths + texts_);
    size_t cap = 0;
    bool found = false;
    for (int i = 0; i < texts_; ++i) {
        size_t left = static_cast<size_t>(texts_ - i);
        if (lengths[i] * left > remaining) {
            cap = remaining / left;
            found = true;
            break;
        }
        remaining -= lengths[i];
    }
    textCap_ = found ? cap : 0; // 0: the fixed part alone is too long
    pos_ = 0;
    texts_ = 0;
}

void RecordBuilder::time(uint64_t ticks) { pos_ += formatNanos(clockTicksToEpochNanos(ticks), room(32)); }

void RecordBuilder::span(uint64_t ticks) {
    pos_ += formatNanos(static_cast<int64_t>(clockSpanToNanos(ticks)), room(32));
}

void RecordBuilder::cpu(uint64_t units) { pos_ += formatCpu(units, room(32)); }

// --------------------------------------------------------------- file sink

namespace {

// A lock for very short critical sections (one record's copy): spins a
// little, then yields, instead of sleeping in the kernel as a mutex does
// under contention.
class SpinLock {
public:
    void lock() {
        for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins > 100) {
                    sched_yield();
                    spins = 0;
                } else {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

// Records are appended to the active half under appendLock; a full half is
// written by the thread that found it full, under flushLock, which it takes
// before releasing appendLock, so halves reach the file in order.
struct FileSink {
    static constexpr size_t kHalf = 256 * 1024;
    SpinLock appendLock;
    std::mutex flushLock;
    std::atomic<int> fd{-1};
    std::atomic<bool> open{false};
    char *halves[2] = {nullptr, nullptr};
    std::atomic<char *> active{nullptr};
    std::atomic<size_t> used{0}; // whole records (with their line feeds) in the active half
};
FileSink g_file;

void writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return; // write errors lose the data; the agent goes on
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Under appendLock: writes the active half out and makes the other active.
// Returns with appendLock still held.
void flushActiveLocked(std::unique_lock<SpinLock> &append) {
    size_t n = g_file.used.load(std::memory_order_relaxed);
    if (n == 0) return;
    std::unique_lock<std::mutex> flush(g_file.flushLock);
    char *full = g_file.active.load(std::memory_order_relaxed);
    char *other = full == g_file.halves[0] ? g_file.halves[1] : g_file.halves[0];
    g_file.active.store(other, std::memory_order_release);
    g_file.used.store(0, std::memory_order_release);
    int fd = g_file.fd.load(std::memory_order_relaxed);
    append.unlock();
    writeAll(fd, full, n);
    flush.unlock();
    append.lock();
}

// Under appendLock (which a flush releases for its write): copies the record
// and its line feed into the active half.
void appendLocked(std::unique_lock<SpinLock> &lock, const char *record, size_t length) {
    size_t need = length + 1;
    if (need > FileSink::kHalf) return; // never with records of at most 64 KiB
    while (g_file.open.load(std::memory_order_relaxed) &&
           g_file.used.load(std::memory_order_relaxed) + need > FileSink::kHalf)
        flushActiveLocked(lock);
    if (!g_file.open.load(std::memory_order_relaxed)) return;
    size_t used = g_file.used.load(std::memory_order_relaxed);
    char *dst = g_file.active.load(std::memory_order_relaxed) + used;
    memcpy(dst, record, length);
    dst[length] = '\n';
    g_file.used.store(used + need, std::memory_order_release);
}

void fileAppend(const char *record, size_t length) {
    std::unique_lock<SpinLock> lock(g_file.appendLock);
    if (g_file.open.load(std::memory_order_relaxed)) appendLocked(lock, record, length);
}

} // namespace

bool outputOpenFile(const char *path) {
    std::lock_guard<SpinLock> lock(g_file.appendLock);
    if (g_file.open.load()) return true;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    for (char *&h : g_file.halves) {
        if (!h) h = static_cast<char *>(aligned_alloc(4096, FileSink::kHalf));
        if (!h) fatalOutOfMemory();
    }
    g_file.active.store(g_file.halves[0]);
    g_file.used.store(0);
    g_file.fd.store(fd);
    g_file.open.store(true, std::memory_order_release);
    return true;
}

bool outputFileOpen() { return g_file.open.load(std::memory_order_acquire); }

void outputFlush() {
    std::unique_lock<SpinLock> lock(g_file.appendLock);
    if (!g_file.open.load()) return;
    flushActiveLocked(lock);
}

void outputCloseFile() {
    std::unique_lock<SpinLock> lock(g_file.appendLock);
    if (!g_file.open.load()) return;
    static const char kTail[] = "</TRACE>";
    appendLocked(lock, kTail, sizeof kTail - 1);
    if (!g_file.open.load()) return; // closed by the abort path meanwhile
    g_file.open.store(false); // nothing is appended after the tail
    std::lock_guard<std::mutex> flush(g_file.flushLock); // halves still being written go first
    int fd = g_file.fd.exchange(-1);
    if (fd >= 0) {
        writeAll(fd, g_file.active.load(), g_file.used.load());
        ::close(fd);
    }
    g_file.used.store(0);
}

void outputAbortClose() {
    // No locks: the interrupted thread may hold them. Whole records only
    // (used counts a record once it is copied completely).
    bool wasOpen = true;
    if (!g_file.open.compare_exchange_strong(wasOpen, false)) return;
    int fd = g_file.fd.load();
    if (fd < 0) return;
    const char *active = g_file.active.load(std::memory_order_acquire);
    size_t used = g_file.used.load(std::memory_order_acquire);
    if (active && used <= FileSink::kHalf) writeAll(fd, active, used);
    static const char kTail[] = "</TRACE>\n";
    writeAll(fd, kTail, sizeof kTail - 1);
}

// ------------------------------------------------------------------- sending

bool outputHasChannel() { return agentState().channelOpen.load(std::memory_order_acquire); }

bool outputSuspended() { return agentState().suspended.load(std::memory_order_relaxed); }

void outputSendAlways(const char *record, size_t length) {
    if (length > kMaxRecordLength) return;
    if (g_file.open.load(std::memory_order_acquire)) {
        fileAppend(record, length);
        return;
    }
    AgentState &a = agentState();
    if (a.channelOpen.load(std::memory_order_acquire))
        kotransport_write(&a.channel, KOTRANSPORT_BYTES, record, static_cast<uint16_t>(length));
}

void outputSend(const char *record, size_t length) {
    if (outputSuspended()) return;
    outputSendAlways(record, length);
}

void outputFragment(ThreadRecord *, const char *bytes, size_t length) {
    if (!bytes || outputSuspended()) return;
    if (length > kMaxRecordLength) {
        // Cut before a UTF-8 continuation byte run, at a character start.
        length = kMaxRecordLength;
        while (length > 0 && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80) --length;
    }
    outputSend(bytes, length);
}

} // namespace jtracer

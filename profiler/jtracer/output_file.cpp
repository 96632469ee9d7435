// output_file.cpp: the file sink. Records from every thread go into one of
// two 256 KiB halves; a thread reserves room for its record with one atomic
// add, copies it outside any lock and counts it as copied. The thread whose
// reservation passes the end of the half switches halves: it waits until
// every earlier copy into the half is complete, makes the other half active
// and writes the full one with large write calls. Halves reach the file in
// the order they were filled (flushLock is taken before the switch), records
// are never split or interleaved, and no system call is made per record.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "output.h"
#include "output_file.h"
#include "output_staging.h"
#include "tables.h"

namespace jtracer {
namespace {

constexpr uint64_t kHalf = 256 * 1024;

// Copies are counted in shards, each on a line of its own and mostly used
// by one thread: threads appending at once then contend on the reservation
// word only, not on a second shared word per record. A half's copies are
// complete when the shards add up to what was reserved.
constexpr unsigned kCommitShards = 16;
struct alignas(64) CommitShard {
    std::atomic<uint64_t> bytes{0};
};

struct Half {
    char *data = nullptr;
    alignas(64) std::atomic<uint64_t> reserved{0}; // bytes handed out (may pass kHalf)
    CommitShard committed[kCommitShards];          // bytes whose copy is complete

    uint64_t committedBytes() const {
        uint64_t sum = 0;
        for (const CommitShard &c : committed) sum += c.bytes.load(std::memory_order_acquire);
        return sum;
    }
    void clearCommitted() {
        for (CommitShard &c : committed) c.bytes.store(0, std::memory_order_relaxed);
    }
};

// The calling thread's shard (given out in turn at its first record).
std::atomic<unsigned> g_nextShard{0};
thread_local unsigned t_shard __attribute__((tls_model("initial-exec"))) = kCommitShards;
unsigned commitShard() {
    if (t_shard == kCommitShards) t_shard = g_nextShard.fetch_add(1, std::memory_order_relaxed) % kCommitShards;
    return t_shard;
}

struct FileSink {
    Half halves[2];
    alignas(64) std::atomic<Half *> active{nullptr};
    std::atomic<bool> open{false};
    std::atomic<int> fd{-1};
    std::mutex flushLock; // held while a half is written
    std::mutex openLock;  // opening and closing
};
FileSink g_file;

void backoff(int &spins) {
    if (++spins > 64) {
        sched_yield();
        spins = 0;
    } else {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return; // a write error loses the data; the agent goes on
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Waits until every reservation of h below end has been copied.
void awaitCopies(Half *h, uint64_t end) {
    int spins = 0;
    while (h->committedBytes() != end) backoff(spins);
}

// The caller's reservation crossed the end of h at offset end: h holds the
// records [0, end). Makes the other half active and writes h.
void switchHalf(Half *h, uint64_t end) {
    awaitCopies(h, end);
    std::lock_guard<std::mutex> flush(g_file.flushLock); // the other half's write is done
    Half *other = h == &g_file.halves[0] ? &g_file.halves[1] : &g_file.halves[0];
    other->clearCommitted(); // before reserved: no copy counts before its room
    other->reserved.store(0, std::memory_order_release);
    g_file.active.store(other, std::memory_order_release);
    int fd = g_file.fd.load(std::memory_order_acquire);
    if (fd >= 0) writeAll(fd, h->data, end);
}

// Waits while h is full and being switched; false when the sink closed.
bool awaitSwitch(Half *h) {
    int spins = 0;
    while (g_file.active.load(std::memory_order_acquire) == h && h->reserved.load(std::memory_order_acquire) > kHalf) {
        if (!g_file.open.load(std::memory_order_acquire)) return false;
        backoff(spins);
    }
    return g_file.open.load(std::memory_order_acquire);
}

} // namespace

bool fileSinkAppend(const char *record, size_t length) {
    if (!g_file.open.load(std::memory_order_acquire)) return false;
    uint64_t need = length + 1;
    if (need > kHalf) return true; // never with records of at most 64 KiB
    for (;;) {
        Half *h = g_file.active.load(std::memory_order_acquire);
        uint64_t at = h->reserved.fetch_add(need, std::memory_order_acq_rel);
        if (at + need <= kHalf) {
            memcpy(h->data + at, record, length);
            h->data[at + length] = '\n';
            h->committed[commitShard()].bytes.fetch_add(need, std::memory_order_release);
            return true;
        }
        if (at <= kHalf) switchHalf(h, at); // this reservation crossed the end
        else if (!awaitSwitch(h)) return true; // closed meanwhile: dropped, never after the tail
    }
}

bool outputOpenFile(const char *path) {
    std::lock_guard<std::mutex> lock(g_file.openLock);
    if (g_file.open.load()) return true;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    for (Half &h : g_file.halves) {
        if (!h.data) h.data = static_cast<char *>(aligned_alloc(4096, kHalf));
        if (!h.data) fatalOutOfMemory();
        h.clearCommitted();
        h.reserved.store(0);
    }
    g_file.active.store(&g_file.halves[0]);
    g_file.fd.store(fd);
    g_file.open.store(true, std::memory_order_release);
    return true;
}

bool outputFileOpen() { return g_file.open.load(std::memory_order_acquire); }

void outputFlush() {
    stagingFlushAll();
    std::lock_guard<std::mutex> lock(g_file.openLock);
    if (!g_file.open.load()) return;
    // Reserving more than a half makes this call the one that switches.
    Half *h = g_file.active.load(std::memory_order_acquire);
    uint64_t at = h->reserved.fetch_add(kHalf + 1, std::memory_order_acq_rel);
    if (at <= kHalf) {
        switchHalf(h, at);
        return;
    }
    awaitSwitch(h); // another thread is writing it out
    std::lock_guard<std::mutex> flush(g_file.flushLock);
}

void outputCloseFile() {
    stagingFlushAll(); // the staged records come before the tail
    std::lock_guard<std::mutex> lock(g_file.openLock);
    if (!g_file.open.load()) return;
    for (;;) {
        Half *h = g_file.active.load(std::memory_order_acquire);
        uint64_t at = h->reserved.fetch_add(kHalf + 1, std::memory_order_acq_rel);
        if (at > kHalf) { // another thread is switching it: wait for the next half
            int spins = 0;
            while (g_file.active.load(std::memory_order_acquire) == h) backoff(spins);
            continue;
        }
        // Every later append finds the half full and, the sink closed, drops
        // its record: nothing follows the tail.
        if (!g_file.open.exchange(false)) return; // the abort path closed it
        awaitCopies(h, at);
        std::lock_guard<std::mutex> flush(g_file.flushLock);
        int fd = g_file.fd.exchange(-1);
        if (fd >= 0) {
            static const char kTail[] = "</TRACE>\n";
            writeAll(fd, h->data, at);
            writeAll(fd, kTail, sizeof kTail - 1);
            ::close(fd);
        }
        return;
    }
}

void outputAbortClose() {
    // Async-signal-safe: no locks (the interrupted thread may hold one), no
    // allocation. The active half's records are written when they are all
    // complete; a half being switched right now is left to its switcher.
    bool wasOpen = true;
    if (!g_file.open.compare_exchange_strong(wasOpen, false)) return;
    int fd = g_file.fd.load();
    if (fd < 0) return;
    Half *h = g_file.active.load(std::memory_order_acquire);
    if (h) {
        uint64_t reserved = h->reserved.load(std::memory_order_acquire);
        for (int spins = 0; spins < 100000 && reserved <= kHalf &&
                            h->committedBytes() != reserved;
             ++spins)
            reserved = h->reserved.load(std::memory_order_acquire);
        if (reserved <= kHalf && h->committedBytes() == reserved)
            writeAll(fd, h->data, reserved);
    }
    static const char kTail[] = "</TRACE>\n";
    writeAll(fd, kTail, sizeof kTail - 1);
}

} // namespace jtracer

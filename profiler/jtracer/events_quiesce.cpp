// events_quiesce.cpp: knowing when no handler is running any more, so that
// the end of a trace can free the table entries that handlers (and the
// shadow stacks they keep) point to.
//
// Every OS thread that runs handlers has a small record with its nesting
// depth and its count of finished (outermost) handlers. Entering and
// leaving a handler are plain stores to that record, which only its thread
// writes. The rare waiting side first makes
// every running thread pass a full memory barrier (membarrier), so that a
// depth still at zero afterwards belongs to a thread whose next handler
// starts after the wait began and sees what was done before it (the stack
// epoch). Where membarrier is missing, the stores become sequentially
// consistent read-modify-writes instead.
#include <atomic>
#include <chrono>
#include <thread>

#ifdef __linux__
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "events.h"

namespace jtracer {

namespace {

struct alignas(64) HandlerDepth {
    std::atomic<uint32_t> depth{0};
    std::atomic<uint32_t> exits{0}; // outermost handlers finished, for grace periods
    std::atomic<bool> owned{true};
    HandlerDepth *next = nullptr;
};

std::atomic<HandlerDepth *> g_depths{nullptr};
// 1: membarrier serves the waiting side; 0: not known yet; -1: unavailable.
std::atomic<int> g_barrier{0};
std::atomic<int64_t> g_waitBoundMs{5000};

#define KO_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local HandlerDepth *tl_depth KO_FAST_TLS = nullptr;

// Gives the record back when its thread ends (records are reused, never freed).
struct DepthOwner {
    HandlerDepth *record = nullptr;
    ~DepthOwner() {
        if (record) {
            record->owned.store(false, std::memory_order_release);
            tl_depth = nullptr;
        }
    }
};
thread_local DepthOwner tl_owner;

bool barrierAvailable() {
    int b = g_barrier.load(std::memory_order_acquire);
    if (b != 0)
        return b > 0;
#if defined(__linux__) && !defined(__SANITIZE_THREAD__) // the thread sanitizer cannot see membarrier's order
    b = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? 1 : -1;
#else
    b = -1;
#endif
    int expected = 0;
    g_barrier.compare_exchange_strong(expected, b, std::memory_order_acq_rel);
    return g_barrier.load(std::memory_order_acquire) > 0;
}

HandlerDepth *myDepth() {
    if (HandlerDepth *d = tl_depth)
        return d;
    barrierAvailable(); // decided before the first handler of any thread counts
    HandlerDepth *d = nullptr;
    for (HandlerDepth *r = g_depths.load(std::memory_order_acquire); r && !d; r = r->next) {
        bool free = false;
        if (!r->owned.load(std::memory_order_relaxed) &&
            r->owned.compare_exchange_strong(free, true, std::memory_order_acq_rel))
            d = r;
    }
    if (!d) {
        d = new HandlerDepth;
        HandlerDepth *head = g_depths.load(std::memory_order_relaxed);
        do
            d->next = head;
        while (!g_depths.compare_exchange_weak(head, d, std::memory_order_release, std::memory_order_relaxed));
    }
    tl_owner.record = d;
    tl_depth = d;
    return d;
}
} // namespace

HandlerScope::HandlerScope() : record_(myDepth()) {
    auto *d = static_cast<HandlerDepth *>(record_);
    if (g_barrier.load(std::memory_order_relaxed) > 0) {
        d->depth.store(d->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        d->depth.fetch_add(1, std::memory_order_seq_cst);
    }
}

HandlerScope::~HandlerScope() {
    auto *d = static_cast<HandlerDepth *>(record_);
    const uint32_t depth = d->depth.load(std::memory_order_relaxed) - 1;
    if (depth == 0)
        d->exits.store(d->exits.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    d->depth.store(depth, std::memory_order_release);
}

std::chrono::milliseconds handlerWaitBound() {
    return std::chrono::milliseconds(g_waitBoundMs.load(std::memory_order_relaxed));
}

void setHandlerWaitBound(std::chrono::milliseconds bound) {
    g_waitBoundMs.store(bound.count() < 0 ? 0 : bound.count(), std::memory_order_relaxed);
}

namespace {
// Makes every running thread pass a full barrier: a handler depth read as 0
// afterwards belongs to a thread whose next handler sees what was done
// before.
void barrierOverHandlers() {
    if (barrierAvailable()) {
#ifdef __linux__
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
    } else {
        g_barrier.fetch_add(0, std::memory_order_seq_cst); // a full barrier, as the handlers' increments
    }
}

// The handlers running now (after the barrier), with their threads' counts
// of finished handlers.
void snapshot(HandlerGrace &grace, bool includeOwn) {
    grace.running.clear();
    barrierOverHandlers();
    for (HandlerDepth *r = g_depths.load(std::memory_order_acquire); r; r = r->next) {
        if (r == tl_depth && !includeOwn)
            continue;
        // Exits first: a handler that ends between the two reads counts as
        // finished, and the one it may start next began after the barrier.
        const uint32_t exits = r->exits.load(std::memory_order_acquire);
        if (r->depth.load(std::memory_order_acquire) != 0)
            grace.running.emplace_back(r, exits);
    }
}
} // namespace

void beginHandlerGrace(HandlerGrace &grace) {
    // The caller's own handler counts too: the last thread to leave a
    // bucket lets go of what another thread removed, and may have found it
    // in that very walk.
    snapshot(grace, true);
}

bool handlerGraceOver(HandlerGrace &grace) {
    auto &v = grace.running;
    for (size_t i = 0; i < v.size();) {
        if (static_cast<HandlerDepth *>(v[i].first)->exits.load(std::memory_order_acquire) != v[i].second) {
            v[i] = v.back();
            v.pop_back();
        } else {
            ++i;
        }
    }
    return v.empty();
}

bool waitForHandlers(std::chrono::milliseconds bound) {
    // Each handler running now has finished once its thread's count of
    // finished handlers has moved: a thread that goes from one handler to
    // the next does not hold the wait up.
    HandlerGrace grace;
    snapshot(grace, false); // the caller's own handler (a trace ended from inside one) is not waited for
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (unsigned spins = 0; !handlerGraceOver(grace); ++spins) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace jtracer

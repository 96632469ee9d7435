// spinlock.cpp: cross-process spin locks, backoff waits, ossYield and ossSleep.
//
// A segment is world-writable, so any local process can take one of its
// locks and keep it, or die holding it. A holder therefore leaves its
// process id in the lock's state word (any non-zero value means "held",
// so a locker that stores 1 still interoperates); a waiter that finds the
// holder gone takes the lock over, and no waiter waits past its bound.
#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "shm_internal.h"

namespace koshm {
namespace {

using Clock = std::chrono::steady_clock;
// How often a waiter asks whether the holder still exists.
constexpr auto kHolderCheckEvery = std::chrono::milliseconds(10);

uint32_t ownId() { return static_cast<uint32_t>(getpid()); }

}  // namespace

void spinInit(ossSpinLock &lock) {
    storeRelaxed(lock.state, 0);
    storeRelease(lock.initialised, 1);
}

bool spinAcquire(ossSpinLock &lock, uint32_t limitMs) {
    auto state = word(lock.state);
    const uint32_t me = ownId();
    uint32_t expected = 0;
    if (state.compare_exchange_strong(expected, me, std::memory_order_acquire)) return true;
    const auto begin = Clock::now();
    auto nextCheck = begin + kHolderCheckEvery;
    const auto deadline = begin + std::chrono::milliseconds(limitMs);
    for (uint32_t attempts = 0;; ++attempts) {
        // Wait without hammering the line: busy-work first, then alternate
        // it with 1 ms sleeps while the lock stays held.
        if (attempts < 200 || (attempts & 1) == 0) {
            for (int i = 0; i < 64; ++i) cpuRelax();
        } else {
            ossYield();
        }
        expected = state.load(std::memory_order_relaxed);
        if (expected == 0) {
            if (state.compare_exchange_strong(expected, me, std::memory_order_acquire)) return true;
            continue;
        }
        if (attempts < 200) continue;
        const auto now = Clock::now();
        if (now >= nextCheck) {
            nextCheck = now + kHolderCheckEvery;
            // 1 is a holder that did not say who it is (pid 1 never ends).
            if (expected != 1 && expected != me && processAlive(expected) == 0 &&
                state.compare_exchange_strong(expected, me, std::memory_order_acquire))
                return true;
        }
        if (now >= deadline) return false;
    }
}

void spinRelease(ossSpinLock &lock) { word(lock.state).exchange(0, std::memory_order_release); }

void Backoff::pause() {
    // About 20 us of spinning, then about a millisecond of giving up the
    // processor (a consumer releases a chunk every few tens of
    // microseconds under load), then 1 ms sleeps.
    if (rounds_ < 64) {
        for (int i = 0; i < 32; ++i) cpuRelax();
    } else if (rounds_ < 64 + 1024) {
        sched_yield();
    } else {
        ossYield();
    }
    ++rounds_;
}

}  // namespace koshm

extern "C" {

KO_EXPORT void ossSleep(uint32_t milliseconds) {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

KO_EXPORT void ossYield(void) { ossSleep(1); }

}  // extern "C"

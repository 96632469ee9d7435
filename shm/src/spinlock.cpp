// spinlock.cpp: cross-process spin locks, backoff waits, ossYield and ossSleep.
#include <errno.h>
#include <sched.h>
#include <time.h>

#include "shm_internal.h"

namespace koshm {

void spinInit(ossSpinLock &lock) {
    storeRelaxed(lock.state, 0);
    storeRelease(lock.initialised, 1);
}

void spinAcquire(ossSpinLock &lock) {
    auto state = word(lock.state);
    uint32_t attempts = 0;
    while (state.exchange(1, std::memory_order_acquire) != 0) {
        // Wait for the holder without hammering the line: busy-work first,
        // then alternate it with 1 ms sleeps while the lock stays held.
        while (state.load(std::memory_order_relaxed) != 0) {
            if (attempts < 200 || (attempts & 1) == 0) {
                for (int i = 0; i < 64; ++i) cpuRelax();
            } else {
                ossYield();
            }
            ++attempts;
        }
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

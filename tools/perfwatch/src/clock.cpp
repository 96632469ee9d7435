// The scheduling clock, the randomised sleep and the observation time stamp.
#include "clock.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace perfwatch {
namespace {

// Schedules by the monotonic clock, counted in milliseconds from kStart, so setting the system
// time does not shift it; only epochMillisText reads the real-time clock.
int64_t monotonicHundredNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

const int64_t kStart = monotonicHundredNs();

void sleepMs(int64_t ms) {
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the time left in rest, so an interrupted sleep goes on with the remainder.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace

int64_t clockMs() { return (monotonicHundredNs() - kStart + 5000) / 10000; }

void sleepUntil(int64_t target) {
    const int64_t now = clockMs();
    if (now >= target) return;
    const int64_t remaining = target - now;
    int64_t ms = remaining / 10 * 10;
    const int random = static_cast<int>(std::rand() / (RAND_MAX + 1.0) * 10);
    // Rounds up in proportion to the part cut off: with 37 ms left it sleeps 40 when random is 0
    // to 6, otherwise 30, about 37 on average.
    if (random < remaining % 10) ms += 10;
    if (ms > 0) sleepMs(ms);
}

std::string epochMillisText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return std::to_string(ms);
}

}  // namespace perfwatch

// clock.cpp: ticks from the invariant time-stamp counter (or CLOCK_MONOTONIC),
// their calibration against the wall clock, process creation time and
// thread CPU time.
#include "clock.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef KO_JTRACER_HAVE_TSC
#include <cpuid.h>
#define KO_HAVE_TSC 1
#endif

namespace jtracer {

ClockScale g_clockScale;

namespace {

using ClockState = ClockScale;
// An alias, not a copy: assigning to g_clock changes the scale that the inline conversions in
// clock.h read.
ClockState &g_clock = g_clockScale;

int64_t monotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t realtimeNanos() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool invariantTsc() {
#ifdef KO_HAVE_TSC
    unsigned a, b, c, d;
    // The highest supported extended leaf is asked for first, since the answer for an unsupported
    // leaf means nothing.
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
    __get_cpuid(0x80000007u, &a, &b, &c, &d);
    return (d & (1u << 8)) != 0;
#else
    return false;
#endif
}

// The source is a parameter because calibration needs readings before g_clock has been set.
inline uint64_t rawTicks(bool tsc) {
#ifdef KO_HAVE_TSC
    if (tsc) return __rdtsc();
#endif
    (void)tsc;
    return static_cast<uint64_t>(monotonicNanos());
}

} // namespace

// Everything is worked out in a local state and published at the end, so g_clock keeps its
// previous values during the measurement.
void clockCalibrate() {
    ClockState s;
    s.tsc = invariantTsc() && !getenv("KO_JTRACER_NO_TSC");
    if (s.tsc) {
        // Rate over about 20 ms of CLOCK_MONOTONIC; best of three samples
        // (the shortest bracket of each read pair) keeps it within ppm.
        auto sample = [](uint64_t &ticks, int64_t &nanos) {
            int64_t best = INT64_MAX;
            for (int i = 0; i < 3; ++i) {
                int64_t a = monotonicNanos();
                uint64_t t = rawTicks(true);
                int64_t b = monotonicNanos();
                if (b - a < best) {
                    best = b - a;
                    ticks = t;
                    // The counter was read somewhere between a and b, so the midpoint is off by at
                    // most half the bracket: a = 1000 and b = 1060 give 1030, within 30 ns.
                    nanos = a + (b - a) / 2;
                }
            }
        };
        uint64_t t0 = 0, t1 = 0;
        int64_t n0 = 0, n1 = 0;
        sample(t0, n0);
        timespec pause{0, 20 * 1000 * 1000};
        // A sleep cut short by a signal does not falsify the rate, because the elapsed time is
        // measured, not assumed; it only makes it less precise.
        nanosleep(&pause, nullptr);
        sample(t1, n1);
        if (t1 > t0 && n1 > n0) {
            double ticksPerNs = static_cast<double>(t1 - t0) / static_cast<double>(n1 - n0);
            s.mhz = ticksPerNs * 1000.0;
            // Nanoseconds per tick as 32.32 fixed point. With 60,000,000 ticks in 20,000,000 ns
            // the rate is 3 ticks per ns, mhz is 3000 and the scale is 1431655765.
            s.nsPerTick32 = static_cast<unsigned __int128>((1.0 / ticksPerNs) * 4294967296.0);
        } else {
            s.tsc = false;
        }
    }
    // Also reached when the measurement above was unusable; one tick is then exactly one
    // nanosecond.
    if (!s.tsc) {
        s.mhz = 1000.0;
        s.nsPerTick32 = static_cast<unsigned __int128>(1) << 32;
    }
    // Read back to back, since any gap between the two becomes a constant offset in every tick
    // converted to wall time.
    s.startTicks = rawTicks(s.tsc);
    s.epochNanosAtStart = realtimeNanos();
    s.calibrated = true;
    g_clock = s;
}

bool clockUsesTsc() { return g_clock.tsc; }

double clockMhz() { return g_clock.mhz; }

uint64_t clockCalibrationTicks() { return g_clock.startTicks; }

uint64_t clockSecondsToTicks(double seconds) {
    if (seconds <= 0) return 0;
    return static_cast<uint64_t>(seconds * g_clock.mhz * 1e6);
}

// Times before the calibration give a negative delta: one second earlier at 3000 MHz is startTicks
// minus 3,000,000,000. A result below zero has no tick value and becomes 0.
uint64_t clockEpochMicrosToTicks(int64_t micros) {
    const ClockState &s = g_clock;
    double deltaMicros = static_cast<double>(micros) - static_cast<double>(s.epochNanosAtStart) / 1000.0;
    double ticks = static_cast<double>(s.startTicks) + deltaMicros * s.mhz;
    return ticks <= 0 ? 0 : static_cast<uint64_t>(ticks);
}

uint64_t clockProcessCreationTicks(uint32_t pid) {
    // Field 22 of /proc/<pid>/stat: start time in clock ticks since boot.
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE *f = fopen(path, "re");
    if (!f) return g_clock.startTicks;
    char line[2048];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    const char *p = strrchr(line, ')'); // the command name may hold spaces
    if (!p) return g_clock.startTicks;
    unsigned long long start = 0;
    // The closing parenthesis ends field 2, and each space after it opens the next field, so the
    // 20th space precedes field 22.
    int field = 2;
    for (const char *q = p + 1; *q && field < 22; ++q)
        if (*q == ' ') {
            ++field;
            if (field == 22) start = strtoull(q + 1, nullptr, 10);
        }
    long hz = sysconf(_SC_CLK_TCK);
    if (field != 22 || hz <= 0) return g_clock.startTicks;
    timespec boot, real;
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_REALTIME, &real);
    int64_t sinceBootMicros = static_cast<int64_t>(boot.tv_sec) * 1000000 + boot.tv_nsec / 1000;
    int64_t startMicros = static_cast<int64_t>(start) * 1000000 / hz;
    int64_t realMicros = static_cast<int64_t>(real.tv_sec) * 1000000 + real.tv_nsec / 1000;
    // Age is time since boot minus start time, and creation is now minus age. With 100 clock ticks
    // per second, a start of 498000 is 4980 s; at 5000 s since boot the process is 20 s old.
    return clockEpochMicrosToTicks(realMicros - (sinceBootMicros - startMicros));
}

// Returns 0 when the clock cannot be read. One second and 500 ns give 10,000,005 units; the
// remainder below 100 ns is dropped.
uint64_t threadCpuTime100ns() {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return (static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec)) / 100u;
}

} // namespace jtracer

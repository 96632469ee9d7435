// clock.h: the agent's clock. Time is a 64-bit tick count: the processor's
// invariant time-stamp counter when it has one (rate measured against
// CLOCK_MONOTONIC at calibration), otherwise CLOCK_MONOTONIC nanoseconds
// (1000 ticks per microsecond). Calibration, once at load, ties ticks to
// the wall clock so that a tick value converts to seconds since 1970.
#pragma once

#include <time.h>

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define KO_JTRACER_HAVE_TSC 1
#endif

namespace jtracer {

// The calibration, read by the inline conversions below on every record
// (set by clockCalibrate only).
struct ClockScale {
    bool tsc = false;
    double mhz = 1000.0;
    // ns = epochNanosAtStart + ((ticks - startTicks) * nsPerTick32) >> 32
    uint64_t startTicks = 0;
    int64_t epochNanosAtStart = 0;
    unsigned __int128 nsPerTick32 = static_cast<unsigned __int128>(1) << 32; // 1 ns per tick
    bool calibrated = false;
};
extern ClockScale g_clockScale;

// Measures the tick rate and takes the calibration point. Called once at
// load; later calls calibrate again. Not thread-safe against clockNow users.
// With KO_JTRACER_NO_TSC set in the environment the counter is
// CLOCK_MONOTONIC even where a time-stamp counter is usable.
void clockCalibrate();
// Whether the counter is the time-stamp counter (else CLOCK_MONOTONIC).
bool clockUsesTsc();

// The current tick count (lock-free, no system call with the TSC): one
// counter read, inline, since every method event reads it twice.
inline uint64_t clockNow() {
#ifdef KO_JTRACER_HAVE_TSC
    if (__builtin_expect(g_clockScale.tsc, 1)) return __rdtsc();
#endif
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
// Ticks per microsecond (the "MHz" of the trace clock); 1000 without TSC.
double clockMhz();
// The tick value of the calibration (the agent's creation time).
uint64_t clockCalibrationTicks();

// Ticks as nanoseconds since 1970 (absolute) or as nanoseconds (span): one
// multiplication by the calibrated scale.
inline int64_t clockTicksToEpochNanos(uint64_t ticks) {
    const ClockScale &s = g_clockScale;
    if (ticks >= s.startTicks)
        return s.epochNanosAtStart + static_cast<int64_t>(((ticks - s.startTicks) * s.nsPerTick32) >> 32);
    return s.epochNanosAtStart - static_cast<int64_t>(((s.startTicks - ticks) * s.nsPerTick32) >> 32);
}
inline uint64_t clockSpanToNanos(uint64_t ticks) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * g_clockScale.nsPerTick32) >> 32);
}
// Seconds as ticks (burst end times).
uint64_t clockSecondsToTicks(double seconds);
// Wall time as ticks: microseconds since 1970 converted to the tick scale.
uint64_t clockEpochMicrosToTicks(int64_t microsSince1970);

// The creation time of the process pid (from /proc) as ticks; the
// calibration tick value when it cannot be read.
uint64_t clockProcessCreationTicks(uint32_t pid);

// The calling thread's CPU time (user plus system) in 100-ns units.
uint64_t threadCpuTime100ns();

} // namespace jtracer

// clock.h: the agent's clock. Time is a 64-bit tick count: the processor's
// invariant time-stamp counter when it has one (rate measured against
// CLOCK_MONOTONIC at calibration), otherwise CLOCK_MONOTONIC nanoseconds
// (1000 ticks per microsecond). Calibration, once at load, ties ticks to
// the wall clock so that a tick value converts to seconds since 1970.
#pragma once

#include <cstdint>

namespace jtracer {

// Measures the tick rate and takes the calibration point. Called once at
// load; later calls calibrate again. Not thread-safe against clockNow users.
// With KO_JTRACER_NO_TSC set in the environment the counter is
// CLOCK_MONOTONIC even where a time-stamp counter is usable.
void clockCalibrate();
// Whether the counter is the time-stamp counter (else CLOCK_MONOTONIC).
bool clockUsesTsc();

// The current tick count (lock-free, no system call with the TSC).
uint64_t clockNow();
// Ticks per microsecond (the "MHz" of the trace clock); 1000 without TSC.
double clockMhz();
// The tick value of the calibration (the agent's creation time).
uint64_t clockCalibrationTicks();

// Ticks as nanoseconds since 1970 (absolute) or as nanoseconds (span).
int64_t clockTicksToEpochNanos(uint64_t ticks);
uint64_t clockSpanToNanos(uint64_t ticks);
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

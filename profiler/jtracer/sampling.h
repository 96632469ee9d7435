// sampling.h: the sampling thread of mode sampling.
#pragma once

#include <cstdint>

namespace jtracer {

// Starts the sampling thread (once; a running one is kept).
void startSampling();
// Makes the sampling thread end after its current pass (does not wait).
void stopSampling();
// The same, and returns once a pass under way has ended (at most about 2 s),
// so that the counts can be read.
void stopSamplingAndWait();
bool samplingActive();
// Passes made since load (all samplers).
uint64_t samplingPasses();
// Mean time from the start of one pass to the start of the next, over every
// pass since load (0 before the second pass).
uint64_t samplingMeanPeriodNanos();

} // namespace jtracer

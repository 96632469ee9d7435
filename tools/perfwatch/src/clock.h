// perfwatch's clocks: the scheduling clock and the randomised sleep, and the
// time stamp of observations.
#pragma once

#include <cstdint>
#include <string>

namespace perfwatch {

// Milliseconds since the program started (monotonic: a step of the wall
// clock neither stalls nor hurries the loop), rounded to the nearest.
int64_t clockMs();

// Sleeps until the clock reaches target; returns at once when it has. The
// remainder is slept in whole tens of milliseconds, plus ten more with a
// probability of (remainder mod 10) / 10, so that sleeps average out to the
// exact remainder.
void sleepUntil(int64_t target);

// The wall-clock time as milliseconds since 1970, as a signed decimal text.
std::string epochMillisText();

}  // namespace perfwatch

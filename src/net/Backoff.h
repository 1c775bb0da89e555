#pragma once
// Pauses between attempts that failed for a passing reason.

#include <cstdint>

namespace veltrano {

// The pause before the attempt that follows `failed` attempts in a row that brought nothing:
// none before the first, then 0.5 s, 1 s, 2 s, and 4 s at most.
double backoffSeconds(uint32_t failed);

// Spreads a pause over [0.75, 1.25] of itself, so that many launchers that failed together do not
// come back together; unit is a number in [0, 1).
double jittered(double seconds, double unit);

// A uniformly random number in [0, 1); any thread.
double jitterUnit();

}  // namespace veltrano

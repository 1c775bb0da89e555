/*
 * Computes retry pauses: a doubling base, a spread factor, and one mutex-guarded random engine
 * shared by all threads.
 */
#include "net/Backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace veltrano {

double backoffSeconds(uint32_t failed) {
    if (failed == 0) return 0;
    // Capped at 3 doublings: failed=2 gives 1 s, failed=10 gives 0.5*8 = 4 s.
    const uint32_t doublings = std::min<uint32_t>(failed - 1, 3);
    return 0.5 * static_cast<double>(1u << doublings);
}

double jittered(double seconds, double unit) {
    unit = std::clamp(unit, 0.0, 1.0);
    return seconds * (0.75 + 0.5 * unit);
}

double jitterUnit() {
    static std::mutex mutex;
    static std::minstd_rand engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace veltrano

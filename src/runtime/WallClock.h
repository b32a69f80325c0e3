#pragma once

// The one clock for measuring how long something took: seconds on a monotonic
// clock from an unspecified start, so only differences mean anything. For phase
// timings, frame rates and benchmarks; never for dates. Any thread; never throws.

#include <chrono>

namespace fmr {

inline double wallSeconds() noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace fmr

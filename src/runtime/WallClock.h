#pragma once

// The one clock for measuring how long something took: seconds on a monotonic
// clock from an unspecified start, so only differences mean anything. For phase
// timings, frame rates and benchmarks; never for dates. Any thread; never throws.
// ScopeTimer adds the length of a scope to a total; one timer belongs to one thread.

#include <chrono>

namespace fmr {

inline double wallSeconds() noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds the wall-clock seconds of its scope to a total (a phase's or a stage's).
class ScopeTimer {
public:
    explicit ScopeTimer(double& total) noexcept : total_(total), start_(wallSeconds()) {}
    ~ScopeTimer() { total_ += wallSeconds() - start_; }
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

private:
    double& total_;
    double start_;
};

}  // namespace fmr

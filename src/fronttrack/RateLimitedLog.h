#pragma once

// Log lines raised by per-cell conditions inside one grid pass. Every cell could
// raise a line in every step, and each line takes the global log mutex, so only
// the first few lines of each kind are written; flush() then writes one line per
// kind that was cut short, with how often it occurred. Safe from the threads of one
// parallel loop (atomic counters); the order of the lines across threads is not
// defined. One object per pass: create it before the loop, flush after it.

#include <atomic>
#include <cstddef>

#include "runtime/Log.h"

namespace fmr {

template <std::size_t Kinds>
class RateLimitedLog {
public:
    static constexpr int kFirstLines = 3;

    explicit RateLimitedLog(const char* const (&texts)[Kinds]) : texts_(texts) {
        for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
    }

    // Counts one occurrence of kind k and writes its text while few have been seen.
    void note(std::size_t k) {
        if (counts_[k].fetch_add(1, std::memory_order_relaxed) < kFirstLines)
            logLine(logDebug, texts_[k]);
    }

    int count(std::size_t k) const { return counts_[k].load(std::memory_order_relaxed); }

    // One summary line per kind with more occurrences than lines written.
    void flush() const {
        for (std::size_t k = 0; k < Kinds; ++k) {
            const int n = count(k);
            if (n > kFirstLines) logLine(logDebug, texts_[k], " (", n, " cells this step)");
        }
    }

private:
    const char* const (&texts_)[Kinds];
    std::atomic<int> counts_[Kinds];
};

}  // namespace fmr

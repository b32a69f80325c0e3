#pragma once
// The render benchmarks' memory-speed reference: one pass of out = x + s y over a
// float RGBA image of the frame's size, on the row team the render runs on, rotating
// over three buffer triples so that no pass starts cache resident. A frame timed
// right after a pass sees the same load on a shared machine, so their ratio
// (`triad_passes`) holds better than either time alone. Set-up allocates the buffers
// on the first pass.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "runtime/WallClock.h"
#include "shared/Median.h"
#include "shared/Triad.h"

namespace benchrender {

class TriadReference {
public:
    TriadReference(std::uint32_t width, std::uint32_t height)
        : n_(std::size_t(width) * height * 4) {}

    // Seconds of one pass.
    double pass() {
        if (buffers_.empty()) {
            for (int i = 0; i < 3 * kSets; ++i) {
                buffers_.emplace_back(new float[n_]);
                std::fill(buffers_.back().get(), buffers_.back().get() + n_, 1.0f);
            }
        }
        const int set = turn_++ % kSets;
        float* o = buffers_[3 * set].get();
        const float* a = buffers_[3 * set + 1].get();
        const float* b = buffers_[3 * set + 2].get();
        const double t0 = fmr::wallSeconds();
        benchshared::triad(o, a, b, n_, 0.5f);
        const double t = fmr::wallSeconds() - t0;
        benchmark::DoNotOptimize(o);
        return t;
    }

private:
    static constexpr int kSets = 3;
    std::size_t n_;
    std::vector<std::unique_ptr<float[]>> buffers_;
    int turn_ = 0;
};

// One `frame()` an iteration of `state`, each timed right after a pass of `triad`;
// sets `ms` and `triad_passes` (medians) and `allocs_per_frame`.
template <class Frame>
void timeFramesAgainstTriad(benchmark::State& state, TriadReference& triad, Frame&& frame) {
    std::vector<double> times, ratios;
    long allocated = 0;
    for (auto _ : state) {
        const double pass = triad.pass();
        startCountingAllocations();
        const double t0 = fmr::wallSeconds();
        frame();
        const double t = fmr::wallSeconds() - t0;
        allocated += stopCountingAllocations();
        times.push_back(t);
        ratios.push_back(t / pass);
    }
    state.counters["ms"] = benchshared::median(times) * 1e3;
    state.counters["triad_passes"] = benchshared::median(ratios);
    state.counters["allocs_per_frame"] = double(allocated) / double(times.size());
}

}  // namespace benchrender

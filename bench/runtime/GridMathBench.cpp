// Grid arithmetic on a full-HD solver grid (1920 x 1080 interior plus the ghost
// ring) at 1 and 8 threads, beside a plain triad over the same buffers on the same
// thread team (the row team: a triad on a pool of its own would leave that pool
// spinning beside the team during the next operation).
// BM_TriadRatio reports triad_ratio: the lowest bytes/s of the element-wise
// operations (axpy, axpbypz) relative to the triad, at 8 threads, measured
// interleaved in one run so that load from elsewhere hits both alike. mean_ratio
// (a reduction, so not part of triad_ratio) is reported beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "runtime/FloatGrid.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"
#include "shared/Median.h"
#include "shared/Triad.h"

namespace {

using benchshared::median;

constexpr std::uint32_t kWidth = 1922;
constexpr std::uint32_t kHeight = 1082;

struct Buffers {
    fmr::FloatGrid x{kWidth, kHeight};
    fmr::FloatGrid y{kWidth, kHeight};
    fmr::FloatGrid out{kWidth, kHeight};
    fmr::FloatGrid tmp{kWidth, kHeight};
    fmr::FloatGrid kernel{2, 1};

    Buffers() {
        for (std::size_t i = 0; i < x.size(); ++i) {
            x.data[i] = float(i % 1000) * 0.001f;
            y.data[i] = float(i % 777) * 0.002f;
            out.data[i] = 0.0f;
        }
        kernel.data[0] = 0.5f;
        kernel.data[1] = 0.25f;
    }
};

Buffers& buffers() {
    static Buffers b;
    return b;
}

// The reference: out = x + s * y, a loop on the row team that the compiler
// vectorises (simd), nothing else.
void triad(fmr::FloatGrid& out, const fmr::FloatGrid& x, const fmr::FloatGrid& y, float s) {
    benchshared::triad(out.data, x.data, y.data, out.size(), s);
}

// Bytes each operation moves per element (reads plus writes).
constexpr double kTriadBytes = 12.0;
constexpr double kAxpyBytes = 12.0;
constexpr double kAxpbypzBytes = 16.0;
constexpr double kMeanBytes = 4.0;
constexpr double kConvolveBytes = 16.0;  // src, tmp twice, dst

void setThreads(benchmark::State& state) { fmr::setLoopThreads(int(state.range(0))); }

void setBytes(benchmark::State& state, double bytesPerElement) {
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(bytesPerElement * double(buffers().x.size())));
}

void BM_Triad(benchmark::State& state) {
    setThreads(state);
    Buffers& b = buffers();
    for (auto _ : state) {
        triad(b.out, b.x, b.y, 0.5f);
        benchmark::ClobberMemory();
    }
    setBytes(state, kTriadBytes);
}

void BM_Axpy(benchmark::State& state) {
    setThreads(state);
    Buffers& b = buffers();
    for (auto _ : state) {
        fmr::axpy(b.out, 0.5f, b.y, b.x);
        benchmark::ClobberMemory();
    }
    setBytes(state, kAxpyBytes);
}

void BM_Axpbypz(benchmark::State& state) {
    setThreads(state);
    Buffers& b = buffers();
    for (auto _ : state) {
        fmr::axpbypz(b.out, 0.5f, b.x, -0.5f, b.y);
        benchmark::ClobberMemory();
    }
    setBytes(state, kAxpbypzBytes);
}

void BM_Mean(benchmark::State& state) {
    setThreads(state);
    Buffers& b = buffers();
    for (auto _ : state) benchmark::DoNotOptimize(fmr::mean(b.x));
    setBytes(state, kMeanBytes);
}

void BM_ConvolveSeparable(benchmark::State& state) {
    setThreads(state);
    Buffers& b = buffers();
    for (auto _ : state) {
        fmr::convolveSeparable(b.kernel, b.x, b.out, b.tmp);
        benchmark::ClobberMemory();
    }
    setBytes(state, kConvolveBytes);
}

template <typename F>
double seconds(F&& f) {
    const double start = fmr::wallSeconds();
    f();
    return fmr::wallSeconds() - start;
}

// Each iteration times every operation right after a triad over the same buffers
// and keeps the pair's bytes/s ratio; the median over the iterations is reported.
// Pairing back-to-back calls keeps load from other processes on the machine from
// favouring one side.
void BM_TriadRatio(benchmark::State& state) {
    setThreads(state);
    Buffers& b = buffers();
    std::vector<double> axpy, axpbypz, mean;
    const std::size_t expected = std::size_t(state.max_iterations);
    axpy.reserve(expected);
    axpbypz.reserve(expected);
    mean.reserve(expected);
    double triadBest = std::numeric_limits<double>::infinity();
    double sink = 0.0;
    auto ratio = [&](double opBytes, double tOp, double tTriad) {
        triadBest = std::min(triadBest, tTriad);
        return (opBytes / tOp) / (kTriadBytes / tTriad);
    };
    auto runTriad = [&] { triad(b.out, b.x, b.y, 0.5f); };
    for (auto _ : state) {
        double tTriad = seconds(runTriad);
        double tOp = seconds([&] { fmr::axpy(b.out, 0.5f, b.y, b.x); });
        axpy.push_back(ratio(kAxpyBytes, tOp, tTriad));
        tTriad = seconds(runTriad);
        tOp = seconds([&] { fmr::axpbypz(b.out, 0.5f, b.x, -0.5f, b.y); });
        axpbypz.push_back(ratio(kAxpbypzBytes, tOp, tTriad));
        tTriad = seconds(runTriad);
        tOp = seconds([&] { sink += fmr::mean(b.x); });
        mean.push_back(ratio(kMeanBytes, tOp, tTriad));
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sink);
    const double axpyRatio = median(axpy);
    const double axpbypzRatio = median(axpbypz);
    state.counters["triad_ratio"] = std::min(axpyRatio, axpbypzRatio);
    state.counters["axpy_ratio"] = axpyRatio;
    state.counters["axpbypz_ratio"] = axpbypzRatio;
    state.counters["mean_ratio"] = median(mean);
    state.counters["triad_best_GBps"] = kTriadBytes / triadBest * double(b.x.size()) * 1e-9;
}

BENCHMARK(BM_Triad)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Axpy)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Axpbypz)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Mean)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_ConvolveSeparable)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TriadRatio)->Arg(8)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

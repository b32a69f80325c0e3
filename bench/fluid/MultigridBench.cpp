// Multigrid pressure solve: time per V(2,2) cycle and the residual reduction per
// cycle at the production grid sizes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <random>

#include "fluid/Multigrid.h"
#include "fluid/RedBlackSOR.h"
#include "runtime/FloatGrid.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"

namespace {

using fmr::FloatGrid;
using fmr::Multigrid;

constexpr std::uint32_t kSizes[][2] = {{256, 256}, {640, 360}, {1280, 720}, {1920, 1080}};

void fillRandomInterior(FloatGrid& g, std::uint32_t seed) {
    std::mt19937 rng(seed);
    g.fill(0.0f);
    for (std::uint32_t y = 1; y + 1 < g.ny; ++y)
        for (std::uint32_t x = 1; x + 1 < g.nx; ++x)
            g(x, y) = static_cast<float>(2.0 * (rng() / 4294967296.0) - 1.0);
}

// Worst ratio of max |residual| between consecutive cycles (the first against
// max |b|), counting only cycles that start well above the float round-off floor.
double worstReduction(std::uint32_t nx, std::uint32_t ny) {
    Multigrid mg;
    mg.resize(nx, ny);
    FloatGrid b(nx + 2, ny + 2), x(nx + 2, ny + 2);
    fillRandomInterior(b, 1234u + nx * 7u + ny);
    double prev = fmr::absMax(b);
    double worst = 0.0;
    for (int n = 1; n <= 4; ++n) {
        x.fill(0.0f);
        std::int32_t it = 0;
        const double res = mg.solve(x, b, &it, n, 0.0f, nullptr);
        if (prev <= 512.0 * FLT_EPSILON * fmr::absMax(x)) break;
        worst = std::max(worst, res / prev);
        prev = res;
    }
    return worst;
}

// One V-cycle (a one-cycle solve from a fresh guess) on a random right-hand side.
void BM_MultigridCycle(benchmark::State& state) {
    const auto nx = static_cast<std::uint32_t>(state.range(0));
    const auto ny = static_cast<std::uint32_t>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const int saved = fmr::loopThreads();
    fmr::setLoopThreads(threads);
    Multigrid mg;
    mg.resize(nx, ny);
    FloatGrid b(nx + 2, ny + 2), x(nx + 2, ny + 2);
    fillRandomInterior(b, 99u);
    std::int32_t it = 0;
    for (auto _ : state) {
        it = 0;
        mg.solve(x, b, &it, 1, 0.0f, nullptr);
        benchmark::DoNotOptimize(x.data);
    }
    fmr::setLoopThreads(saved);
    // Seconds per cell of one cycle (shown with an SI prefix, e.g. 12n = 12 ns).
    state.counters["s_per_cell"] =
        benchmark::Counter(double(nx) * ny, benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

void MultigridSizes(benchmark::internal::Benchmark* b) {
    for (auto& s : kSizes)
        for (int threads : {1, 8}) b->Args({s[0], s[1], threads});
}
BENCHMARK(BM_MultigridCycle)->Apply(MultigridSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The convergence figure: mg_factor is the worst residual reduction per V-cycle
// over the production sizes (goal: 0.1 or better).
void BM_MultigridConvergence(benchmark::State& state) {
    double worst = 0.0;
    for (auto _ : state) {
        worst = 0.0;
        for (auto& s : kSizes) worst = std::max(worst, worstReduction(s[0], s[1]));
    }
    state.counters["mg_factor"] = worst;
}
BENCHMARK(BM_MultigridConvergence)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One open-domain SOR solve of 8 sweeps (two batches of 4 and their residuals),
// as the fire's pressure solves mostly are, on a random right-hand side.
void BM_SORSolve(benchmark::State& state) {
    const auto nx = static_cast<std::uint32_t>(state.range(0));
    const auto ny = static_cast<std::uint32_t>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const int saved = fmr::loopThreads();
    fmr::setLoopThreads(threads);
    FloatGrid b(nx + 2, ny + 2), p(nx + 2, ny + 2), r(nx + 2, ny + 2);
    fillRandomInterior(b, 98u);
    std::int32_t it = 0;
    for (auto _ : state) {
        fmr::solvePoissonSOR(8, &it, 0.0f, p, b, r, nullptr, 2.0f);
        benchmark::DoNotOptimize(p.data);
    }
    fmr::setLoopThreads(saved);
    state.counters["sweeps"] = it;
    // Seconds per cell of one sweep, the residual passes included.
    state.counters["s_per_cell_sweep"] =
        benchmark::Counter(double(nx) * ny * it, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_SORSolve)->Apply(MultigridSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

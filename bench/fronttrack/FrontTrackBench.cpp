// The front-tracking solver driven directly, sub-step by sub-step: a seeded circle
// that burns outwards (a seed held burnt by the front source, an expanding front,
// expansion at the seed, hot burnt gas rising), at four grid sizes, with the first-
// and the third-order front-speed law; the QUICK fire sub-step of the same size is
// measured in the same run as the reference.
//
// Counters (nanoseconds per interior cell and sub-step unless stated):
//   substep_ns      whole sub-step (scalar step + velocity step)
//   advection_ns    semi-Lagrangian advection: cell fields and face velocities
//   projection_ns   divergence, multigrid solve and gradient
//   reinit_ns       level-set reinitialisation (normals, distance transform)
//   fmm_ns          fast-marching extension of D and D' (third order only)
//   fmm_nlogn_ns    fast-marching seconds / (N log2 N), N the cells extended:
//                   flat across sizes means growth no faster than N log N
//   triad_ns        one pass of out = x + s y over a grid of the same size, same
//                   run, buffers evicted from the private caches
//   triad_passes    substep_ns / triad_ns
//   quick_ratio     sub-step time / QUICK fire sub-step time at the same size
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fluid/QUICKKernels2D.h"
#include "fronttrack/CUSLKernels2D.h"
#include "runtime/WallClock.h"
#include "shared/Triad.h"
#include "support/FireScene.h"

namespace {

using fmr::FloatGrid;

constexpr std::uint32_t kSizes[] = {128, 256, 512, 1024};
constexpr int kIterations[] = {30, 12, 6, 3};
constexpr int kWarmUp[] = {20, 10, 6, 3};

// ---- Reference: out = x + s y over n floats, buffers not in the private caches ----

double triadPass(FloatGrid& out, const FloatGrid& x, const FloatGrid& y) {
    float* o = out.data;
    const float* a = x.data;
    const float* b = y.data;
    const double t0 = fmr::wallSeconds();
    benchshared::triad(o, a, b, out.size(), 0.5f);
    const double t = fmr::wallSeconds() - t0;
    benchmark::DoNotOptimize(out.data);
    return t;
}

// Median pass, rotating over enough buffer triples (at least 96 MiB) that each pass
// starts with its buffers evicted.
double triadSeconds(std::size_t n) {
    const std::size_t sets =
        std::max<std::size_t>(4, (std::size_t(96) << 20) / (3 * n * sizeof(float)) + 1);
    std::vector<FloatGrid> grids;
    grids.reserve(3 * sets);
    for (std::size_t i = 0; i < 3 * sets; ++i) {
        grids.emplace_back(std::uint32_t(n), 1u);
        grids.back().fill(1.0f);
    }
    std::vector<double> times;
    for (std::size_t k = 0; k < std::max<std::size_t>(3 * sets, 30); ++k) {
        const std::size_t s = k % sets;
        times.push_back(triadPass(grids[3 * s], grids[3 * s + 1], grids[3 * s + 2]));
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// ---- QUICK fire reference ------------------------------------------------------------

std::map<std::uint32_t, double>& quickSubStepSeconds() {
    static std::map<std::uint32_t, double> seconds;
    return seconds;
}

void BM_QuickFireSubStep(benchmark::State& state) {
    const int index = int(state.range(0));
    const std::uint32_t n = kSizes[index];
    auto solver = std::make_unique<fmr::QUICKKernels2D>();
    FloatGrid fuel(n + 2, n + 2);
    fmrtest::forEachCellInDisc(n, n, 0.5f * float(n), 0.85f * float(n), 0.08f * float(n),
                               [&](std::uint32_t x, std::uint32_t y) { fuel(x, y) = 1.0f; });
    solver->reset();
    solver->resize(n, n);
    fmrtest::fireParameters(solver->parameters);
    double dt = 0.5;
    auto subStep = [&] {
        solver->setSources({.fuel = &fuel});
        solver->beginStep(dt, 1.0 / 25.0);
        solver->stepScalars(dt, false);
        dt = std::min(0.5, 0.9 * solver->stepVelocity(dt, nullptr));
    };
    for (int i = 0; i < kWarmUp[index]; ++i) subStep();
    double total = 0.0;
    int steps = 0;
    for (auto _ : state) {
        const double t0 = fmr::wallSeconds();
        subStep();
        total += fmr::wallSeconds() - t0;
        ++steps;
    }
    quickSubStepSeconds()[n] = total / steps;
    state.counters["substep_ns"] = total / steps / (double(n) * n) * 1e9;
    state.SetLabel("QUICK fire " + std::to_string(n) + "^2");
}

// ---- Front tracking ------------------------------------------------------------------

void frontParameters(fmr::SimulationParameters& p, bool thirdOrder) {
    p.cflNumber = 1.0;
    p.ambientTemperature = 0.0;
    p.cooling = 0.5;
    p.densityDissipation = 0.05;
    p.buoyancy = 0.05;
    p.gravity = 0.0;
    p.sootCreation = 1.0;
    p.Dcj = -0.5f;                 // the burnt inside grows
    p.frontCoefficients[0] = 1.0;  // burnt gas temperature
    p.frontCoefficients[1] = 1.0;
    p.frontCoefficients[2] = 0.02;  // expansion at the seed
    p.frontCoefficients[3] = 0.25;  // outside weight r = 1.25
    p.dsdOrder = thirdOrder ? 1 : 0;
    const float law[6] = {0.1f, 0.2f, 0.5f, 0.0f, 0.0f, 1.0f};
    std::copy(law, law + 6, p.dsdCoefficients);
}

void BM_FrontSubStep(benchmark::State& state) {
    const int index = int(state.range(0));
    const bool thirdOrder = state.range(1) != 0;
    const std::uint32_t n = kSizes[index];
    auto solver = std::make_unique<fmr::CUSLKernels2D>();
    frontParameters(solver->parameters, thirdOrder);
    solver->reset();
    solver->resize(n, n);
    // The seed: a circle of radius n/10 below the centre, held burnt.
    FloatGrid seed(n + 2, n + 2);
    const float cx = 0.5f * float(n), cy = 0.6f * float(n), r = 0.1f * float(n);
    for (std::uint32_t y = 0; y < n + 2; ++y)
        for (std::uint32_t x = 0; x < n + 2; ++x)
            seed(x, y) = std::hypot(float(x) - cx, float(y) - cy) - r;
    double dt = 0.5;
    auto subStep = [&] {
        solver->setSources({.front = &seed});
        solver->beginStep(dt, 1.0 / 25.0);
        solver->stepScalars(dt, false);
        dt = std::min(0.5, 0.9 * solver->stepVelocity(dt, nullptr));
    };
    for (int i = 0; i < kWarmUp[index]; ++i) subStep();

    double total = 0.0, advection = 0.0, projection = 0.0, reinit = 0.0, fmm = 0.0;
    double extended = 0.0;
    int steps = 0;
    for (auto _ : state) {
        const double t0 = fmr::wallSeconds();
        subStep();
        total += fmr::wallSeconds() - t0;
        const fmr::CUSLKernels2D::StageSeconds& s = solver->stageSeconds;
        advection += solver->advectionSeconds + s.scalarAdvection;
        projection += solver->solverSeconds;
        reinit += s.reinitialisation;
        fmm += s.fastMarching;
        extended += double(s.cellsExtended);
        ++steps;
    }
    const double cells = double(n) * n * steps;
    const double triad = triadSeconds(std::size_t(n + 2) * (n + 2));
    state.counters["substep_ns"] = total / cells * 1e9;
    state.counters["advection_ns"] = advection / cells * 1e9;
    state.counters["projection_ns"] = projection / cells * 1e9;
    state.counters["reinit_ns"] = reinit / cells * 1e9;
    state.counters["fmm_ns"] = fmm / cells * 1e9;
    if (extended > 0.0) {
        const double perMarch = extended / (2.0 * steps);  // two marches a sub-step
        state.counters["fmm_nlogn_ns"] =
            fmm / (2.0 * steps) / (perMarch * std::log2(perMarch)) * 1e9;
    }
    state.counters["triad_ns"] = triad / (double(n) * n) * 1e9;
    state.counters["triad_passes"] = total / steps / triad;
    const auto quick = quickSubStepSeconds().find(n);
    if (quick != quickSubStepSeconds().end())
        state.counters["quick_ratio"] = total / steps / quick->second;
    state.counters["substep_dt"] = dt;
    state.SetLabel(std::string(thirdOrder ? "third order " : "first order ") + std::to_string(n) +
                   "^2");
}

// Each size: the QUICK reference first, then both laws.
const bool registered = [] {
    for (int index = 0; index < 4; ++index) {
        const std::string size = std::to_string(kSizes[index]);
        benchmark::RegisterBenchmark(("BM_QuickFireSubStep/" + size).c_str(), BM_QuickFireSubStep)
            ->Arg(index)
            ->Iterations(kIterations[index])
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        for (int order : {0, 1}) {
            const std::string name =
                "BM_FrontSubStep/" + std::string(order ? "third/" : "first/") + size;
            benchmark::RegisterBenchmark(name.c_str(), BM_FrontSubStep)
                ->Args({index, order})
                ->Iterations(kIterations[index])
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

// The QUICK solver driven directly, sub-step by sub-step (no host, no frame cache):
// a fire in an open domain (SOR) and a smoke plume in a closed domain (multigrid),
// at four grid sizes, on 1 and 8 threads, after warm-up sub-steps.
//
// Counters per scenario and size (all per cell and sub-step, nanoseconds):
//   scalar_ns, advection_ns, vorticity_ns, pressure_ns, substep_ns
//                 (where the velocity step's fused pass runs, advection_ns holds the
//                 vorticity confinement too, and vorticity_ns only the clearing of
//                 the force's ghost ring)
//   solve_iters   SOR sweeps or multigrid V-cycles per pressure solve
//   triad_ns      one pass of out = x + s y over a grid of the same size, same run,
//                 with its buffers not in the cores' private caches (see triadSeconds)
//   triad_passes  substep_ns / triad_ns
//   triad_hot_ns, triad_passes_hot  the same against a cache-hot triad pass
//   speedup       (1280x720, 8 threads) 1-thread sub-step time / 8-thread time
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SolverScene.h"
#include "runtime/Parallel.h"
#include "shared/Triad.h"

namespace {

using fluidbench::ClosedPlume;
using fluidbench::Fire;
using fluidbench::Run;
using fluidbench::Scenario;
using fluidbench::Size;
using fmr::FloatGrid;

constexpr Size kSizes[] = {{256, 256}, {640, 360}, {1280, 720}, {1920, 1080}};
constexpr int kIterations[] = {40, 20, 10, 6};
constexpr int kWarmUp = 20;

// The reference pass: out = x + s * y over n floats, one loop on the row team,
// vectorised. The solver's working set (some thirty grids) never fits the private
// caches, so the reference pass must not either: the timed passes rotate over
// enough buffer triples (at least 96 MiB) that each one starts with its buffers
// evicted from the cores' L2, and the median pass is reported. The hot figure
// repeats one triple and takes the fastest pass (cache speed where it fits).
struct TriadTimes {
    double cold;
    double hot;
};

double triadPass(FloatGrid& out, const FloatGrid& x, const FloatGrid& y) {
    float* o = out.data;
    const float* a = x.data;
    const float* b = y.data;
    double t0 = fmr::wallSeconds();
    benchshared::triad(o, a, b, out.size(), 0.5f);
    double t = fmr::wallSeconds() - t0;
    benchmark::DoNotOptimize(out.data);
    return t;
}

TriadTimes triadSeconds(std::size_t n) {
    const std::size_t bytesPerSet = 3 * n * sizeof(float);
    const std::size_t sets = std::max<std::size_t>(4, (std::size_t(96) << 20) / bytesPerSet + 1);
    std::vector<FloatGrid> grids;
    grids.reserve(3 * sets);
    for (std::size_t i = 0; i < 3 * sets; ++i) {
        grids.emplace_back(std::uint32_t(n), 1u);
        grids.back().fill(1.0f);
    }
    std::vector<double> cold;
    const std::size_t passes = std::max<std::size_t>(3 * sets, 30);
    for (std::size_t k = 0; k < passes; ++k) {
        std::size_t s = k % sets;
        cold.push_back(triadPass(grids[3 * s], grids[3 * s + 1], grids[3 * s + 2]));
    }
    std::nth_element(cold.begin(), cold.begin() + cold.size() / 2, cold.end());
    double hot = std::numeric_limits<double>::infinity();
    for (int rep = 0; rep < 20; ++rep) hot = std::min(hot, triadPass(grids[0], grids[1], grids[2]));
    return {cold[cold.size() / 2], hot};
}

// Mean sub-step seconds of the 1-thread runs, for the 8-thread speedup.
std::map<std::pair<int, int>, double>& singleThreadTimes() {
    static std::map<std::pair<int, int>, double> times;
    return times;
}

void BM_SolverSubStep(benchmark::State& state) {
    const Scenario scenario = Scenario(state.range(0));
    const int sizeIndex = int(state.range(1));
    const int threads = int(state.range(2));
    const Size size = kSizes[sizeIndex];
    fmr::setLoopThreads(threads);

    Run run(size, scenario);
    run.sources();
    for (int i = 0; i < kWarmUp; ++i) run.subStep();

    double scalar = 0, advection = 0, vorticity = 0, pressure = 0, total = 0;
    double solveIterations = 0;
    int steps = 0;
    for (auto _ : state) {
        run.sources();  // zeroes the solver's timers
        double t0 = fmr::wallSeconds();
        scalar += run.subStep();
        total += fmr::wallSeconds() - t0;
        advection += run.solver->advectionSeconds;
        vorticity += run.solver->vorticitySeconds;
        pressure += run.solver->solverSeconds;
        solveIterations += run.solver->iterations();
        ++steps;
    }
    const std::size_t padded = std::size_t(size.nx + 2) * (size.ny + 2);
    const double cells = double(size.nx) * double(size.ny) * steps;
    const TriadTimes triadTimes = triadSeconds(padded);
    const double triad = triadTimes.cold;
    const double perStep = total / steps;

    state.counters["scalar_ns"] = scalar / cells * 1e9;
    state.counters["advection_ns"] = advection / cells * 1e9;
    state.counters["vorticity_ns"] = vorticity / cells * 1e9;
    state.counters["pressure_ns"] = pressure / cells * 1e9;
    state.counters["substep_ns"] = total / cells * 1e9;
    state.counters["solve_iters"] = solveIterations / steps;
    state.counters["triad_ns"] = triad / (double(size.nx) * size.ny) * 1e9;
    state.counters["triad_passes"] = perStep / triad;
    state.counters["triad_hot_ns"] = triadTimes.hot / (double(size.nx) * size.ny) * 1e9;
    state.counters["triad_passes_hot"] = perStep / triadTimes.hot;
    state.counters["substep_dt"] = run.dt;

    auto key = std::make_pair(int(scenario), sizeIndex);
    if (threads == 1) singleThreadTimes()[key] = perStep;
    if (threads == 8 && sizeIndex == 2) {
        auto it = singleThreadTimes().find(key);
        if (it != singleThreadTimes().end()) state.counters["speedup"] = it->second / perStep;
    }
    state.SetLabel(std::string(scenario == Fire ? "fire/open " : "plume/closed ") +
                   std::to_string(size.nx) + "x" + std::to_string(size.ny) + " t" +
                   std::to_string(threads));
}

// Registered in this order so each 8-thread run follows its 1-thread run.
const bool registered = [] {
    for (int scenario : {int(Fire), int(ClosedPlume)})
        for (int size = 0; size < 4; ++size)
            for (int threads : {1, 8}) {
                std::string name = std::string("BM_SolverSubStep/") +
                                   (scenario == Fire ? "fire_open/" : "plume_closed/") +
                                   std::to_string(kSizes[size].nx) + "x" +
                                   std::to_string(kSizes[size].ny) +
                                   "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), BM_SolverSubStep)
                    ->Args({scenario, size, threads})
                    ->Iterations(kIterations[size])
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
    return true;
}();

}  // namespace

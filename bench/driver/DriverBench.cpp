// Whole frames through the simulation driver (planning, logging, timing, frame store
// and the frame cache's I/O worker writing field files to a tmpfs directory) against
// the same frames on the solver alone, in one run.
//
// Both sides start from the same state and plan the same sub-steps (the solver is
// bit-reproducible), so they do the same solver work; the driver's side is timed
// until its cache has written every frame. Blocks of frames alternate between the
// two sides, so that machine noise falls on both. Timing starts once the cache has
// filled each of its RAM slots once (steady state: no slot allocates any more).
//
// Counters per size:
//   driver_ms, solver_ms   wall-clock milliseconds per frame
//   drain_ms               part of driver_ms spent waiting for the last writes of a block
//   overhead               driver_ms / solver_ms - 1 (goal: at most 0.05)
//   overhead_median        the median over the block pairs of the same ratio, minus 1:
//                          steadier on a shared machine, as each pair runs back to back
//   substeps               sub-steps per frame (equal on both sides)
//   cache_slots            RAM slots of the frame cache under the default budget
//   same_fields            1 when both sides end with bit-identical fields
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fluid/QUICKKernels2D.h"
#include "runtime/WallClock.h"
#include "sim/Simulation2D.h"
#include "sim/SubStepPlanner.h"
#include "support/FireScene.h"

namespace {

using fmr::FloatGrid;

struct Size {
    std::uint32_t nx, ny;
};
constexpr Size kSizes[] = {{640, 360}, {1280, 720}};
constexpr int kBlockFrames[] = {4, 3};
constexpr int kBlocks[] = {6, 6};
constexpr int kWarmUpFrames = 6;
constexpr int kMaxWarmUpFrames = 100;
constexpr double kFrameDuration = 1.0 / 25.0;
constexpr std::uint64_t kDefaultRamBudget = 250ull << 20;  // "RAM Cache Size (in MB)" default

using fmrtest::fireParameters;

// A fuel disc near the bottom (y runs down the image rows).
void fuelDisc(FloatGrid& fuel, Size s) {
    fuel.resize(s.nx + 2, s.ny + 2);
    fuel.fill(0.0f);
    const float cx = 0.5f * float(s.nx), cy = 0.85f * float(s.ny);
    const float r = 0.08f * float(std::min(s.nx, s.ny));
    fmrtest::forEachCellInDisc(s.nx, s.ny, cx, cy, r,
                               [&](std::uint32_t x, std::uint32_t y) { fuel(x, y) = 1.0f; });
}

// A cache directory on tmpfs, removed with its frames by the simulation.
std::string tmpfsDirectory() {
    const char* root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(root) + "/fmr_bench_driver_XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// The solver alone, doing what the driver asks of it per frame and nothing else:
// the same plan (without the driver's log lines), no timing, no store.
struct SolverAlone {
    fmr::QUICKKernels2D solver;
    fmr::SimulationParameters parameters;
    FloatGrid fuel;
    double maxDt = 1.0;
    int subSteps = 1;
    long steps = 0;

    explicit SolverAlone(Size s) {
        fireParameters(parameters);
        solver.parameters = parameters;
        solver.reset();
        solver.resize(s.nx, s.ny);
        fuelDisc(fuel, s);
    }

    void frame() {
        const double D = kFrameDuration;
        solver.setSources({.fuel = &fuel});
        double rem = D;
        int left = std::max(1, subSteps);
        double dt = rem / left;
        while (left > 0) {
            plan(D, rem, left, dt);
            solver.parameters = parameters;
            solver.beginStep(dt, D);
            solver.stepScalars(dt, false);
            maxDt = solver.stepVelocity(dt, nullptr);
            rem -= dt;
            --left;
            ++steps;
        }
        solver.endStep(false);
        parameters = solver.parameters;
    }

    // The driver's QUICK plan, silent.
    void plan(double D, double rem, int& left, double& dt) {
        if (maxDt < dt) {
            left = fmr::SubStepPlanner::ceilCount(rem / maxDt);
            dt = rem / left;
            subSteps = fmr::SubStepPlanner::roundCount(D / dt);
        }
        const int n = std::max(1, subSteps - 1);
        if (D / n > maxDt) return;
        const int m = std::max(1, left - 1);
        if (rem / m > maxDt || m >= left) return;
        subSteps = n;
        left = m;
        dt = rem / m;
    }
};

struct Driver {
    std::string directory;
    std::unique_ptr<fmr::Simulation2D> sim;
    long steps = 0;

    explicit Driver(Size s)
        : directory(tmpfsDirectory()), sim(std::make_unique<fmr::Simulation2D>()) {
        sim->frameCache.openCacheDirectory(directory.c_str(), true);
        sim->frameCache.memoryLimit = kDefaultRamBudget;
        sim->resize(s.nx, s.ny, true);
        fireParameters(sim->parameters);
        fuelDisc(sim->fuelSource, s);
        sim->fuelEnabled = true;
        sim->frameDurationNumerator = 1.0;
        sim->frameDurationDenominator = 25.0;
    }

    void frame() {
        sim->update(nullptr);
        steps += sim->stepsDone;
    }

    // Until every stored frame is in its file.
    void drain() {
        while (sim->frameCache.windowState().unsavedFrames > 0) ::usleep(100);
    }
};

bool sameFields(fmr::FluidKernels2D& a, fmr::FluidKernels2D& b) {
    const std::pair<FloatGrid*, FloatGrid*> pairs[] = {{a.velocityU(), b.velocityU()},
                                                       {a.velocityV(), b.velocityV()},
                                                       {a.density(), b.density()},
                                                       {a.temperature(), b.temperature()},
                                                       {a.fuel(), b.fuel()}};
    for (auto [x, y] : pairs)
        if (x->size() != y->size() || std::memcmp(x->data, y->data, x->size() * sizeof(float)) != 0)
            return false;
    return true;
}

void BM_DriverFrames(benchmark::State& state) {
    const int index = int(state.range(0));
    const Size size = kSizes[index];
    const int block = kBlockFrames[index];

    Driver driver(size);
    SolverAlone alone(size);
    // Past the cache's start-up: every RAM slot the budget allows has been filled
    // once (a slot's first frame allocates its grids).
    for (int i = 0; i < kMaxWarmUpFrames; ++i) {
        if (i >= kWarmUpFrames &&
            driver.sim->frameCounter > driver.sim->frameCache.windowState().slotCount + 1)
            break;
        driver.frame();
        alone.frame();
    }
    driver.drain();
    driver.steps = 0;
    alone.steps = 0;

    double driverSeconds = 0.0, solverSeconds = 0.0, drainSeconds = 0.0;
    std::vector<double> ratios;
    int frames = 0;
    int iteration = 0;
    for (auto _ : state) {
        double driverBlock = 0.0, aloneBlock = 0.0;
        auto runDriver = [&] {
            const double t0 = fmr::wallSeconds();
            for (int i = 0; i < block; ++i) driver.frame();
            const double t1 = fmr::wallSeconds();
            driver.drain();
            driverBlock = fmr::wallSeconds() - t0;
            drainSeconds += fmr::wallSeconds() - t1;
        };
        auto runAlone = [&] {
            const double t0 = fmr::wallSeconds();
            for (int i = 0; i < block; ++i) alone.frame();
            aloneBlock = fmr::wallSeconds() - t0;
        };
        if (iteration++ % 2 == 0) {
            runDriver();
            runAlone();
        } else {
            runAlone();
            runDriver();
        }
        frames += block;
        driverSeconds += driverBlock;
        solverSeconds += aloneBlock;
        ratios.push_back(driverBlock / aloneBlock);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t mid = ratios.size() / 2;
    const double medianRatio =
        ratios.size() % 2 ? ratios[mid] : 0.5 * (ratios[mid - 1] + ratios[mid]);

    state.counters["driver_ms"] = driverSeconds / frames * 1e3;
    state.counters["solver_ms"] = solverSeconds / frames * 1e3;
    state.counters["drain_ms"] = drainSeconds / frames * 1e3;
    state.counters["overhead"] = driverSeconds / solverSeconds - 1.0;
    state.counters["overhead_median"] = medianRatio - 1.0;
    state.counters["substeps"] = double(driver.steps) / frames;
    state.counters["cache_slots"] = driver.sim->frameCache.windowState().slotCount;
    state.counters["substeps_alone"] = double(alone.steps) / frames;
    state.counters["same_fields"] = sameFields(*driver.sim->kernels, alone.solver) ? 1.0 : 0.0;
    state.SetLabel("fire " + std::to_string(size.nx) + "x" + std::to_string(size.ny) + ", " +
                   std::to_string(block) + " frames per block");
}

const bool registered = [] {
    for (int i = 0; i < 2; ++i) {
        const std::string name = "BM_DriverFrames/fire/" + std::to_string(kSizes[i].nx) + "x" +
                                 std::to_string(kSizes[i].ny);
        benchmark::RegisterBenchmark(name.c_str(), BM_DriverFrames)
            ->Arg(i)
            ->Iterations(kBlocks[i])
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

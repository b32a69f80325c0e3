// The QUICK solver's GPU set-up and its fallbacks on the stand-in device: without a
// kernel module, without device memory, or when a launch fails.

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <memory>
#include <string>

#include "GPUTestSupport.h"
#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "runtime/Exception.h"
#include "support/SameBits.h"

using namespace gputest;
using fmr::CUDAContextGuard;
using fmr::CUDADevice;
using fmr::FloatGrid;
using fmr::QUICKKernels2D;
using fmrtest::sameBits;

namespace {

const char* const kFallback = "Failed to initialize CUDA kernels - falling back to CPU simulation";

struct Sources {
    FloatGrid fuel, temperature, temperatureMask;
    explicit Sources(std::uint32_t n) {
        for (FloatGrid* g : {&fuel, &temperature, &temperatureMask}) g->resize(n + 2, n + 2);
        for (std::uint32_t y = n / 2; y < n - 2; ++y)
            for (std::uint32_t x = n / 3; x < 2 * n / 3; ++x) {
                fuel(x, y) = 1.0f;
                temperature(x, y) = 400.0f;
                temperatureMask(x, y) = 1.0f;
            }
    }
};

// A small fire run of a few sub-steps, each inside a guard as the simulation
// driver wraps its solver calls.
std::unique_ptr<QUICKKernels2D> runFire(Sources& sources, std::uint32_t n) {
    auto solver = std::make_unique<QUICKKernels2D>();
    {
        CUDAContextGuard guard;
        solver->resize(n, n);
    }
    solver->parameters.burnRate = 0.5;
    solver->parameters.vorticity = 0.5;
    solver->setSources({.temperature = &sources.temperature,
                        .temperatureMask = &sources.temperatureMask,
                        .fuel = &sources.fuel});
    double dt = 0.25;
    for (int i = 0; i < 4; ++i) {
        CUDAContextGuard guard;
        solver->beginStep(dt, 1.0 / 25.0);
        solver->stepScalars(dt, true);
        dt = std::min(0.25, 0.9 * solver->stepVelocity(dt, nullptr));
        solver->endStep(true);
    }
    return solver;
}

bool anyNonZero(const FloatGrid& g) {
    for (std::size_t i = 0; i < g.size(); ++i)
        if (g[i] != 0.0f) return true;
    return false;
}

// Runs the fire with GPU use wanted, under the injected fault, and checks that it
// fell back once and computed what the CPU computes.
ChildRun fallBackUnder(std::vector<std::pair<std::string, std::string>> fault,
                       void (*modules)() = useKernelModules) {
    return runChild(withStandin(std::move(fault)), [modules](Checks& checks) {
        omp_set_num_threads(2);
        modules();
        constexpr std::uint32_t n = 24;
        Sources sources(n);
        CUDADevice* device = CUDADevice::instance();
        CHILD_CHECK(checks, device->available);
        device->enabled = true;

        auto tried = runFire(sources, n);
        CHILD_CHECK(checks, !device->enabled);
        CHILD_CHECK(checks, !tried->gpuFieldsReady());
        CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
        CHILD_CHECK(checks, standinDepth() == 0);

        // The same run with GPU use off from the start gives the same bits.
        auto cpu = runFire(sources, n);
        CHILD_CHECK(checks, anyNonZero(*cpu->velocityV()) && anyNonZero(*cpu->temperature()));
        CHILD_CHECK(checks, sameBits(*tried->velocityU(), *cpu->velocityU()));
        CHILD_CHECK(checks, sameBits(*tried->velocityV(), *cpu->velocityV()));
        CHILD_CHECK(checks, sameBits(*tried->temperature(), *cpu->temperature()));
        CHILD_CHECK(checks, sameBits(*tried->fuel(), *cpu->fuel()));
        CHILD_CHECK(checks, sameBits(*tried->density(), *cpu->density()));

        tried.reset();
        cpu.reset();
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
}

}  // namespace

TEST(QUICKGPUFallback, WithoutAKernelModuleTheSolverFallsBackOnce) {
    const ChildRun run = fallBackUnder({{"FMR_CUDA_STANDIN_FAIL", "cuModuleLoadData"}});
    expectClean(run);
    EXPECT_EQ(run.count(kFallback), 1);
    EXPECT_TRUE(run.has("Failed to load cubin module"));
    EXPECT_LT(run.indexOf("Using CUDA device FUMORA stand-in device of compute capability 1.0"),
              run.indexOf(kFallback));
}

// Without the field kernels every field operation would do nothing and the pressure
// solve would "converge" on stale data: the set-up fails as a whole.
TEST(QUICKGPUFallback, WithoutTheFieldModuleAloneTheSolverFallsBackOnce) {
    const ChildRun run = fallBackUnder({}, [] {
        useKernelModules();
        static const std::string damaged = std::string(fmr::fieldKernelsModule()).substr(0, 500);
        fmr::setKernelModulesForTesting(damaged.c_str(), fmr::fluidKernelsModule());
    });
    expectClean(run);
    EXPECT_EQ(run.count(kFallback), 1);
    EXPECT_EQ(run.count("Failed to load cubin module"), 1);
}

TEST(QUICKGPUFallback, WithoutDeviceMemoryTheSolverFallsBackOnce) {
    const ChildRun run = fallBackUnder({{"FMR_CUDA_STANDIN_MEMORY", "100000"}});
    expectClean(run);
    EXPECT_EQ(run.count(kFallback), 1);
    EXPECT_TRUE(run.has("Failed to allocate GPU grid"));
}

TEST(QUICKGPUFallback, AFailedLaunchEndsTheStepWithAnError) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        useKernelModules();
        constexpr std::uint32_t n = 24;
        Sources sources(n);
        CUDADevice::instance()->enabled = true;
        auto solver = std::make_unique<QUICKKernels2D>();
        CUDAContextGuard guard;
        solver->resize(n, n);
        CHILD_CHECK(checks, solver->gpuFieldsReady());
        solver->setSources({.temperature = &sources.temperature,
                            .temperatureMask = &sources.temperatureMask,
                            .fuel = &sources.fuel});
        standinFailNth("cuLaunchGrid", 3, 719);
        bool threw = false;
        try {
            solver->stepScalars(0.1, false);
        } catch (const fmr::Exception&) {
            threw = true;
        }
        CHILD_CHECK(checks, threw);
        solver.reset();
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(run);
    EXPECT_TRUE(run.has("cuLaunchGrid returned 719"));
}

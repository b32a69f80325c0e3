// The QUICK solver's GPU path on the stand-in device against its CPU path: a short
// fire run with the differences by design switched off (QUICKFireSupport.h),
// compared on the interior cells within a tolerance.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "GPUTestSupport.h"
#include "QUICKFireSupport.h"
#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "runtime/Parallel.h"

using namespace gputest;
using fmr::CUDAContextGuard;
using fmr::CUDADevice;
using fmr::FloatGrid;
using fmr::QUICKKernels2D;

namespace {

// Builds and steps the solver inside one context guard for the whole run, but ends a frame after
// every step, unlike runFrame's single endStep after its sub-steps; the first step uses dt 0.05.
std::unique_ptr<QUICKKernels2D> run(Fire& fire, std::uint32_t nx, std::uint32_t ny, int steps) {
    auto solver = std::make_unique<QUICKKernels2D>();
    CUDAContextGuard guard;
    solver->resize(nx, ny);
    comparableParameters(solver->parameters);
    solver->setSources(fire.sources());
    double dt = 0.05;
    for (int i = 0; i < steps; ++i) {
        solver->beginStep(dt, 1.0 / 25.0);
        solver->stepScalars(dt, true);
        // The next dt is nine tenths of the step limit stepVelocity returns, capped at 0.05: a
        // limit of 0.04 gives 0.036, a limit of 0.1 gives 0.05.
        dt = std::min(0.05, 0.9 * solver->stepVelocity(dt, nullptr));
        solver->endStep(true);
    }
    return solver;
}

}  // namespace

// Eight steps of the same fire, first with GPU use on and then off, compared field by field within
// the device tolerance.
TEST(QUICKGPU, ShortFireRunFollowsTheCPU) {
    const ChildRun child = runChild(withStandin(), [](Checks& checks) {
        fmr::setLoopThreads(2);
        useKernelModules();
        constexpr std::uint32_t nx = 40, ny = 32;
        Fire fire(nx, ny);
        CUDADevice::instance()->enabled = true;
        auto gpu = run(fire, nx, ny, 8);
        // The device run must end with its device fields still in place and GPU use still switched
        // on.
        CHILD_CHECK(checks, gpu->gpuFieldsReady());
        CHILD_CHECK(checks, CUDADevice::instance()->enabled);
        // With GPU use off, the second solver's resize sets up no device fields, which the next
        // check confirms.
        CUDADevice::instance()->enabled = false;
        auto cpu = run(fire, nx, ny, 8);
        CHILD_CHECK(checks, !cpu->gpuFieldsReady());

        const double tolerance = kDeviceTolerance;
        CHILD_CHECK(checks, relativeDifference(*gpu->velocityU(), *cpu->velocityU()) < tolerance);
        CHILD_CHECK(checks, relativeDifference(*gpu->velocityV(), *cpu->velocityV()) < tolerance);
        CHILD_CHECK(checks,
                    relativeDifference(*gpu->temperature(), *cpu->temperature()) < tolerance);
        CHILD_CHECK(checks, relativeDifference(*gpu->density(), *cpu->density()) < tolerance);
        CHILD_CHECK(checks, relativeDifference(*gpu->fuel(), *cpu->fuel()) < tolerance);
        CHILD_CHECK(checks, relativeDifference(*gpu->textureU(), *cpu->textureU()) < tolerance);
        CUDADevice::instance()->enabled = true;
        destroyInGuard(gpu);
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(child);
}

// After a reset the device holds nothing of the old run: it is cleared, or, when its
// clears fail, left unused until the next step brings the host's cleared state over.
TEST(QUICKGPU, EndStepDownloadsOnlyTheFieldsWithSourcesAndResetClearsTheDevice) {
    const struct {
        const char* name;
        bool clearsFail;
    } cases[] = {{"the clears succeed", false}, {"the device's clears fail", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is copied so that the child's lambda captures a plain bool.
        const bool clearsFail = c.clearsFail;
        const ChildRun child = runChild(withStandin(), [clearsFail](Checks& checks) {
            useKernelModules();
            constexpr std::uint32_t n = 16;
            // Each grid has n + 2 cells per side, like the Fire grids, for the solver's n × n
            // cells.
            FloatGrid red(n + 2, n + 2), temperature(n + 2, n + 2), mask(n + 2, n + 2);
            red.fill(0.5f);
            temperature.fill(300.0f);
            mask.fill(1.0f);
            CUDADevice::instance()->enabled = true;
            CUDAContextGuard guard;
            auto solver = std::make_unique<QUICKKernels2D>();
            solver->resize(n, n);
            CHILD_CHECK(checks, solver->gpuFieldsReady());
            // Only a red colour source: no colour plane comes back.
            solver->setSources(
                {.temperature = &temperature, .temperatureMask = &mask, .colorRed = &red});
            // The host's first colour plane is filled with 7; with only a red source set, the
            // check below expects endStep(false) to leave that 7 in place.
            solver->colorGrid0()->fill(7.0f);
            solver->stepScalars(0.1, false);
            solver->stepVelocity(0.1, nullptr);
            solver->endStep(false);
            CHILD_CHECK(checks, (*solver->colorGrid0())(3, 3) == 7.0f);
            // A 300-degree source masked in over the whole grid must have raised (3, 3) above 250
            // after one step of 0.1.
            CHILD_CHECK(checks, (*solver->temperature())(3, 3) > 250.0f);
            // Without sources nothing then moves: the hot temperature the device held
            // would have driven buoyancy.
            if (clearsFail) standinFail("cuMemsetD8", 719);
            solver->reset();
            standinFail("cuMemsetD8", 0);
            // With no sources, a step from a cleared state must leave every velocity v and
            // temperature value exactly 0.
            solver->setSources({});
            solver->stepScalars(0.1, false);
            solver->stepVelocity(0.1, nullptr);
            solver->endStep(false);
            CHILD_CHECK(checks, solver->gpuFieldsReady());
            long moved = 0;
            for (std::size_t i = 0; i < solver->velocityV()->size(); ++i)
                moved += (*solver->velocityV())[i] != 0.0f || (*solver->temperature())[i] != 0.0f;
            CHILD_CHECK(checks, moved == 0);
            // The solver is destroyed while the guard made earlier in the lambda is still alive.
            solver.reset();
            CHILD_CHECK(checks, standinLiveAllocations() == 0);
        });
        expectClean(child);
        EXPECT_EQ(child.has("cuMemsetD8 returned 719"), clearsFail);
    }
}

// As on the CPU, fuel never burns inside an obstacle, with texture coordinates on or
// off, also where the fuel source covers it: the temperature there stays 0, and the
// device agrees with the CPU.
TEST(QUICKGPU, NothingBurnsInsideObstacles) {
    const ChildRun child = runChild(withStandin(), [](Checks& checks) {
        useKernelModules();
        // Fuel lies along row 7 for x 3 to 7 and also fills the 3 × 3 obstacle block (x 4 to 6, y
        // 2 to 4), so the fuel source covers the obstacle.
        constexpr std::uint32_t nx = 10, ny = 8;
        FloatGrid fuel(nx + 2, ny + 2), obstacle(nx + 2, ny + 2);
        for (std::uint32_t x = 3; x <= 7; ++x) fuel(x, 7) = 1.0f;
        for (std::uint32_t y = 2; y <= 4; ++y)
            for (std::uint32_t x = 4; x <= 6; ++x) obstacle(x, y) = fuel(x, y) = 1.0f;
        // For each texture setting the solver runs once with GPU use on (solvers[0]) and once with
        // it off (solvers[1]).
        for (const bool texture : {false, true}) {
            std::unique_ptr<QUICKKernels2D> solvers[2];
            for (const bool gpu : {true, false}) {
                CUDADevice::instance()->enabled = gpu;
                CUDAContextGuard guard;
                auto& solver = solvers[gpu ? 0 : 1];
                solver = std::make_unique<QUICKKernels2D>();
                solver->resize(nx, ny);
                // The resize sets up device fields only when GPU use is on.
                CHILD_CHECK(checks, solver->gpuFieldsReady() == gpu);
                solver->parameters.burnModel = 0;
                solver->parameters.heatDiffusion = 0.0;
                solver->parameters.heatCreation = 3000.0;
                solver->setSources({.fuel = &fuel, .obstacleMask = &obstacle});
                // Six steps of 0.25 make one frame, ended with the same texture flag that the
                // steps used.
                for (int step = 0; step < 6; ++step) {
                    solver->beginStep(0.25, 1.0 / 25.0);
                    solver->stepScalars(0.25, texture);
                    solver->stepVelocity(0.25, nullptr);
                }
                solver->endStep(texture);
            }
            for (std::uint32_t y = 2; y <= 4; ++y)
                for (std::uint32_t x = 4; x <= 6; ++x) {
                    // Only the device run's fuel is checked; inside the block both runs'
                    // temperatures must be exactly 0.
                    CHILD_CHECK(checks, (*solvers[0]->fuel())(x, y) == 0.0f);
                    CHILD_CHECK(checks, (*solvers[0]->temperature())(x, y) == 0.0f);
                    CHILD_CHECK(checks, (*solvers[1]->temperature())(x, y) == 0.0f);
                }
            CHILD_CHECK(checks, relativeDifference(*solvers[0]->temperature(),
                                                   *solvers[1]->temperature()) < 1e-5);
            CUDADevice::instance()->enabled = true;
            // Only the device solver is destroyed inside a guard; the CPU solver goes when the
            // array leaves scope at the end of the iteration.
            destroyInGuard(solvers[0]);
        }
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(child);
}

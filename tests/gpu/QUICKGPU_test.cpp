// The QUICK solver's GPU path on the stand-in device against its CPU path: a short
// fire run with the differences by design switched off (cooling 0, an open domain,
// vorticity 0, a heat creation at the device's temperature clamp and a positive
// density dissipation), compared on the interior cells within a tolerance.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>

#include "GPUTestSupport.h"
#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "support/FireScene.h"

using namespace gputest;
using fmr::CUDAContextGuard;
using fmr::CUDADevice;
using fmr::FloatGrid;
using fmr::QUICKKernels2D;

namespace {

struct Fire {
    FloatGrid fuel, temperature, temperatureMask, density;
    explicit Fire(std::uint32_t nx, std::uint32_t ny) {
        for (FloatGrid* g : {&fuel, &temperature, &temperatureMask, &density})
            g->resize(nx + 2, ny + 2);
        for (std::uint32_t y = ny / 2; y < ny - 3; ++y)
            for (std::uint32_t x = nx / 3; x < 2 * nx / 3; ++x) {
                fuel(x, y) = 1.0f;
                temperature(x, y) = 600.0f;
                temperatureMask(x, y) = 1.0f;
                density(x, y) = 0.3f;
            }
    }
};

std::unique_ptr<QUICKKernels2D> run(Fire& fire, std::uint32_t nx, std::uint32_t ny, int steps) {
    auto solver = std::make_unique<QUICKKernels2D>();
    CUDAContextGuard guard;
    solver->resize(nx, ny);
    solver->parameters.burnRate = 0.5;
    solver->parameters.vorticity = 0.0;
    solver->parameters.cooling = 0.0;
    solver->parameters.domainType = 2.0;
    solver->parameters.heatDiffusion = 0.0;
    solver->parameters.heatCreation = 3000.0;      // the device clamps the temperature there
    solver->parameters.densityDissipation = 0.05;  // the device decays only for a positive value
    solver->setSources({.temperature = &fire.temperature,
                        .temperatureMask = &fire.temperatureMask,
                        .density = &fire.density,
                        .fuel = &fire.fuel});
    double dt = 0.05;
    for (int i = 0; i < steps; ++i) {
        solver->beginStep(dt, 1.0 / 25.0);
        solver->stepScalars(dt, true);
        dt = std::min(0.05, 0.9 * solver->stepVelocity(dt, nullptr));
        solver->endStep(true);
    }
    return solver;
}

// Largest difference over the interior, relative to the field's largest magnitude.
double relativeDifference(const FloatGrid& a, const FloatGrid& b) {
    double diff = 0.0;
    double scale = 1e-30;
    for (std::uint32_t y = 1; y + 1 < a.ny; ++y)
        for (std::uint32_t x = 1; x + 1 < a.nx; ++x) {
            diff = std::max(diff, std::fabs(double(a(x, y)) - double(b(x, y))));
            scale = std::max(scale, std::fabs(double(b(x, y))));
        }
    return diff / scale;
}

}  // namespace

TEST(QUICKGPU, ShortFireRunFollowsTheCPU) {
    const ChildRun child = runChild(withStandin(), [](Checks& checks) {
        omp_set_num_threads(2);
        useKernelModules();
        constexpr std::uint32_t nx = 40, ny = 32;
        Fire fire(nx, ny);
        CUDADevice::instance()->enabled = true;
        auto gpu = run(fire, nx, ny, 8);
        CHILD_CHECK(checks, gpu->gpuFieldsReady());
        CHILD_CHECK(checks, CUDADevice::instance()->enabled);
        CUDADevice::instance()->enabled = false;
        auto cpu = run(fire, nx, ny, 8);
        CHILD_CHECK(checks, !cpu->gpuFieldsReady());

        // Rounding differs (single-precision coefficients, the buoyancy's double on
        // the CPU, the residual's sums, the momentum rate's -1/h); the fields agree to
        // a few units in the last place of their largest value.
        const double tolerance = 1e-5;
        CHILD_CHECK(checks, relativeDifference(*gpu->velocityU(), *cpu->velocityU()) < tolerance);
        CHILD_CHECK(checks, relativeDifference(*gpu->velocityV(), *cpu->velocityV()) < tolerance);
        CHILD_CHECK(checks,
                    relativeDifference(*gpu->temperature(), *cpu->temperature()) < tolerance);
        CHILD_CHECK(checks, relativeDifference(*gpu->density(), *cpu->density()) < tolerance);
        CHILD_CHECK(checks, relativeDifference(*gpu->fuel(), *cpu->fuel()) < tolerance);
        CHILD_CHECK(checks, relativeDifference(*gpu->textureU(), *cpu->textureU()) < tolerance);
        CUDADevice::instance()->enabled = true;
        {
            CUDAContextGuard guard;
            gpu.reset();
        }
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(child);
}

TEST(QUICKGPU, EndStepDownloadsOnlyTheFieldsWithSourcesAndResetClearsTheDevice) {
    const ChildRun child = runChild(withStandin(), [](Checks& checks) {
        useKernelModules();
        constexpr std::uint32_t n = 16;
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
        solver->colorGrid0()->fill(7.0f);
        standinStartLog();
        solver->stepScalars(0.1, false);
        solver->stepVelocity(0.1, nullptr);
        solver->endStep(false);
        CHILD_CHECK(checks, (*solver->colorGrid0())(3, 3) == 7.0f);
        CHILD_CHECK(checks, (*solver->temperature())(3, 3) > 250.0f);
        // reset: zero on the device too; the next download brings zeros back.
        solver->reset();
        solver->setSources({});
        solver->temperature()->fill(5.0f);
        solver->velocityU()->fill(5.0f);
        solver->endStep(false);
        CHILD_CHECK(checks, (*solver->velocityU())(3, 3) == 0.0f);
        solver.reset();
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(child);
}

// As on the CPU, fuel never burns inside an obstacle, with texture coordinates on or
// off: the temperature there stays 0, and the device agrees with the CPU.
TEST(QUICKGPU, NothingBurnsInsideObstacles) {
    const ChildRun child = runChild(withStandin(), [](Checks& checks) {
        useKernelModules();
        constexpr std::uint32_t nx = 10, ny = 8;
        FloatGrid fuel(nx + 2, ny + 2), obstacle(nx + 2, ny + 2);
        for (std::uint32_t x = 3; x <= 7; ++x) fuel(x, 7) = 1.0f;
        for (std::uint32_t y = 2; y <= 4; ++y)
            for (std::uint32_t x = 4; x <= 6; ++x) obstacle(x, y) = 1.0f;
        for (const bool texture : {false, true}) {
            std::unique_ptr<QUICKKernels2D> solvers[2];
            for (const bool gpu : {true, false}) {
                CUDADevice::instance()->enabled = gpu;
                CUDAContextGuard guard;
                auto& solver = solvers[gpu ? 0 : 1];
                solver = std::make_unique<QUICKKernels2D>();
                solver->resize(nx, ny);
                CHILD_CHECK(checks, solver->gpuFieldsReady() == gpu);
                solver->parameters.burnModel = 0;
                solver->parameters.heatDiffusion = 0.0;
                solver->parameters.heatCreation = 3000.0;
                solver->setSources({.fuel = &fuel, .obstacleMask = &obstacle});
                for (int step = 0; step < 6; ++step) {
                    solver->beginStep(0.25, 1.0 / 25.0);
                    solver->stepScalars(0.25, texture);
                    solver->stepVelocity(0.25, nullptr);
                }
                solver->endStep(texture);
            }
            for (std::uint32_t y = 2; y <= 4; ++y)
                for (std::uint32_t x = 4; x <= 6; ++x) {
                    CHILD_CHECK(checks, (*solvers[0]->fuel())(x, y) == 0.0f);
                    CHILD_CHECK(checks, (*solvers[0]->temperature())(x, y) == 0.0f);
                    CHILD_CHECK(checks, (*solvers[1]->temperature())(x, y) == 0.0f);
                }
            CHILD_CHECK(checks, relativeDifference(*solvers[0]->temperature(),
                                                   *solvers[1]->temperature()) < 1e-5);
            CUDADevice::instance()->enabled = true;
            CUDAContextGuard guard;
            solvers[0].reset();
        }
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(child);
}

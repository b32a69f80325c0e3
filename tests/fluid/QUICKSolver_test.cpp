#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "FluidTestSupport.h"
#include "fluid/QUICKAdvection.h"
#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"
#include "support/FireScene.h"

namespace fmr {
namespace {

using G = QUICKKernels2D::Grid;

bool allFinite(const FloatGrid& g) {
    for (std::size_t i = 0; i < g.size(); ++i)
        if (!std::isfinite(g[i])) return false;
    return true;
}

bool allZero(const FloatGrid& g) {
    for (std::size_t i = 0; i < g.size(); ++i)
        if (g[i] != 0.0f) return false;
    return true;
}

// The host's parameter values for a fire (the effect's defaults) in an open domain;
// the closed plume below changes the domain.
using fmrtest::fireParameters;

// Sources of a scene: discs near the bottom of the grid (the y axis points down).
// A block obstacle above the discs, a sideways velocity source under its mask and
// colour sources serve the scene that runs every kind of kernel.
struct Scene {
    std::uint32_t nx, ny;
    FloatGrid fuel, density, temperature, temperatureMask, divergence;
    FloatGrid obstacle, velocityX, velocityY, velocityMask, color[4];
    Scene(std::uint32_t nx_, std::uint32_t ny_) : nx(nx_), ny(ny_) {
        for (FloatGrid* g :
             {&fuel, &density, &temperature, &temperatureMask, &divergence, &obstacle, &velocityX,
              &velocityY, &velocityMask, &color[0], &color[1], &color[2], &color[3]}) {
            g->resize(nx + 2, ny + 2);
            g->fill(0.0f);
        }
        const float cx = 0.5f * float(nx), cy = 0.8f * float(ny), r = 0.12f * float(nx);
        for (std::uint32_t y = 1; y <= ny; ++y)
            for (std::uint32_t x = 1; x <= nx; ++x) {
                float dx = float(x) - cx, dy = float(y) - cy;
                bool inside = dx * dx + dy * dy < r * r;
                fuel(x, y) = inside ? 1.0f : 0.0f;
                density(x, y) = inside ? 0.5f : 0.0f;
                temperature(x, y) = inside ? 500.0f : 0.0f;
                temperatureMask(x, y) = inside ? 1.0f : 0.0f;
                divergence(x, y) = inside ? 0.05f : 0.0f;
                bool block = std::fabs(dx) < 0.1f * float(nx) &&
                             std::fabs(dy + 0.4f * float(ny)) < 0.04f * float(ny);
                obstacle(x, y) = block ? 1.0f : 0.0f;
                velocityX(x, y) = inside ? 0.3f : 0.0f;
                velocityY(x, y) = inside ? -0.2f : 0.0f;
                velocityMask(x, y) = inside ? 1.0f : 0.0f;
                color[0](x, y) = inside ? 0.9f : 0.0f;
                color[1](x, y) = float(x % 5) * 0.2f;
                color[2](x, y) = 0.5f;
                color[3](x, y) = inside ? 1.0f : 0.0f;
            }
    }
};

// Everything: fire with obstacle, velocity, colour and divergence sources.
enum class Kind { Fire, ClosedPlume, EveryKernel };

std::unique_ptr<QUICKKernels2D> makeSolver(Scene& s, Kind kind) {
    auto solver = std::make_unique<QUICKKernels2D>();
    solver->reset();
    solver->resize(s.nx, s.ny);
    fireParameters(solver->parameters);
    if (kind == Kind::Fire) {
        solver->setSources({.fuel = &s.fuel});
    } else if (kind == Kind::EveryKernel) {
        solver->parameters.densityAdditive = false;
        solver->setSources({.velocityX = &s.velocityX,
                            .velocityY = &s.velocityY,
                            .velocityMask = &s.velocityMask,
                            .temperature = &s.temperature,
                            .temperatureMask = &s.temperatureMask,
                            .density = &s.density,
                            .fuel = &s.fuel,
                            .divergence = &s.divergence,
                            .obstacleMask = &s.obstacle,
                            .colorRed = &s.color[0],
                            .colorGreen = &s.color[1],
                            .colorBlue = &s.color[2],
                            .colorAlpha = &s.color[3]});
    } else {
        solver->parameters.domainType = 0.0;
        solver->setSources({.temperature = &s.temperature,
                            .temperatureMask = &s.temperatureMask,
                            .density = &s.density,
                            .divergence = &s.divergence});
    }
    return solver;
}

// Runs n sub-steps at the step the solver allows (at most 0.5).
void run(QUICKKernels2D& solver, int n) {
    double dt = 0.5;
    for (int i = 0; i < n; ++i) {
        solver.beginStep(dt, 1.0 / 25.0);
        solver.stepScalars(dt, true);
        double limit = solver.stepVelocity(dt, nullptr);
        dt = std::min(0.5, 0.9 * limit);
    }
    solver.endStep(true);
}

std::vector<FloatGrid*> fields(QUICKKernels2D& s) {
    return {s.velocityU(),
            s.velocityV(),
            s.temperature(),
            s.density(),
            s.fuel(),
            s.textureU(),
            s.textureV(),
            &s.grid(G::Pressure),
            &s.grid(G::Divergence),
            s.colorGrid0(),
            s.colorGrid1(),
            s.colorGrid3(),
            &s.grid(G::PrevRateU),
            &s.grid(G::PrevRateV),
            &s.grid(G::RateTemperature)};
}

// The small scenes run on two threads: ctest runs many test binaries at once, and a
// full team per binary would spend the run waiting in barriers.
const auto* const twoThreads = fluidtest::runOnTwoThreads();

TEST(QuickSolver, ConstructionLeavesEmptyGridsAndNullOptionalFields) {
    QUICKKernels2D solver;
    EXPECT_EQ(solver.velocityU()->size(), 0u);
    EXPECT_EQ(solver.auxVelocityU1(), nullptr);
    EXPECT_EQ(solver.auxScalar(), nullptr);
    EXPECT_EQ(solver.levelSet(), nullptr);
    EXPECT_EQ(solver.frontSpeed(), nullptr);
    EXPECT_EQ(solver.previousStep(), 0.0);
    EXPECT_EQ(solver.iterations(), 1);
    EXPECT_FALSE(solver.gpuFieldsReady());
    // Defaults of the parameter record.
    EXPECT_EQ(solver.parameters.domainType, 2.0);
    EXPECT_EQ(solver.parameters.heatCreation, 100.0);
}

TEST(QuickSolver, ResizeEndsWithResetAndTextureCoordinates) {
    QUICKKernels2D solver;
    ASSERT_TRUE(solver.resize(5, 3));
    solver.velocityU()->fill(3.0f);
    solver.grid(G::RateDensity).fill(2.0f);
    ASSERT_TRUE(solver.resize(5, 3));  // same size: still reset
    EXPECT_TRUE(allZero(*solver.velocityU()));
    EXPECT_TRUE(allZero(solver.grid(G::RateDensity)));
    const FloatGrid& tu = *solver.textureU();
    const FloatGrid& tv = *solver.textureV();
    EXPECT_EQ(tu.nx, 7u);
    EXPECT_EQ(tu.ny, 5u);
    EXPECT_EQ(tu(1, 1), 0.0f);
    EXPECT_EQ(tu(5, 2), 1.0f);
    EXPECT_EQ(tu(3, 3), 0.5f);
    EXPECT_EQ(tv(2, 3), 1.0f);
    EXPECT_EQ(tv(2, 2), 0.5f);
    EXPECT_EQ(tu(0, 1), 0.0f);  // ring stays 0

    // Multigrid levels of a 5 x 3 interior: 5x3, 2x1, 1x1.
    ASSERT_EQ(solver.pressureMultigrid().levelCount(), 3u);
    EXPECT_EQ(solver.pressureMultigrid().interiorX(1), 2u);
    EXPECT_EQ(solver.pressureMultigrid().interiorY(1), 1u);
}

TEST(QuickSolver, OneCellWideGridHasTextureCoordinateZero) {
    QUICKKernels2D solver;
    ASSERT_TRUE(solver.resize(1, 4));
    EXPECT_EQ((*solver.textureU())(1, 2), 0.0f);  // not 0 * inf
    EXPECT_EQ((*solver.textureV())(1, 4), 1.0f);
    EXPECT_EQ(solver.pressureMultigrid().levelCount(), 3u);
}

struct Answer : ProgressReceiver {
    bool value;
    int calls = 0;
    explicit Answer(bool v) : value(v) {}
    bool progress(int, int) override {
        ++calls;
        return value;
    }
};

TEST(QuickSolver, ProgressGoesOnWithoutReceiverAndForwardsOtherwise) {
    QUICKKernels2D solver;
    EXPECT_TRUE(solver.progress(1, 10));

    // During a closed-domain solve the step's receiver is consulted and its "stop"
    // answer ends the multigrid solve early without an error.
    Scene scene(24, 20);
    auto s = makeSolver(scene, Kind::ClosedPlume);
    Answer stop(false);
    s->stepScalars(0.5, false);
    EXPECT_NO_THROW(s->stepVelocity(0.5, &stop));
    EXPECT_GT(stop.calls, 0);
    EXPECT_TRUE(s->progress(0, 1));  // the receiver is only kept during the step
}

TEST(QuickSolver, SetSourcesZeroesTimersAndStepsFillThem) {
    Scene scene(32, 24);
    auto s = makeSolver(scene, Kind::Fire);
    s->parameters.vorticity = 0.0;
    run(*s, 3);
    EXPECT_GT(s->advectionSeconds, 0.0);
    EXPECT_GT(s->solverSeconds, 0.0);
    EXPECT_EQ(s->vorticitySeconds, 0.0);  // no confinement without vorticity
    s->setSources({.fuel = &scene.fuel});
    EXPECT_EQ(s->advectionSeconds, 0.0);
    EXPECT_EQ(s->solverSeconds, 0.0);
}

TEST(QuickSolver, FireInOpenDomainStaysFiniteAndUsesSOR) {
    Scene scene(48, 40);
    auto s = makeSolver(scene, Kind::Fire);
    run(*s, 30);
    for (FloatGrid* g : fields(*s)) EXPECT_TRUE(allFinite(*g));
    EXPECT_EQ(s->parameters.pressureSolverUsed, 1);
    // The fire rose: hot cells above the fuel disc.
    float above = (*s->temperature())(24, 20);
    EXPECT_GT(above, 0.0f);
    EXPECT_LT((*s->velocityV())(24, 28), 0.0f);  // upward = towards row 0
}

TEST(QuickSolver, SmokePlumeInClosedDomainStaysFiniteAndUsesMultigrid) {
    Scene scene(48, 40);
    auto s = makeSolver(scene, Kind::ClosedPlume);
    run(*s, 30);
    for (FloatGrid* g : fields(*s)) EXPECT_TRUE(allFinite(*g));
    EXPECT_EQ(s->parameters.pressureSolverUsed, 4);
    EXPECT_GT(s->iterations(), 0);
}

TEST(QuickSolver, SubStepsGiveTheSameBitsForOneAndEightThreads) {
    const int saved = fmr::loopThreads();
    for (Kind kind : {Kind::EveryKernel, Kind::ClosedPlume}) {
        // Just large enough that every loop above the serial limit runs in parallel
        // (coarse multigrid levels stay serial by design): 186 x 182 cells.
        Scene scene(184, 180);
        static_assert(186u * 182u >= fmr::kParallelCells);
        fmr::setLoopThreads(1);
        auto one = makeSolver(scene, kind);
        run(*one, 10);
        fmr::setLoopThreads(8);
        auto eight = makeSolver(scene, kind);
        run(*eight, 10);
        auto a = fields(*one);
        auto b = fields(*eight);
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i]->size(), b[i]->size());
            EXPECT_EQ(std::memcmp(a[i]->data, b[i]->data, a[i]->size() * sizeof(float)), 0)
                << "field " << i << (kind == Kind::EveryKernel ? " every kernel" : " plume");
            EXPECT_TRUE(allFinite(*a[i]));
        }
        if (kind == Kind::EveryKernel) {
            // The scene did reach the parts it is there for.
            EXPECT_GT(fmr::max(*one->colorGrid0()), 0.0f);
            EXPECT_GT(fmr::absMax(*one->velocityU()), 0.0f);
        }
    }
    fmr::setLoopThreads(saved);
}

TEST(QuickSolver, ClosedDomainReturnsFullStepLimitOpenHalf) {
    Scene scene(20, 16);
    auto closed = makeSolver(scene, Kind::Fire);
    auto open = makeSolver(scene, Kind::Fire);
    closed->parameters.domainType = 0.0;
    for (auto* s : {closed.get(), open.get()}) {
        s->parameters.vorticity = 0.0;
        s->stepScalars(0.5, false);
    }
    // Same velocity in both: give each the same field and compare the limits.
    double closedLimit, openLimit;
    closed->stepScalars(0.0, false);
    closedLimit = closed->stepVelocity(0.0, nullptr);
    open->grid(G::U).copyFrom(closed->grid(G::U));
    open->grid(G::V).copyFrom(closed->grid(G::V));
    openLimit = open->stepVelocity(0.0, nullptr);
    EXPECT_GT(closedLimit, 0.0);
    // At rest both are infinite; otherwise the closed one is twice the open one.
    if (std::isfinite(closedLimit)) {
        EXPECT_NEAR(openLimit, 0.5 * closedLimit, 1e-3 * closedLimit);
    }

    QUICKKernels2D rest;
    rest.resize(6, 6);
    EXPECT_TRUE(std::isinf(rest.stepVelocity(0.1, nullptr)));
}

TEST(QuickSolver, GpuSetUpFailureFallsBackToTheCpuForEverySolver) {
    // A device that claims to be usable: the GPU set-up cannot load its kernels, so
    // it clears the GPU-enabled flag and the solver runs on the CPU.
    CUDADevice* device = CUDADevice::instance();
    const bool available = device->available, enabled = device->enabled;
    device->available = true;
    device->enabled = true;
    Scene scene(16, 12);
    auto s = makeSolver(scene, Kind::Fire);
    EXPECT_FALSE(device->enabled);
    EXPECT_FALSE(s->gpuFieldsReady());
    run(*s, 2);
    EXPECT_TRUE(allFinite(*s->temperature()));
    QUICKKernels2D next;
    next.resize(8, 8);
    EXPECT_FALSE(device->enabled);
    EXPECT_FALSE(next.gpuFieldsReady());
    device->available = available;
    device->enabled = enabled;
}

TEST(QuickSolver, EndStepOnTheCpuLeavesFieldsUntouched) {
    Scene scene(16, 12);
    auto s = makeSolver(scene, Kind::Fire);
    run(*s, 2);
    FloatGrid before;
    before.copyFrom(*s->temperature());
    FloatGrid* pointer = s->temperature();
    s->endStep(true);
    EXPECT_EQ(s->temperature(), pointer);
    EXPECT_EQ(std::memcmp(before.data, pointer->data, before.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace fmr

// Solver type 3 through the simulation driver: the driver builds the front-tracking
// solver and stores its frames (no parameter enables a front source yet).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "FrontTestSupport.h"
#include "runtime/GridMath.h"
#include "runtime/GridType.h"
#include "sim/Simulation2D.h"

namespace {

using fmr::FloatGrid;
using namespace fronttest;

// Drives three frames through the driver and checks both the live solver built for solverType 3
// and the frame it cached.
TEST(FrontTrackingThroughTheDriver, SolverTypeThreeRunsFrames) {
    fmrtest::TempFolder folder;
    auto sim = std::make_unique<fmr::Simulation2D>();
    ASSERT_TRUE(sim->frameCache.openCacheDirectory((folder / "cache").c_str(), true));
    sim->resize(40, 30, true);
    sim->parameters.solverType = 3;
    // With no cooling and an ambient temperature of 0, the 0.8 disc stays hotter than its
    // surroundings, so it has buoyancy to work with.
    sim->parameters.cooling = 0.0;
    sim->parameters.ambientTemperature = 0.0;
    sim->frameDurationNumerator = 1.0;
    sim->frameDurationDenominator = 25.0;
    // Each pass fills the sources again after clearGrids and then calls update, which is why
    // frameCounter must reach exactly 3.
    for (int k = 0; k < 3; ++k) {
        sim->clearGrids();
        // A disc of radius 5 centred at (20, 24) in grid coordinates.
        fillGrid(sim->densitySource, [](float x, float y) {
            return std::hypot(x - 20.0f, y - 24.0f) < 5.0f ? 1.0f : 0.0f;
        });
        fillGrid(sim->temperatureSource, [](float x, float y) {
            return std::hypot(x - 20.0f, y - 24.0f) < 5.0f ? 0.8f : 0.0f;
        });
        sim->densityEnabled = true;
        sim->temperatureEnabled = true;
        sim->update(nullptr);
    }
    ASSERT_NE(sim->kernels, nullptr);
    EXPECT_EQ(sim->kernelsType, 3);
    EXPECT_NE(dynamic_cast<fmr::CUSLKernels2D*>(sim->kernels.get()), nullptr);
    EXPECT_EQ(sim->frameCounter, 3);
    fmr::FluidKernels2D& solver = *sim->kernels;
    // U is one wider than the 42-wide cell shape (40 plus a one-cell ring on each side), and V is
    // one taller: 30 + 2 + 1 = 33.
    EXPECT_EQ(solver.velocityU()->nx, 43u);
    EXPECT_EQ(solver.velocityV()->ny, 33u);
    // The hot smoke rises (buoyancy) and nothing blew up.
    float largest = 0.0f;
    for (FloatGrid* g :
         {solver.velocityU(), solver.velocityV(), solver.density(), solver.temperature()})
        for (std::size_t i = 0; i < g->size(); ++i) {
            ASSERT_TRUE(std::isfinite((*g)[i]));
            // Only the vertical velocity feeds the maximum, so a nonzero result means the smoke
            // moved vertically.
            if (g == solver.velocityV()) largest = std::max(largest, std::fabs((*g)[i]));
        }
    EXPECT_GT(largest, 0.0f);
    EXPECT_GT(fmr::max(*solver.density()), 0.0f);

    // Loads cached frame 2 and holds it while the loop reads its entries.
    fmr::CacheFrameGuard guard(sim->frameCache, 2);
    ASSERT_TRUE(guard);
    bool sawU = false;
    for (std::uint32_t i = 0; i < guard.frame()->gridCount; ++i) {
        const auto& e = *guard.frame()->entries[i];
        if (e.typeId == fmr::GridType::VelocityU) {
            sawU = true;
            EXPECT_EQ(e.grid.nx, 43u);
            // The cached U grid has the solver's U shape: 43 wide and 30 + 2 = 32 tall.
            EXPECT_EQ(e.grid.ny, 32u);
        }
    }
    EXPECT_TRUE(sawU);
}

}  // namespace

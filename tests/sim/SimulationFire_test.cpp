// A short fire run of the real solver through the driver: the frames it stores in
// a kept cache directory read back, bit for bit, through a fresh frame cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "runtime/GridType.h"
#include "runtime/Rational.h"
#include "sim/Simulation2D.h"
#include "support/FireScene.h"
#include "support/TempHome.h"

namespace {

using fmr::FloatGrid;

// The grid is 48 by 32 cells; the stored grids carry one extra cell on each side, so they are 50
// by 34.
constexpr std::uint32_t kWidth = 48, kHeight = 32;
constexpr int kFrames = 4;

using fmrtest::fireParameters;

// A fuel disc near the bottom (y runs down the image rows).
void fuelDisc(FloatGrid& fuel, std::uint32_t nx, std::uint32_t ny) {
    // For 48 by 32, the disc is centred at (24, 25.6) with radius 4.8, in the lower part of the
    // image.
    const float cx = 0.5f * float(nx), cy = 0.8f * float(ny), r = 0.15f * float(ny);
    fmrtest::forEachCellInDisc(nx, ny, cx, cy, r,
                               [&](std::uint32_t x, std::uint32_t y) { fuel(x, y) = 1.0f; });
}

using Fields = std::map<std::uint32_t, std::vector<float>>;

TEST(SimulationFire, FramesReadBackFromAFreshCacheOnTheSameDirectory) {
    fmrtest::TempFolder folder;
    const std::string cachePath = folder / "cache";
    std::vector<Fields> simulated(kFrames);
    {
        // The simulation lives in this block, so it is destroyed before the fresh cache reads the
        // Kept directory.
        auto sim = std::make_unique<fmr::Simulation2D>();
        // Kept: the frames stay when the simulation goes.
        ASSERT_TRUE(sim->frameCache.openCacheDirectory(
            cachePath.c_str(), true, fmr::BufferedFieldStream<float>::DirectoryUse::Kept));
        // 250 << 20 is 262,144,000 bytes.
        sim->frameCache.memoryLimit = 250ull << 20;
        sim->resize(kWidth, kHeight, true);
        fireParameters(sim->parameters);
        sim->frameDurationNumerator = 1.0;
        // With a 1/25 duration, frame k is expected at time k/25 in the cache.
        sim->frameDurationDenominator = 25.0;

        for (int k = 0; k < kFrames; ++k) {
            // The fuel disc is drawn again after clearGrids, so each update sees the same fuel
            // source.
            sim->clearGrids();
            fuelDisc(sim->fuelSource, kWidth, kHeight);
            sim->fuelEnabled = true;
            sim->update(nullptr);
            // frameCounter counts the updates made so far, while the cached frame written by
            // update k has index k.
            ASSERT_EQ(sim->frameCounter, k + 1);
            fmr::FluidKernels2D& solver = *sim->kernels;
            const std::pair<std::uint32_t, FloatGrid*> fields[] = {
                {fmr::GridType::VelocityU, solver.velocityU()},
                {fmr::GridType::VelocityV, solver.velocityV()},
                {fmr::GridType::Density, solver.density()},
                {fmr::GridType::Temperature, solver.temperature()},
                {fmr::GridType::Fuel, solver.fuel()}};
            // Each grid is copied with its border, 50 × 34 = 1700 floats, so later steps cannot
            // change what gets compared.
            for (auto [id, grid] : fields)
                simulated[k][id].assign(grid->data, grid->data + grid->size());
        }
        // The fire moves: the last frame's velocity is not at rest.
        float maxSpeed = 0.0f;
        for (float v : simulated[kFrames - 1][fmr::GridType::VelocityV])
            maxSpeed = std::max(maxSpeed, std::fabs(v));
        EXPECT_GT(maxSpeed, 0.0f);
        for (const Fields& f : simulated)
            for (const auto& [id, values] : f)
                for (float v : values) ASSERT_TRUE(std::isfinite(v)) << id;
    }

    fmr::BufferedFieldStream<float> cache;
    ASSERT_TRUE(cache.openCacheDirectory(cachePath.c_str(), false));
    for (int k = 0; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        // The guard holds frame k of the cache for this iteration; it tests false when the frame
        // cannot be had.
        fmr::CacheFrameGuard guard(cache, k);
        ASSERT_TRUE(guard);
        const fmr::FieldFrame& f = *guard.frame();
        EXPECT_EQ(f.frame, k);
        EXPECT_EQ(Rational::fromPair(f.timeNumerator, f.timeDenominator), Rational(k, 25));
        EXPECT_EQ(Rational::fromPair(f.frameDurationNumerator, f.frameDurationDenominator),
                  Rational(1, 25));
        // One entry per field copied above, five in all.
        ASSERT_EQ(f.gridCount, simulated[k].size());
        for (const auto& [id, values] : simulated[k]) {
            const fmr::FieldFrameEntry* e = f.find(id);
            ASSERT_NE(e, nullptr) << id;
            EXPECT_EQ(e->grid.nx, kWidth + 2);
            EXPECT_EQ(e->grid.ny, kHeight + 2);
            ASSERT_EQ(e->grid.size(), values.size());
            // memcmp compares raw bits, so a sign or rounding difference fails even where float
            // equality would pass.
            EXPECT_EQ(std::memcmp(e->grid.data, values.data(), values.size() * sizeof(float)), 0)
                << id;
        }
    }
    // Frames 0 to 3 were stored, so index 4 is past the end.
    fmr::CacheFrameGuard beyond(cache, kFrames);
    EXPECT_FALSE(beyond);
}

}  // namespace

/*
 * Tests the scalar half of a QUICKKernels2D step. The combustion kernels and the Gaussian heat
 * kernel are called directly and checked against worked numbers. stepScalars is then run on a
 * small solver whose sources the Fixture turns on one at a time. The tests check which grids a
 * step writes and which stay bit-identical under sameBits. They also check that the one-cell rings
 * stay zero and that a zero step or zero burn rate gives no NaN and no change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "FluidTestSupport.h"
#include "fluid/QUICKKernels2D.h"
#include "support/SameBits.h"

namespace fmr {
namespace {

using G = QUICKKernels2D::Grid;

// Runs during static initialisation, so the thread setting it applies is in place before any test
// in the file starts.
const auto* const twoThreads = fluidtest::runOnTwoThreads();

// Gives a W x H grid with every cell set to value, for both kernel inputs and source grids.
FloatGrid filled(unsigned W, unsigned H, float value) {
    FloatGrid g(W, H);
    g.fill(value);
    return g;
}

// Five 5 x 5 grids whose 3 x 3 interior the kernels write. Divergence starts at 9, so a cell the
// kernel wrote can be told from a ring cell it left alone.
struct Burn {
    FloatGrid fuel, divergence, density, temperature, oxygen;
    explicit Burn(float f, float d = 0.0f, float t = 20.0f)
        : fuel(filled(5, 5, f)),
          divergence(filled(5, 5, 9.0f)),
          density(filled(5, 5, d)),
          temperature(filled(5, 5, t)),
          oxygen(filled(5, 5, 0.0f)) {}
};

TEST(Combustion, OxidizedBurnOfThePartsExample) {
    // F = 0.75, dt = 0.5, burnRate = 0.5: maxBurn 0.25.
    Burn b(0.75f, 0.1f);
    // maxBurn = 0.5 * 0.5 = 0.25 is below F, so fuel drops to 0.5. Divergence is overwritten, not
    // added to 9, with 2.0 / 0.5 * 0.25 = 1.0. Density gains 3.0 * 0.25 and reaches 0.85.
    QUICKKernels2D::combustOxidized(b.fuel, b.divergence, b.density, b.temperature, 0.5, 2.0, 100.0,
                                    3.0, 0.5);
    EXPECT_EQ(b.fuel(2, 2), 0.5f);
    EXPECT_FLOAT_EQ(b.divergence(2, 2), 2.0f / 0.5f * 0.25f);
    EXPECT_FLOAT_EQ(b.density(2, 2), 0.1f + 3.0f * 0.25f);
    EXPECT_GE(b.temperature(2, 2), 100.0f);
    // The ring is not touched.
    EXPECT_EQ(b.divergence(0, 2), 9.0f);
    EXPECT_EQ(b.fuel(0, 0), 0.75f);

    // Less fuel than the limit burns completely, heating in proportion.
    Burn small(0.1f);
    // F = 0.1 is below maxBurn 0.25, so all of it burns. Heat scales by 0.1 / 0.25, which gives
    // 40, and density gains 1.0 * 0.1.
    QUICKKernels2D::combustOxidized(small.fuel, small.divergence, small.density, small.temperature,
                                    0.5, 1.0, 100.0, 1.0, 0.5);
    EXPECT_EQ(small.fuel(1, 1), 0.0f);
    EXPECT_NEAR(small.temperature(1, 1), 0.1f / 0.25f * 100.0f, 1e-4);
    EXPECT_NEAR(small.density(1, 1), 0.1f, 1e-7);
}

TEST(Combustion, UnoxidizedBurnNeedsOxygen) {
    // Dense smoke everywhere: no oxygen, nothing burns.
    Burn smoky(0.75f, 1.0f);
    // With density 1.0 the kernel finds no oxygen, so nothing burns. Divergence is still
    // overwritten with 0, and the temperature keeps its 20.
    QUICKKernels2D::combustUnoxidized(smoky.fuel, smoky.divergence, smoky.density,
                                      smoky.temperature, smoky.oxygen, nullptr, 0.5, 2.0, 100.0,
                                      1.0, 0.5);
    EXPECT_EQ(smoky.fuel(2, 2), 0.75f);
    EXPECT_EQ(smoky.divergence(2, 2), 0.0f);
    EXPECT_EQ(smoky.temperature(2, 2), 20.0f);

    // Clean air with a little fuel: oxygen 1 - fuel limits the burn below maxBurn.
    Burn clean(0.2f);
    // dt 10 gives maxBurn 5, far above the fuel, so fuel 0.2 and oxygen 0.8 are the limits. The
    // divergence becomes 1.0 / 0.5 * 0.2 = 0.4.
    QUICKKernels2D::combustUnoxidized(clean.fuel, clean.divergence, clean.density,
                                      clean.temperature, clean.oxygen, nullptr, 10.0, 1.0, 100.0,
                                      1.0, 0.5);
    EXPECT_FLOAT_EQ(clean.oxygen(2, 2), 0.8f);
    // burnt = min(F = 0.2, M = 5, Oavg = 0.8) = 0.2.
    EXPECT_EQ(clean.fuel(2, 2), 0.0f);
    EXPECT_FLOAT_EQ(clean.divergence(2, 2), 1.0f / 0.5f * 0.2f);

    // Oxygen limited: fuel 0.9 leaves Oavg 0.1.
    Burn rich(0.9f);
    // Fuel 0.9 leaves oxygen 0.1, the smallest limit, so 0.1 burns and 0.8 of the fuel remains.
    QUICKKernels2D::combustUnoxidized(rich.fuel, rich.divergence, rich.density, rich.temperature,
                                      rich.oxygen, nullptr, 10.0, 1.0, 100.0, 1.0, 0.5);
    EXPECT_NEAR(rich.fuel(2, 2), 0.8f, 1e-6);

    // Oxygen is 0 inside obstacles.
    Burn walled(0.2f);
    FloatGrid mask = filled(5, 5, 0.0f);
    mask(2, 2) = 1.0f;
    // The mask marks (2, 2) solid, and oxygen there must read 0.
    QUICKKernels2D::combustUnoxidized(walled.fuel, walled.divergence, walled.density,
                                      walled.temperature, walled.oxygen, &mask, 10.0, 1.0, 100.0,
                                      1.0, 0.5);
    EXPECT_EQ(walled.oxygen(2, 2), 0.0f);
}

// dt 0 gives maxBurn 0. Heating by burnt / maxBurn, as in the small-fuel case, would be 0 / 0
// here, so the test requires the temperature to stay at 20.
TEST(Combustion, ZeroBurnRateBurnsNothingAndLeavesTemperature) {
    for (bool oxidized : {true, false}) {
        Burn b(0.5f);
        if (oxidized) {
            QUICKKernels2D::combustOxidized(b.fuel, b.divergence, b.density, b.temperature, 0.0,
                                            2.0, 100.0, 1.0, 0.5);
        } else {
            QUICKKernels2D::combustUnoxidized(b.fuel, b.divergence, b.density, b.temperature,
                                              b.oxygen, nullptr, 0.0, 2.0, 100.0, 1.0, 0.5);
        }
        EXPECT_EQ(b.fuel(2, 2), 0.5f);
        EXPECT_EQ(b.divergence(2, 2), 0.0f);
        EXPECT_EQ(b.density(2, 2), 0.0f);
        EXPECT_EQ(b.temperature(2, 2), 20.0f);  // not NaN
    }
}

// Recomputes the tap count: s = 4 D dt, peak = (pi s)^-1.5, x = 0.001 * peak clamped to [0, 1],
// and n = max(trunc(sqrt(-s ln x) / h), 2). For h 1, D 20, dt 0.5: s = 40, peak is about 7.1e-4,
// ln x is about -14.16, and sqrt(566) is about 23.8, so n = 23. For D 1, dt 0.04 the root is about
// 0.97, so the floor of 2 applies.
TEST(HeatKernel, WeightsAreNormalisedAndFollowTheTapRule) {
    struct Case {
        double h, D, dt;
    };
    for (Case c : {Case{1.0, 20.0, 0.5}, Case{1.0, 1.0, 0.04}, Case{2.0, 5.0, 0.3},
                   Case{1.0, 0.001, 0.01}}) {
        FloatGrid taps;
        makeGaussianKernel1D(taps, c.h, c.D, c.dt, 0.001);
        const double s = 4.0 * c.D * c.dt;
        const double peak = std::pow(3.14159265358979 * s, -1.5);
        const double x = std::max(std::min(0.001 * peak, 1.0), 0.0);
        const unsigned n = std::max(unsigned(std::sqrt(-c.D * c.dt * 4.0 * std::log(x)) / c.h), 2u);
        ASSERT_EQ(taps.nx, n) << c.D;
        double sum = taps[0];
        // The taps are one half of a symmetric kernel with tap 0 at the centre, so taps[0] plus
        // twice every other tap must sum to 1.
        for (unsigned k = 1; k < n; ++k) sum += 2.0 * taps[k];
        EXPECT_NEAR(sum, 1.0, 1e-6);
        for (unsigned k = 1; k < n; ++k) {
            EXPECT_LE(taps[k], taps[k - 1]);
            EXPECT_NEAR(taps[k] / taps[0], std::exp(-(k * c.h) * (k * c.h) / s), 1e-5);
        }
    }
    // threshold * peak >= 1: the logarithm is 0 and the kernel has 2 taps.
    FloatGrid taps;
    // s = 4e-5 puts the peak near 7.1e5, so 0.001 * peak clamps to 1.
    makeGaussianKernel1D(taps, 1.0, 0.001, 0.01, 0.001);
    EXPECT_EQ(taps.nx, 2u);
    // No time to diffuse over: the identity, not inf and NaN weights.
    for (double dt : {0.0, 1e-320}) {
        makeGaussianKernel1D(taps, 1.0, 20.0, dt, 0.001);
        ASSERT_EQ(taps.nx, 2u);
        EXPECT_EQ(taps[0], 1.0f);
        EXPECT_EQ(taps[1], 0.0f);
    }
}

// A small solver with sources the tests set cell by cell.
struct Fixture {
    // resize makes a 10 x 8 interior, so the solver grids are 12 x 10 with a ring, matching the
    // source grids.
    QUICKKernels2D solver;
    FloatGrid fuel, density, temperature, temperatureMask, divergence, obstacle;
    FloatGrid color[4];
    Fixture() {
        solver.reset();
        solver.resize(10, 8);
        for (FloatGrid* g : {&fuel, &density, &temperature, &temperatureMask, &divergence,
                             &obstacle, &color[0], &color[1], &color[2], &color[3]})
            *g = filled(12, 10, 0.0f);
    }
    // Passes a full set of sources. Each flag hands over the fixture's grid or nullptr, the
    // temperature mask goes with the temperature, and colors = n hands over the first n colour
    // grids.
    void sources(bool withFuel, bool withDensity, bool withTemperature, bool withDivergence,
                 bool withObstacle = false, int colors = 0) {
        solver.setSources({.temperature = withTemperature ? &temperature : nullptr,
                           .temperatureMask = withTemperature ? &temperatureMask : nullptr,
                           .density = withDensity ? &density : nullptr,
                           .fuel = withFuel ? &fuel : nullptr,
                           .divergence = withDivergence ? &divergence : nullptr,
                           .obstacleMask = withObstacle ? &obstacle : nullptr,
                           .colorRed = colors > 0 ? &color[0] : nullptr,
                           .colorGreen = colors > 1 ? &color[1] : nullptr,
                           .colorBlue = colors > 2 ? &color[2] : nullptr,
                           .colorAlpha = colors > 3 ? &color[3] : nullptr});
    }
};

using fmrtest::sameBits;

// Density, temperature and U are set to non-zero values, so a step that advected them would show.
// Only Divergence may change, and it is cleared in every cell. Texture coordinates move only when
// the second argument is true.
TEST(ScalarStep, WithoutSourcesOnlyTheDivergenceIsTouched) {
    Fixture f;
    f.solver.grid(G::Density).fill(0.3f);
    f.solver.grid(G::Temperature).fill(40.0f);
    f.solver.grid(G::Divergence).fill(5.0f);
    f.solver.velocityU()->fill(0.2f);
    FloatGrid density, temperature, texU;
    density.copyFrom(*f.solver.density());
    temperature.copyFrom(*f.solver.temperature());
    texU.copyFrom(*f.solver.textureU());
    f.sources(false, false, false, false);
    f.solver.stepScalars(0.5, false);
    EXPECT_TRUE(sameBits(density, *f.solver.density()));
    EXPECT_TRUE(sameBits(temperature, *f.solver.temperature()));
    EXPECT_TRUE(sameBits(texU, *f.solver.textureU()));
    for (std::size_t i = 0; i < f.solver.grid(G::Divergence).size(); ++i)
        ASSERT_EQ(f.solver.grid(G::Divergence)[i], 0.0f);
    // Texture coordinates are advected when enabled.
    f.solver.stepScalars(0.5, true);
    EXPECT_FALSE(sameBits(texU, *f.solver.textureU()));
}

TEST(ScalarStep, DivergenceSourceIsAddedOnTheInteriorOnly) {
    Fixture f;
    f.divergence.fill(0.25f);  // ring included
    f.sources(false, false, false, true);
    for (int step = 0; step < 3; ++step) f.solver.stepScalars(0.5, false);
    const FloatGrid& d = f.solver.grid(G::Divergence);
    EXPECT_EQ(d(3, 3), 0.25f);  // no fuel: zeroed, then the source added once per step
    // The source covers the ring too, yet ring cells such as (0, 3) and the corner (11, 9) stay 0.
    EXPECT_EQ(d(0, 3), 0.0f);
    EXPECT_EQ(d(11, 9), 0.0f);
    // With fuel, combustion overwrites the interior and the ring never accumulates.
    Fixture g;
    g.divergence.fill(0.25f);
    g.sources(true, false, false, true);
    for (int step = 0; step < 4; ++step) g.solver.stepScalars(0.5, false);
    EXPECT_EQ(g.solver.grid(G::Divergence)(0, 4), 0.0f);
    EXPECT_EQ(g.solver.grid(G::Divergence)(5, 9), 0.0f);
}

// One 0.25 step burns the 3 x 3 fuel block, feeding density, temperature and divergence at (5, 4).
// Rows 0 and 9 and columns 0 and 11 must then be 0 in fuel, density and temperature.
TEST(ScalarStep, FuelFeedsDensityAndTemperatureAndRingsAreZero) {
    Fixture f;
    f.solver.parameters.burnModel = 0;
    for (unsigned y = 3; y <= 5; ++y)
        for (unsigned x = 4; x <= 6; ++x) f.fuel(x, y) = 1.0f;
    f.sources(true, false, false, false);
    f.solver.stepScalars(0.25, false);
    EXPECT_GT((*f.solver.density())(5, 4), 0.0f);
    EXPECT_GT((*f.solver.temperature())(5, 4), 0.0f);
    EXPECT_GT(f.solver.grid(G::Divergence)(5, 4), 0.0f);
    for (FloatGrid* g : {f.solver.fuel(), f.solver.density(), f.solver.temperature()}) {
        for (unsigned x = 0; x < 12; ++x) {
            EXPECT_EQ((*g)(x, 0), 0.0f);
            EXPECT_EQ((*g)(x, 9), 0.0f);
        }
        for (unsigned y = 0; y < 10; ++y) {
            EXPECT_EQ((*g)(0, y), 0.0f);
            EXPECT_EQ((*g)(11, y), 0.0f);
        }
    }
}

// With diffusion off, the source 300 is imposed only where the mask exceeds 0.5. The imposed value
// is then limited to heatCreation, whose default is 100.
TEST(ScalarStep, NonAdditiveTemperatureIsSetOnlyUnderTheMask) {
    Fixture f;
    f.solver.parameters.heatDiffusion = 0.0;
    f.solver.parameters.temperatureAdditive = false;
    f.solver.grid(G::Temperature).fill(0.0f);
    f.temperature.fill(300.0f);
    f.temperatureMask(4, 4) = 1.0f;
    f.temperatureMask(6, 4) = 0.5f;  // not strictly above 0.5
    f.sources(false, false, true, false);
    f.solver.stepScalars(0.1, false);
    EXPECT_EQ((*f.solver.temperature())(4, 4), 100.0f);  // clamped to heatCreation
    EXPECT_EQ((*f.solver.temperature())(6, 4), 0.0f);
}

TEST(ScalarStep, ColourNeedsAllFourSourcesAndObstaclesZeroIt) {
    Fixture f;
    f.solver.grid(G::ColorRed).fill(0.5f);
    f.color[0].fill(1.0f);
    f.sources(false, false, false, false, false, 3);
    f.solver.stepScalars(0.1, false);
    EXPECT_EQ((*f.solver.colorGrid0())(3, 3), 0.5f);  // three sources: untouched

    f.color[3](3, 3) = 1.0f;  // alpha source selects where red is imposed
    f.obstacle(5, 5) = 1.0f;
    f.solver.grid(G::ColorRed).fill(0.5f);
    f.sources(false, false, false, false, true, 4);
    f.solver.stepScalars(0.1, false);
    EXPECT_EQ((*f.solver.colorGrid0())(3, 3), 1.0f);
    // Alpha is 0 at (4, 4), so red there keeps 0.5.
    EXPECT_EQ((*f.solver.colorGrid0())(4, 4), 0.5f);
    EXPECT_EQ((*f.solver.colorGrid0())(5, 5), 0.0f);
    EXPECT_EQ((*f.solver.colorGrid3())(3, 3), 1.0f);
    EXPECT_EQ((*f.solver.colorGrid0())(0, 3), 0.0f);
}

// The same step and heatDiffusion keep the same buffer and tap count, while heatDiffusion 40 needs
// more taps.
TEST(ScalarStep, HeatKernelIsCachedByStepAndDiffusion) {
    Fixture f;
    f.sources(false, false, true, false);
    f.solver.stepScalars(0.5, false);
    const float* first = f.solver.heatDiffusionKernel().data;
    unsigned taps = f.solver.heatDiffusionKernel().nx;
    f.solver.stepScalars(0.5, false);
    EXPECT_EQ(f.solver.heatDiffusionKernel().data, first);
    EXPECT_EQ(f.solver.heatDiffusionKernel().nx, taps);
    f.solver.parameters.heatDiffusion = 40.0;
    f.solver.stepScalars(0.5, false);
    EXPECT_GT(f.solver.heatDiffusionKernel().nx, taps);
    f.solver.reset();  // the cache survives reset
    EXPECT_GT(f.solver.heatDiffusionKernel().nx, taps);
}

// U = 0.3 moves the coordinates. Each ring cell then copies its interior neighbour, a corner
// copies its diagonal neighbour, and every value stays in [0, 1].
TEST(ScalarStep, TextureCoordinateRingCopiesItsNeighbours) {
    Fixture f;
    f.solver.velocityU()->fill(0.3f);
    f.sources(false, false, false, false);
    f.solver.stepScalars(0.5, true);
    const FloatGrid& tu = *f.solver.textureU();
    EXPECT_EQ(tu(0, 4), tu(1, 4));
    EXPECT_EQ(tu(11, 4), tu(10, 4));
    EXPECT_EQ(tu(5, 0), tu(5, 1));
    EXPECT_EQ(tu(0, 0), tu(1, 1));
    for (std::size_t i = 0; i < tu.size(); ++i) {
        EXPECT_GE(tu[i], 0.0f);
        EXPECT_LE(tu[i], 1.0f);
    }
}

// Fuel never burns inside an obstacle: whatever the fuel's advection leaves in a
// solid cell is cleared before the burn, with or without texture coordinates (whose
// grids pass through the same back buffer) and in both burn models.
TEST(ScalarStep, NothingBurnsInsideObstacles) {
    // Four runs cover texture off and on with burn model 0 and 1, and SCOPED_TRACE tags each
    // failure with its run.
    for (const bool texture : {false, true})
        for (const int burnModel : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "texture " << texture << ", model " << burnModel);
            Fixture f;
            f.solver.parameters.burnModel = burnModel;
            f.solver.parameters.heatDiffusion = 0.0;
            // A fuel row at y 7 that V = -0.5 carries towards smaller y, into the solid block at x
            // 4..6, y 2..4.
            for (unsigned x = 3; x <= 7; ++x) f.fuel(x, 7) = 1.0f;
            for (unsigned y = 2; y <= 4; ++y)
                for (unsigned x = 4; x <= 6; ++x) f.obstacle(x, y) = 1.0f;
            f.sources(true, false, false, false, true);
            f.solver.velocityV()->fill(-0.5f);  // towards the obstacle
            for (int step = 0; step < 6; ++step) f.solver.stepScalars(0.25, texture);
            for (unsigned y = 2; y <= 4; ++y)
                for (unsigned x = 4; x <= 6; ++x) {
                    EXPECT_EQ((*f.solver.fuel())(x, y), 0.0f) << x << "," << y;
                    EXPECT_EQ((*f.solver.temperature())(x, y), 0.0f) << x << "," << y;
                }
            // (5, 7) is in the fuel row outside the block. A hot cell there shows the block stays
            // cold because of the mask, not because no fire started.
            EXPECT_GT((*f.solver.temperature())(5, 7), 0.0f);  // the fuel outside burns
        }
}

// Diffusion 20 over a ramp of 10 x would show any change. At dt 0 the heat kernel is the identity
// and the fuel is all zero, so the grid must return bit for bit.
TEST(ScalarStep, ZeroStepKeepsTheTemperature) {
    Fixture f;
    f.solver.parameters.heatDiffusion = 20.0;
    f.solver.grid(G::Temperature).fill(0.0f);
    for (unsigned y = 1; y <= 8; ++y)
        for (unsigned x = 1; x <= 10; ++x) f.solver.grid(G::Temperature)(x, y) = 10.0f * float(x);
    FloatGrid before;
    before.copyFrom(*f.solver.temperature());
    f.sources(true, false, false, false);  // fuel, nothing in it
    f.solver.stepScalars(0.0, false);
    EXPECT_TRUE(sameBits(before, *f.solver.temperature()));
}

}  // namespace
}  // namespace fmr

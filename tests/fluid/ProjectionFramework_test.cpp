/*
 * Tests ProjectionFramework::project driven by a Multigrid and a framework subclass that counts
 * its divergence and gradient callbacks and records the factor passed to them. Each test builds
 * equal-size velocity, pressure and divergence grids with a one-cell ring around an n x n
 * interior, sizes the Multigrid to that interior, then calls project. The checks cover callback
 * counts, the reported cycle count and time, the divergence left in u and v, ring clearing of the
 * optional grids, and the exception raised on NaN input.
 */
#include <gtest/gtest.h>

#include <limits>

#include "PressureTestSupport.h"
#include "fluid/Multigrid.h"
#include "fluid/Projection.h"
#include "fluid/ProjectionFramework.h"
#include "runtime/Exception.h"
#include "runtime/GridMath.h"

namespace fmr {
namespace {

// A framework over the cell-centred layout of the QUICK solver: div := -divergence
// (the multigrid's right-hand side), and the matching gradient subtraction.
class StaggeredFramework : public ProjectionFramework {
public:
    // The factor c does not affect the kernel; it is only recorded so tests can see which value
    // project handed down.
    void computeDivergence(FloatGrid* div, FloatGrid* u, FloatGrid* v, float c) override {
        ++divergenceCalls;
        lastFactor = c;
        computeNegDivergence(*div, *u, *v);
    }
    void subtractGradient(FloatGrid* u, FloatGrid* v, FloatGrid* pressure, float c) override {
        ++gradientCalls;
        lastFactor = c;
        subtractPressureGradient(*u, *v, *pressure);
    }
    // Counters start at zero for each instance, and each test makes its own framework.
    int divergenceCalls = 0;
    int gradientCalls = 0;
    float lastFactor = 0.0f;
};

TEST(ProjectionFramework, ProjectsWithMultigrid) {
    const std::uint32_t n = 24, W = n + 2;
    FloatGrid u(W, W), v(W, W), p(W, W), div(W, W);
    testing::fillRandom(u, 1u);
    testing::fillRandom(v, 2u);
    // Zeroes the ring of both velocity grids, so the boundary faces carry no flow into the box.
    for (FloatGrid* g : {&u, &v})
        for (std::uint32_t i = 0; i < W; ++i) {
            (*g)(i, 0) = (*g)(i, W - 1) = (*g)(0, i) = (*g)(W - 1, i) = 0.0f;
        }
    Multigrid mg;
    mg.resize(n, n);
    StaggeredFramework fw;
    SimulationParameters params;
    params.multigridTolerance = 1e-4;
    std::int32_t cycles = 0;
    double seconds = 0.0;
    // No mask and no optional grids; 0.25 is expected to reach both callbacks unchanged.
    ProjectionFramework::project(mg, fw, nullptr, nullptr, nullptr, 0.25f, u, v, p, div, params,
                                 &cycles, &seconds, nullptr);
    EXPECT_EQ(fw.divergenceCalls, 1);
    EXPECT_EQ(fw.gradientCalls, 1);
    EXPECT_EQ(fw.lastFactor, 0.25f);
    EXPECT_GT(cycles, 0);
    EXPECT_LE(cycles, params.multigridMaxCycles);
    EXPECT_GE(seconds, 0.0);
    // Starts at 2 because the divergence stencil reads x - 1 and y - 1, so only cells whose four
    // faces are all interior are checked; the tolerance sits just above the 1e-4 solver tolerance.
    for (std::uint32_t y = 2; y + 1 < W; ++y)
        for (std::uint32_t x = 2; x + 1 < W; ++x)
            EXPECT_NEAR(u(x, y) - u(x - 1, y) + v(x, y) - v(x, y - 1), 0.0f, 1.1e-4f);
}

TEST(ProjectionFramework, MaskSelectsCycleLimitAndClearsRings) {
    const std::uint32_t n = 32, W = n + 2;
    FloatGrid u(W, W), v(W, W), p(W, W), div(W, W), mask(W, W), a(W, W), b(W, W);
    testing::fillRandom(u, 3u);
    testing::fillRandom(v, 4u);
    a.fill(7.0f);
    b.fill(8.0f);
    Multigrid mg;
    mg.resize(n, n);
    StaggeredFramework fw;
    SimulationParameters params;
    // A tolerance of 0 cannot be met, so the solve runs to its cycle limit; with a mask given,
    // that limit is multigridMaxCyclesWithSource.
    params.multigridTolerance = 0.0;
    std::int32_t cycles = 0;
    double seconds = 0.0;
    ProjectionFramework::project(mg, fw, &mask, &a, &b, 1.0f, u, v, p, div, params, &cycles,
                                 &seconds, nullptr);
    EXPECT_EQ(cycles, params.multigridMaxCyclesWithSource);
    // The ring of each optional grid is cleared while interior values such as a(1, 1) keep their
    // fill of 7.
    EXPECT_TRUE(testing::ringIsZero(a));
    EXPECT_TRUE(testing::ringIsZero(b));
    EXPECT_EQ(a(1, 1), 7.0f);

    // Without a mask: the other limit (small enough to stay above the float floor).
    testing::fillRandom(u, 5u);
    testing::fillRandom(v, 6u);
    // Set apart from the masked limit so the count shows which of the two limits was used.
    params.multigridMaxCycles = 3;
    ProjectionFramework::project(mg, fw, nullptr, &a, &b, 1.0f, u, v, p, div, params, &cycles,
                                 &seconds, nullptr);
    EXPECT_EQ(cycles, 3);
}

TEST(ProjectionFramework, NotANumberThrowsAfterTheGradientStep) {
    const std::uint32_t n = 8, W = n + 2;
    FloatGrid u(W, W), v(W, W), p(W, W), div(W, W);
    // A single NaN in u spreads through the divergence into the solve.
    u(3, 3) = std::numeric_limits<float>::quiet_NaN();
    Multigrid mg;
    mg.resize(n, n);
    StaggeredFramework fw;
    SimulationParameters params;
    std::int32_t cycles = 0;
    double seconds = 0.0;
    try {
        ProjectionFramework::project(mg, fw, nullptr, nullptr, nullptr, 1.0f, u, v, p, div, params,
                                     &cycles, &seconds, nullptr);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.message, "Floating point error during linear solving");
    }
    // The gradient callback still ran once, so the throw comes after the gradient step and not
    // inside the solve.
    EXPECT_EQ(fw.gradientCalls, 1);
}

}  // namespace
}  // namespace fmr

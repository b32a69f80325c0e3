// Semi-Lagrangian advection of cell fields and of face velocities: rest, linear
// fields, no overshoot at a step, the two-sided form, clamping at the edge and the
// smallest grids.
#include <gtest/gtest.h>

#include <cmath>

#include "FrontTestSupport.h"
#include "fronttrack/FaceAdvection.h"
#include "fronttrack/GridSampling.h"
#include "fronttrack/SemiLagrangian.h"

namespace {

using fmr::DepartureConstants;
using fmr::FloatGrid;
using namespace fronttest;

struct Flow {
    FloatGrid u, v;
    Flow(unsigned W, unsigned H, float uu, float vv)
        : u(makeGrid(W + 1, H, [&](float, float) { return uu; })),
          v(makeGrid(W, H + 1, [&](float, float) { return vv; })) {}
};

FloatGrid advected(const FloatGrid& F, const Flow& flow, float dt, bool threeStages) {
    FloatGrid X(F.nx, F.ny), Y(F.nx, F.ny), out(F.nx, F.ny);
    const DepartureConstants k(dt, 1.0f, threeStages);
    fmr::departurePoints(X, Y, k, {&flow.u, &flow.v}, nullptr, nullptr);
    fmr::advectField(out, F, X, Y);
    return out;
}

TEST(SemiLagrangian, AtRestInteriorValuesStayExactly) {
    FloatGrid F =
        makeGrid(12, 9, [](float x, float y) { return std::sin(1.7f * x) + 0.3f * y * y; });
    const Flow rest(12, 9, 0.0f, 0.0f);
    for (bool three : {false, true}) {
        const FloatGrid out = advected(F, rest, 0.7f, three);
        for (unsigned y = 1; y + 1 < 9; ++y)
            for (unsigned x = 1; x + 1 < 12; ++x) EXPECT_EQ(out(x, y), F(x, y)) << x << "," << y;
    }
}

TEST(SemiLagrangian, LinearFieldsAreAdvectedExactly) {
    const unsigned W = 20, H = 16;
    auto T = [](float x, float y) { return 0.2f + 0.01f * x + 0.005f * y; };
    const FloatGrid F = makeGrid(W, H, T);
    const Flow flow(W, H, 0.7f, -0.4f);
    for (bool three : {false, true}) {
        SCOPED_TRACE(three);
        const float dt = 0.9f;
        const FloatGrid out = advected(F, flow, dt, three);
        for (unsigned y = 1; y + 1 < H; ++y)
            for (unsigned x = 1; x + 1 < W; ++x) {
                const float X = std::max(0.0f, float(x) - 0.7f * dt);
                const float Y = std::min(float(H - 1), float(y) + 0.4f * dt);
                EXPECT_NEAR(out(x, y), T(X, Y), 2e-6f) << x << "," << y;
            }
    }
}

TEST(SemiLagrangian, StepProfileIsNeverOvershot) {
    const unsigned W = 24, H = 8;
    const FloatGrid F = makeGrid(W, H, [](float x, float) { return x < 10 ? 1.0f : 0.0f; });
    for (float u : {0.3f, 0.5f, 0.9f, -0.35f}) {
        const Flow flow(W, H, u, 0.1f);
        for (bool three : {false, true}) {
            const FloatGrid out = advected(F, flow, 1.0f, three);
            for (unsigned y = 1; y + 1 < H; ++y)
                for (unsigned x = 1; x + 1 < W; ++x) {
                    EXPECT_GE(out(x, y), 0.0f);
                    EXPECT_LE(out(x, y), 1.0f);
                }
        }
    }
}

TEST(SemiLagrangian, DeparturePointsAreClampedToTheGrid) {
    const unsigned W = 10, H = 8;
    const FloatGrid F = makeGrid(W, H, [](float x, float y) { return x + 10.0f * y; });
    const Flow flow(W, H, 50.0f, -50.0f);
    const FloatGrid out = advected(F, flow, 1.0f, false);
    for (unsigned y = 1; y + 1 < H; ++y)
        for (unsigned x = 1; x + 1 < W; ++x) EXPECT_EQ(out(x, y), F(0, H - 1));
}

TEST(SemiLagrangian, OutsideCellsSeeTheInsideValueNotTheInsideField) {
    const unsigned W = 16, H = 6;
    const FloatGrid phi = makeGrid(W, H, [](float x, float) { return x - 7.5f; });
    const FloatGrid T = makeGrid(W, H, [](float x, float) { return x < 8 ? 0.9f : 0.1f; });
    FloatGrid side(W, H), out(W, H), X(W, H), Y(W, H);
    fmr::substituteInside(side, T, phi, 0.3f);
    const Flow flow(W, H, 0.6f, 0.0f);  // from the inside outwards
    fmr::departurePoints(X, Y, DepartureConstants(1.0f, 1.0f, false), {&flow.u, &flow.v}, nullptr,
                         nullptr);
    fmr::advectTwoSided(out, T, side, phi, X, Y);
    for (unsigned y = 1; y + 1 < H; ++y) {
        EXPECT_GT(out(8, y), 0.1f) << y;  // moved towards the inside value 0.3, never 0.9
        EXPECT_EQ(out(7, y), 0.9f);       // inside keeps its own field
        for (unsigned x = 8; x + 1 < W; ++x) EXPECT_LE(out(x, y), 0.3f);
    }
}

TEST(SemiLagrangian, SmallestGridsSampleBilinearly) {
    // One interior cell: the 4 x 4 stencil does not fit, the sample stays inside.
    for (unsigned W : {3u, 4u}) {
        const FloatGrid F = makeGrid(W, 3, [](float x, float y) { return x + y; });
        const Flow flow(W, 3, 0.25f, 0.25f);
        const FloatGrid out = advected(F, flow, 1.0f, false);
        EXPECT_NEAR(out(1, 1), 1.5f, 1e-6f);
    }
    EXPECT_EQ(fmr::sampling::limitedCubic(FloatGrid(3, 3), 1.0f, 1.0f), 0.0f);
}

TEST(FaceAdvection, UniformFlowAndLinearFaceFieldsAreExact) {
    const unsigned W = 14, H = 10;  // cells
    const Flow flow(W, H, 0.6f, 0.3f);
    auto lin = [](float x, float y) { return 1.0f + 0.02f * x - 0.01f * y; };
    const FloatGrid inU = makeGrid(W + 1, H, lin);
    const FloatGrid inV = makeGrid(W, H + 1, lin);
    for (bool three : {false, true}) {
        SCOPED_TRACE(three);
        const fmr::FaceAdvectionCoefficients k({&flow.u, &flow.v}, 0.5f, 1.0f, three);
        FloatGrid outU(W + 1, H), outV(W, H + 1);
        fmr::advectFacesU(k, outU, inU);
        fmr::advectFacesV(k, outV, inV);
        for (unsigned y = 1; y + 1 < H; ++y)
            for (unsigned x = 1; x < W; ++x)
                EXPECT_NEAR(outU(x, y), lin(float(x) - 0.3f, std::max(0.0f, float(y) - 0.15f)),
                            2e-6f);
        for (unsigned y = 1; y < H; ++y)
            for (unsigned x = 1; x + 1 < W; ++x)
                EXPECT_NEAR(outV(x, y), lin(std::max(0.0f, float(x) - 0.3f), float(y) - 0.15f),
                            2e-6f);
        EXPECT_EQ(outU(0, 3), 0.0f);  // border faces are not written
        EXPECT_EQ(outV(3, 0), 0.0f);
    }
}

}  // namespace

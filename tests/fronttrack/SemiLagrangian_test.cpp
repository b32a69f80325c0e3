// Semi-Lagrangian advection of cell fields and of face velocities: rest, linear
// fields, no overshoot at a step, the two-sided form, clamping at the edge, the
// smallest grids, and departure points through shears and other flows that vary
// over the grid.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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

// A flow linear in space, in cells per unit time at cell coordinates (x, y):
// u = u0 + ux x + uy y, v = v0 + vx x + vy y. Bilinear samples of its faces are
// exact, so a departure point traced through the face grids is the tracing rule
// applied to the flow itself.
struct LinearFlow {
    const char* name;
    double u0, ux, uy, v0, vx, vy;

    void at(double x, double y, double& u, double& v) const {
        u = u0 + ux * x + uy * y;
        v = v0 + vx * x + vy * y;
    }
    // The face grids of a W x H cell grid: u face (i, j) at (i - 0.5, j), v face
    // (i, j) at (i, j - 0.5).
    Flow faces(unsigned W, unsigned H) const {
        Flow f(W, H, 0.0f, 0.0f);
        fillGrid(f.u, [&](float i, float j) { return float(u0 + ux * (i - 0.5) + uy * j); });
        fillGrid(f.v, [&](float i, float j) { return float(v0 + vx * i + vy * (j - 0.5)); });
        return f;
    }
    // Where the point at (x, y) was c time units (dt / h) ago: the midpoint rule, or
    // Ralston's three stages.
    void departure(double x, double y, double c, bool threeStages, double& X, double& Y) const {
        double u1, v1, u2, v2;
        at(x, y, u1, v1);
        if (!threeStages) {
            at(x - 0.5 * c * u1, y - 0.5 * c * v1, u2, v2);
            X = x - c * u2;
            Y = y - c * v2;
            return;
        }
        double u3, v3;
        at(x - 0.5 * c * u1, y - 0.5 * c * v1, u2, v2);
        at(x - 0.75 * c * u2, y - 0.75 * c * v2, u3, v3);
        X = x - c * (2.0 / 9.0 * u1 + 1.0 / 3.0 * u2 + 4.0 / 9.0 * u3);
        Y = y - c * (2.0 / 9.0 * v1 + 1.0 / 3.0 * v2 + 4.0 / 9.0 * v3);
    }
};

// Shears, whose paths both rules trace exactly (x'' is constant along them), a
// strain and a rotation; each stays within a cell and a half of every interior
// cell in one step.
const LinearFlow kLinearFlows[] = {
    {"shear under a rise", 0.0, 0.0, 0.08, 0.6, 0.0, 0.0},
    {"shear across a drift", -0.5, 0.0, 0.0, 0.0, 0.07, 0.0},
    {"strain", 0.2, 0.05, 0.0, -0.1, 0.0, -0.05},
    {"rotation", 0.0, 0.0, -0.06, 0.0, 0.06, 0.0},
};

TEST(SemiLagrangian, ShearFlowsTakeEveryCellCentreBackAlongItsPath) {
    // The two shears' exact paths, against which the rules are checked first.
    const double c = 1.25, x = 7.0, y = 11.0;
    for (bool three : {false, true}) {
        double X, Y;
        kLinearFlows[0].departure(x, y, c, three, X, Y);
        EXPECT_NEAR(X, x - 0.08 * (y * c - 0.6 * c * c / 2.0), 1e-12);
        EXPECT_NEAR(Y, y - 0.6 * c, 1e-12);
        kLinearFlows[1].departure(x, y, c, three, X, Y);
        EXPECT_NEAR(X, x + 0.5 * c, 1e-12);
        EXPECT_NEAR(Y, y - 0.07 * (x * c + 0.5 * c * c / 2.0), 1e-12);
    }

    const unsigned W = 24, H = 20;
    for (const LinearFlow& flow : kLinearFlows) {
        const Flow faces = flow.faces(W, H);
        for (bool three : {false, true}) {
            SCOPED_TRACE(std::string(flow.name) + (three ? ", three stages" : ", midpoint"));
            FloatGrid X(W, H), Y(W, H);
            fmr::departurePoints(X, Y, DepartureConstants(float(c), 1.0f, three),
                                 {&faces.u, &faces.v}, nullptr, nullptr);
            int wrong = 0;
            for (unsigned y = 3; y + 3 < H; ++y)
                for (unsigned x = 3; x + 3 < W; ++x) {
                    double wantX, wantY;
                    flow.departure(x, y, c, three, wantX, wantY);
                    if ((std::fabs(X(x, y) - wantX) > 1e-4 || std::fabs(Y(x, y) - wantY) > 1e-4) &&
                        ++wrong <= 3)
                        ADD_FAILURE() << "cell " << x << "," << y << ": " << X(x, y) << ","
                                      << Y(x, y) << " for " << wantX << "," << wantY;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(SemiLagrangian, WithTwoPairsEachCellIsTracedThroughItsOwnSide) {
    // Inside the front (level set <= 0, NaN counting as outside) the rotation,
    // outside the shear.
    const unsigned W = 24, H = 20;
    const double c = 1.25;
    const LinearFlow& outside = kLinearFlows[0];
    const LinearFlow& inside = kLinearFlows[3];
    const Flow outsideFaces = outside.faces(W, H), insideFaces = inside.faces(W, H);
    FloatGrid phi = makeGrid(W, H, [](float x, float) { return x - 11.0f; });
    phi(5, 7) = std::numeric_limits<float>::quiet_NaN();
    for (bool three : {false, true}) {
        SCOPED_TRACE(three ? "three stages" : "midpoint");
        FloatGrid X(W, H), Y(W, H);
        const fmr::FaceVelocity in{&insideFaces.u, &insideFaces.v};
        fmr::departurePoints(X, Y, DepartureConstants(float(c), 1.0f, three),
                             {&outsideFaces.u, &outsideFaces.v}, &in, &phi);
        for (unsigned y = 3; y + 3 < H; ++y)
            for (unsigned x = 3; x + 3 < W; ++x) {
                const LinearFlow& flow = phi(x, y) <= 0.0f ? inside : outside;
                double wantX, wantY;
                flow.departure(x, y, c, three, wantX, wantY);
                ASSERT_NEAR(X(x, y), wantX, 1e-4) << flow.name << " at " << x << "," << y;
                ASSERT_NEAR(Y(x, y), wantY, 1e-4) << flow.name << " at " << x << "," << y;
            }
    }
}

TEST(FaceAdvection, LinearFlowsTakeEveryFaceBackAlongItsPath) {
    // Advected, the faces' own index coordinates give their departure points.
    const unsigned W = 24, H = 20;
    const double c = 1.25;
    const FloatGrid columnU = makeGrid(W + 1, H, [](float i, float) { return i; });
    const FloatGrid rowU = makeGrid(W + 1, H, [](float, float j) { return j; });
    const FloatGrid columnV = makeGrid(W, H + 1, [](float i, float) { return i; });
    const FloatGrid rowV = makeGrid(W, H + 1, [](float, float j) { return j; });
    for (const LinearFlow& flow : kLinearFlows) {
        const Flow faces = flow.faces(W, H);
        for (bool three : {false, true}) {
            SCOPED_TRACE(std::string(flow.name) + (three ? ", three stages" : ", midpoint"));
            const fmr::FaceAdvectionCoefficients k({&faces.u, &faces.v}, float(c), 1.0f, three);
            FloatGrid XU(W + 1, H), YU(W + 1, H), XV(W, H + 1), YV(W, H + 1);
            fmr::advectFacesU(k, XU, columnU);
            fmr::advectFacesU(k, YU, rowU);
            fmr::advectFacesV(k, XV, columnV);
            fmr::advectFacesV(k, YV, rowV);
            int wrong = 0;
            auto check = [&](const char* kind, unsigned i, unsigned j, float X, float Y,
                             double wantX, double wantY) {
                if ((std::fabs(X - wantX) > 1e-4 || std::fabs(Y - wantY) > 1e-4) && ++wrong <= 3)
                    ADD_FAILURE() << kind << " face " << i << "," << j << ": " << X << "," << Y
                                  << " for " << wantX << "," << wantY;
            };
            for (unsigned j = 3; j + 3 < H; ++j)
                for (unsigned i = 3; i + 3 < W; ++i) {
                    double X, Y;
                    flow.departure(i - 0.5, j, c, three, X, Y);  // u face (i, j)
                    check("u", i, j, XU(i, j), YU(i, j), X + 0.5, Y);
                    flow.departure(i, j - 0.5, c, three, X, Y);  // v face (i, j)
                    check("v", i, j, XV(i, j), YV(i, j), X, Y + 0.5);
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

}  // namespace

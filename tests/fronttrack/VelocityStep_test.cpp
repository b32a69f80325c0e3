// The velocity step: scheme choice, step limit, border signs, sources, buoyancy
// around one hot cell, the phase split, the projection with its jump terms, and
// refused time steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "FrontTestSupport.h"
#include "runtime/Exception.h"

namespace {

using fmr::CUSLKernels2D;
using fmr::FloatGrid;
using namespace fronttest;

// Fills every element, padding included, from a seeded Mersenne Twister, so each test run gets the
// same values in [−scale, scale).
void fillRandom(FloatGrid& g, unsigned seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = d(rng);
}

// A CFL number above 2 selects three stages, even 2.0001, while exactly 2.0 keeps two; once a
// front is present, two stages are expected even at CFL 3.
TEST(CUSLVelocityStep, CflNumberChoosesTheSchemeAndTheFrontPathAlwaysTwoStages) {
    struct Case {
        double cfl;
        bool front;
        int stages;
    };
    for (const Case& c :
         {Case{2.0, false, 2}, Case{2.0001, false, 3}, Case{1.0, false, 2}, Case{3.0, true, 2}}) {
        SCOPED_TRACE(c.cfl);
        auto s = makeSolver(8, 8);
        s->parameters.cflNumber = c.cfl;
        // An all-infinite front source still counts as a front for choosing the scheme, though it
        // places no front in the grid.
        FloatGrid front = makeGrid(10, 10, [](float, float) { return kInf; });
        Sources src;
        src.front = c.front ? &front : nullptr;
        src.applyTo(*s);
        subStep(*s, 0.1);
        EXPECT_EQ(s->lastVelocityStages(), c.stages);
    }
}

TEST(CUSLVelocityStep, StepLimit) {
    auto s = makeSolver(8, 8);
    Sources{}.applyTo(*s);
    // With zero velocity there is nothing to limit the step, so the returned limit is infinite.
    EXPECT_EQ(subStep(*s, 0.3), std::numeric_limits<double>::infinity());  // at rest
    s->parameters.cflNumber = 0.0;
    // A CFL number of 0 switches the limit off, and the dt passed in is returned as it stands.
    EXPECT_EQ(subStep(*s, 0.3), 0.3);  // no CFL limit: the step given
    s->parameters.cflNumber = 1.0;
    fillRandom(*s->velocityU(), 1, 1.0f);
    const double limit = subStep(*s, 0.1);
    EXPECT_TRUE(std::isfinite(limit));
    EXPECT_GT(limit, 0.0);
}

// Outer u faces must point out of the domain, non-positive at column 0 and non-negative at the
// last column, and likewise for v by row; the four corner faces of each phase grid must be zero.
TEST(CUSLVelocityStep, OuterFacesPointOutwardAndPhaseCornersAreZero) {
    for (bool front : {false, true}) {
        SCOPED_TRACE(front);
        auto s = makeSolver(12, 9, [](fmr::SimulationParameters& p) {
            p.Dcj = 0.5f;
            p.frontCoefficients[3] = 0.5;
        });
        fillRandom(*s->velocityU(), 2, 1.0f);
        fillRandom(*s->velocityV(), 3, 1.0f);
        // Level set x − 6.5 on the padded 12 × 9 grid puts the front mid-domain, so both phases
        // are in use in the front case.
        FloatGrid frontSource = makeGrid(14, 11, [](float x, float) { return x - 6.5f; });
        Sources src;
        src.front = front ? &frontSource : nullptr;
        src.applyTo(*s);
        subStep(*s, 0.2);
        // A second step checks that the signs still hold once the velocity has been advected
        // again.
        subStep(*s, 0.2);
        for (FloatGrid* u : {s->velocityU(), s->auxVelocityU1(), s->auxVelocityU2()}) {
            for (std::uint32_t y = 0; y < u->ny; ++y) {
                EXPECT_LE((*u)(0, y), 0.0f);
                EXPECT_GE((*u)(u->nx - 1, y), 0.0f);
            }
        }
        for (FloatGrid* v : {s->velocityV(), s->auxVelocityV1(), s->auxVelocityV2()}) {
            for (std::uint32_t x = 0; x < v->nx; ++x) {
                EXPECT_LE((*v)(x, 0), 0.0f);
                EXPECT_GE((*v)(x, v->ny - 1), 0.0f);
            }
        }
        for (FloatGrid* g :
             {s->auxVelocityU1(), s->auxVelocityV1(), s->auxVelocityU2(), s->auxVelocityV2()}) {
            EXPECT_EQ((*g)(0, 0), 0.0f);
            EXPECT_EQ((*g)(g->nx - 1, 0), 0.0f);
            EXPECT_EQ((*g)(0, g->ny - 1), 0.0f);
            EXPECT_EQ((*g)(g->nx - 1, g->ny - 1), 0.0f);
        }
    }
}

// Without a front the level set keeps its positive reset value everywhere, so both phases must
// equal the projected velocity bit for bit.
TEST(CUSLVelocityStep, WithTheLevelSetPositiveBothPhasesAreTheProjectedVelocity) {
    auto s = makeSolver(10, 10, [](fmr::SimulationParameters& p) { p.frontCoefficients[3] = 0.7; });
    fillRandom(*s->velocityU(), 4, 0.5f);
    fillRandom(*s->velocityV(), 5, 0.5f);
    Sources{}.applyTo(*s);
    subStep(*s, 0.2);
    for (std::size_t i = 0; i < s->velocityU()->size(); ++i) {
        ASSERT_EQ((*s->auxVelocityU1())[i], (*s->velocityU())[i]) << i;
        ASSERT_EQ((*s->auxVelocityU2())[i], (*s->velocityU())[i]) << i;
    }
    for (std::size_t i = 0; i < s->velocityV()->size(); ++i) {
        ASSERT_EQ((*s->auxVelocityV1())[i], (*s->velocityV())[i]) << i;
        ASSERT_EQ((*s->auxVelocityV2())[i], (*s->velocityV())[i]) << i;
    }
}

// Divergence of the face velocity at cell (x, y), grid units.
float faceDivergence(const FloatGrid& u, const FloatGrid& v, std::uint32_t x, std::uint32_t y) {
    // Net outflow of a cell in grid units, the difference of opposite faces, without dividing by
    // the cell size.
    return u(x + 1, y) - u(x, y) + v(x, y + 1) - v(x, y);
}

// With cell size 0.5 the grid-unit divergence is divided by h before being compared, and the
// solver's tolerance is scaled by 1/h to match.
TEST(CUSLVelocityStep, AfterProjectionTheDivergenceIsTheSource) {
    auto s = makeSolver(24, 20, [](fmr::SimulationParameters& p) {
        p.cellSize = 0.5;
        p.multigridMaxCycles = 30;
        p.multigridTolerance = 1e-4;
    });
    FloatGrid div = makeGrid(
        26, 22, [](float x, float y) { return 0.2f * std::sin(0.4f * x) * std::cos(0.3f * y); });
    Sources src;
    src.divergence = &div;
    src.applyTo(*s);
    subStep(*s, 0.1);
    const double h = s->parameters.cellSize;
    // Padded indices 1..24 and 1..20 cover the interior cells only.
    for (std::uint32_t y = 1; y <= 20; ++y)
        for (std::uint32_t x = 1; x <= 24; ++x)
            EXPECT_NEAR(faceDivergence(*s->velocityU(), *s->velocityV(), x, y) / h, div(x, y),
                        s->parameters.multigridTolerance / h)
                << x << "," << y;
}

TEST(CUSLVelocityStep, WithoutAFrontTheAdvectedVelocityIsKept) {
    // A uniform stream is divergence-free and advects into itself: it must survive
    // the projection, which builds u from the phases.
    auto s = makeSolver(16, 12);
    s->velocityU()->fill(1.0f);
    Sources{}.applyTo(*s);
    subStep(*s, 0.25);
    // For the 16-wide interior, u faces 1 to 17 are compared, including the two walls.
    for (std::uint32_t y = 1; y <= 12; ++y)
        for (std::uint32_t x = 1; x <= 17; ++x) EXPECT_NEAR((*s->velocityU())(x, y), 1.0f, 1e-5f);
}

TEST(CUSLVelocityStep, CellSourcesReachTheFacesAsTheMeanOfTheirTwoCells) {
    for (bool front : {false, true}) {
        SCOPED_TRACE(front);
        auto s = makeSolver(8, 6);
        FloatGrid su = makeGrid(10, 8, [](float x, float y) { return x + 10.0f * y; });
        FloatGrid sv = makeGrid(10, 8, [](float x, float y) { return 2.0f * x - y; });
        FloatGrid frontSource = makeGrid(10, 8, [](float, float) { return kInf; });
        Sources src;
        src.velocityU = &su;
        src.velocityV = &sv;
        src.front = front ? &frontSource : nullptr;
        src.applyTo(*s);
        const float dt = 0.5f;
        subStep(*s, dt);
        // Phase 2 after the sources and forces, before the projection.
        const FloatGrid& pu = *s->auxVelocityU3();
        const FloatGrid& pv = *s->auxVelocityV3();
        for (std::uint32_t y = 1; y <= 6; ++y)
            for (std::uint32_t x = 1; x <= 9; ++x)
                EXPECT_FLOAT_EQ(pu(x, y), 0.5f * dt * (su(x - 1, y) + su(x, y))) << x << "," << y;
        for (std::uint32_t y = 1; y <= 7; ++y)
            for (std::uint32_t x = 1; x <= 8; ++x)
                EXPECT_FLOAT_EQ(pv(x, y), 0.5f * dt * (sv(x, y - 1) + sv(x, y))) << x << "," << y;
    }
}

// One hot cell lifts the two v faces of that cell, below and above it, and one
// dense cell weighs on its two: nothing else moves. Through a velocity step (phase 2
// as the forces left it, before the projection) and on both phases directly.
TEST(CUSLVelocityStep, BuoyancyActsOnTheFacesBelowAndAboveAHotOrDenseCell) {
    // Gravity −0.25 and buoyancy 0.5 are chosen so that the expected face forces below come out
    // exact.
    auto s = makeSolver(12, 10, [](fmr::SimulationParameters& p) {
        p.buoyancy = 0.5;
        p.gravity = -0.25;
    });
    const float ambient = float(s->parameters.ambientTemperature);
    (*s->temperature())(5, 4) = ambient + 2.0f;
    (*s->density())(8, 6) = 0.75f;
    Sources{}.applyTo(*s);
    const float dt = 0.5f;
    s->stepVelocity(dt, nullptr);

    // The force of each v face: its two cells' heat lifts, their smoke weighs.
    const float lift = (2.0f * 0.5f) * (0.5f * dt);
    // A face gets half of each neighbouring cell's force times dt: lift = 2 × 0.5 × 0.25 = 0.25,
    // weight = −(0.75 × −0.25) × 0.25 = 0.046875.
    const float weight = -(0.75f * -0.25f) * (0.5f * dt);
    // Hot cell (5, 4) touches v faces (5, 4) and (5, 5), and dense cell (8, 6) touches v faces (8,
    // 6) and (8, 7); every other face expects 0.
    auto expected = [&](std::uint32_t i, std::uint32_t j) {
        if (i == 5 && (j == 4 || j == 5)) return lift;
        if (i == 8 && (j == 6 || j == 7)) return weight;
        return 0.0f;
    };
    const FloatGrid& phase2 = *s->auxVelocityV3();
    for (std::uint32_t j = 1; j <= 11; ++j)
        for (std::uint32_t i = 1; i <= 12; ++i)
            EXPECT_FLOAT_EQ(phase2(i, j), expected(i, j)) << "v face " << i << "," << j;

    // A 14 × 13 grid is the v shape for 12 × 10 cells; phase 1 starts at 0 and phase 2 at 1, so
    // the same force must appear on both as an increment.
    FloatGrid phase1V(14, 13), phase2V(14, 13);
    phase2V.fill(1.0f);
    CUSLKernels2D::addForces(phase1V, phase2V, 0.5f, ambient, *s->temperature(), -0.25f,
                             *s->density(), dt);
    for (std::uint32_t j = 1; j <= 11; ++j)
        for (std::uint32_t i = 1; i <= 12; ++i) {
            EXPECT_FLOAT_EQ(phase1V(i, j), expected(i, j)) << "v face " << i << "," << j;
            EXPECT_FLOAT_EQ(phase2V(i, j), 1.0f + expected(i, j)) << "v face " << i << "," << j;
        }
}

TEST(CUSLVelocityStep, JumpTermsOfDivergenceAndGradientAgree) {
    // With zero phases and zero pressure the gradient step leaves only the jump on
    // the faces across the front; its divergence must undo the divergence step's
    // jump terms exactly, whatever the cell size.
    for (double h : {1.0, 0.25, 3.0}) {
        SCOPED_TRACE(h);
        // Frontal coefficient 3 is set nonzero, matching the earlier tests that use one before the
        // phases differ.
        auto s =
            makeSolver(10, 10, [](fmr::SimulationParameters& p) { p.frontCoefficients[3] = 0.6; });
        s->parameters.cellSize = h;
        // The circular front, centre (5.3, 5.6) and radius 3.2, crosses many faces, and the
        // varying front speed makes the jumps differ from face to face.
        fillGrid(*s->levelSet(), [](float x, float y) {
            return std::sqrt((x - 5.3f) * (x - 5.3f) + (y - 5.6f) * (y - 5.6f)) - 3.2f;
        });
        fillGrid(*s->frontSpeed(), [](float x, float y) { return 1.0f + 0.1f * x - 0.05f * y; });
        FloatGrid div(12, 12), pressure(12, 12);
        FloatGrid& u = *s->velocityU();
        FloatGrid& v = *s->velocityV();
        const float dt = 0.4f;
        // Velocities and pressure start at zero, so the divergence holds only the jump terms, and
        // the gradient step writes only the jumps onto u and v.
        s->computeDivergence(&div, &u, &v, dt);
        s->subtractGradient(&u, &v, &pressure, dt);
        float largest = 0.0f;
        for (std::uint32_t y = 1; y <= 10; ++y)
            for (std::uint32_t x = 1; x <= 10; ++x) {
                largest = std::max(largest, std::fabs(div(x, y)));
                // Each cell's jump divergence plus the net outflow of the jumped faces must cancel
                // to within 1e-5.
                EXPECT_NEAR(div(x, y) + faceDivergence(u, v, x, y), 0.0f, 1e-5f) << x << "," << y;
            }
        // This guards against passing trivially with both sides at zero.
        EXPECT_GT(largest, 0.01f);  // the front does contribute
    }
}

TEST(CUSLVelocityStep, TimeStepsThatAreNotPositiveAreRefused) {
    auto s = makeSolver(6, 6);
    Sources{}.applyTo(*s);
    // Zero, negative, NaN and infinite steps must each be refused by both the scalar and the
    // velocity step.
    for (double dt : {0.0, -0.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(dt);
        EXPECT_THROW(s->stepScalars(dt, false), fmr::Exception);
        EXPECT_THROW(s->stepVelocity(dt, nullptr), fmr::Exception);
    }
    // The refused steps must leave the fields untouched, so cell (3, 3) still holds the reset
    // temperature of 20.
    EXPECT_EQ((*s->temperature())(3, 3), 20.0f);
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FluidTestSupport.h"
#include "fluid/QUICKAdvection.h"
#include "fluid/QUICKKernels2D.h"

namespace fmr {
namespace {

using fluidtest::makeGrid;

FloatGrid constant(unsigned W, unsigned H, float value) {
    return makeGrid(W, H, [=](float, float) { return value; });
}

struct Advection {
    unsigned W, H;
    FloatGrid q, out, rate, u, v;
    Advection(unsigned W_, unsigned H_) : W(W_), H(H_) {
        q.resize(W, H);
        out = constant(W, H, 7.0f);
        rate = constant(W, H, 0.0f);
        u = constant(W, H, 0.0f);
        v = constant(W, H, 0.0f);
    }
    template <class Range, class Term = quick::plain>
    void run(float dt, float dtPrev, const FloatGrid* obstacle = nullptr,
             const FloatGrid* source = nullptr, float dissipation = 0.0f, float heat = 1e9f) {
        ScalarAdvectionFields f;
        f.q = &q;
        f.out = &out;
        f.source = source;
        f.densityDissipation = dissipation;
        f.heatCreation = heat;
        advectScalarQUICK<Range, Term>(f, rate, u, v, obstacle, 1.0f, dt, dtPrev);
    }
};

TEST(QuickFaceValue, ExactForQuadraticsInBothDirections) {
    // q(s) = 1 + 0.5 s + 0.25 s^2 sampled at s = -1, 0, 1, 2: the face at s = 0.5.
    auto q = [](float s) { return 1.0f + 0.5f * s + 0.25f * s * s; };
    EXPECT_EQ(quickFaceValue(1.0f, q(-1), q(0), q(1), q(2)), q(0.5f));
    EXPECT_EQ(quickFaceValue(0.0f, q(-1), q(0), q(1), q(2)), q(0.5f));  // zero counts positive
    EXPECT_EQ(quickFaceValue(-1.0f, q(-1), q(0), q(1), q(2)), q(0.5f));
}

TEST(QuickAdvection, RateOfQuadraticProfileIsExactDerivative) {
    // Uniform flow in +x and -x over q = 1 + 0.5 x + 0.25 x^2: the QUICK faces are
    // exact, so the rate at interior QUICK cells is -(q(x+1/2) - q(x-1/2)) * speed.
    for (float speed : {1.0f, -1.0f}) {
        Advection a(12, 7);
        a.q = makeGrid(12, 7, [](float x, float) { return 1.0f + 0.5f * x + 0.25f * x * x; });
        a.u = constant(12, 7, speed);
        a.run<quick::temperature>(0.5f, 0.0f);
        for (unsigned y = 1; y <= 5; ++y) {
            for (unsigned x = 2; x <= 9; ++x) {
                float fx = float(x);
                // q(x+1/2) - q(x-1/2) = 0.5 + 0.5 x exactly.
                float expected = -speed * (0.5f + 0.5f * fx);
                EXPECT_EQ(a.rate(x, y), expected) << x << "," << y << " speed " << speed;
                EXPECT_EQ(a.out(x, y), a.q(x, y) + 0.5f * expected);
            }
        }
    }
}

TEST(QuickAdvection, RateOfQuadraticProfileInY) {
    Advection a(7, 12);
    a.q = makeGrid(7, 12, [](float, float y) { return 2.0f - 0.5f * y + 0.25f * y * y; });
    a.v = constant(7, 12, 1.0f);
    a.run<quick::temperature>(1.0f, 0.0f);
    for (unsigned y = 2; y <= 9; ++y) {
        float fy = float(y);
        // q(y+1/2) - q(y-1/2) = -0.5 + 0.5 y.
        EXPECT_EQ(a.rate(3, y), -(-0.5f + 0.5f * fy)) << y;
    }
}

TEST(QuickAdvection, BorderCellsUseFirstOrderUpwind) {
    Advection a(8, 6);
    a.q = makeGrid(8, 6, [](float x, float y) { return 1.0f + x * x + 0.5f * y; });
    a.u = makeGrid(8, 6, [](float x, float) { return x < 1.0f ? 2.0f : 1.0f; });  // uW=2 at x=1
    a.run<quick::temperature>(1.0f, 0.0f);
    // x = 1: uE + uW >= 0 -> Fx = uE q[1] - uW q[0]; y = 1 row (v = 0): Fy = 0.
    float fx = 1.0f * a.q(1, 2) - 2.0f * a.q(0, 2);
    EXPECT_EQ(a.rate(1, 2), -fx);
    // x = W-2 = 6: uE = uW = 1.
    EXPECT_EQ(a.rate(6, 2), -(a.q(6, 2) - a.q(5, 2)));
    // Opposite flow at x = 1 where uE = -uW: the zero sum counts as positive.
    Advection b(8, 6);
    b.q = makeGrid(8, 6, [](float x, float) { return 3.0f + x; });
    b.u = makeGrid(8, 6, [](float x, float) { return x < 1.0f ? 1.0f : -1.0f; });
    b.run<quick::temperature>(1.0f, 0.0f);
    EXPECT_EQ(b.rate(1, 3), -(-1.0f * b.q(1, 3) - 1.0f * b.q(0, 3)));
}

TEST(QuickAdvection, AdamsBashforthUpdateMatchesFormula) {
    const float dt = 0.2f, dtPrev = 0.3f;
    AdamsBashforthCoefficients k = scalarAdamsBashforthCoefficients(dt, dtPrev);
    EXPECT_EQ(k.a, dt / dtPrev);
    EXPECT_EQ(k.b, float(double(dtPrev) + double(dt) / 2));
    EXPECT_EQ(k.c, float(double(dt) / 2));
    AdamsBashforthCoefficients euler = scalarAdamsBashforthCoefficients(dt, 0.0f);
    EXPECT_EQ(euler.a, 1.0f);
    EXPECT_EQ(euler.b, dt);
    EXPECT_EQ(euler.c, 0.0f);

    Advection a(10, 9);
    a.q = makeGrid(10, 9, [](float x, float y) { return std::sin(x * 0.7f) + 0.1f * y + 2.0f; });
    a.u = makeGrid(10, 9, [](float x, float y) { return 0.3f * std::cos(x + y); });
    a.v = makeGrid(10, 9, [](float x, float y) { return 0.2f * std::sin(x - y); });
    FloatGrid prev = makeGrid(10, 9, [](float x, float y) { return 0.05f * (x - y); });
    // The rate alone, from a forward-Euler run on a copy.
    Advection e(10, 9);
    e.q.copyFrom(a.q);
    e.u.copyFrom(a.u);
    e.v.copyFrom(a.v);
    e.run<quick::temperature>(dt, 0.0f);
    a.rate.copyFrom(prev);
    a.run<quick::temperature>(dt, dtPrev);
    for (unsigned y = 1; y <= 7; ++y) {
        for (unsigned x = 1; x <= 8; ++x) {
            double rate = e.rate(x, y);
            double expected = a.q(x, y) + (double(dt) / dtPrev) * ((dtPrev + dt / 2.0) * rate -
                                                                   (dt / 2.0) * prev(x, y));
            EXPECT_NEAR(a.out(x, y), expected, 1e-5) << x << "," << y;
            EXPECT_EQ(a.rate(x, y), e.rate(x, y));  // the new rate replaces the old one
        }
    }
}

TEST(QuickAdvection, AtRestKeepsValueAndStoresZeroRate) {
    Advection a(6, 6);
    a.q = makeGrid(6, 6, [](float x, float y) { return 0.1f * x + 0.05f * y; });
    a.rate = constant(6, 6, 0.5f);
    a.run<quick::unit>(0.1f, 0.1f);
    AdamsBashforthCoefficients k = scalarAdamsBashforthCoefficients(0.1f, 0.1f);
    for (unsigned y = 1; y <= 4; ++y)
        for (unsigned x = 1; x <= 4; ++x) {
            float expected = a.q(x, y) + k.a * (k.b * 0.0f - k.c * 0.5f);
            EXPECT_EQ(a.out(x, y), std::max(expected, 0.0f));
            EXPECT_EQ(a.rate(x, y), 0.0f);
        }
    // The ghost ring of the output is never written.
    EXPECT_EQ(a.out(0, 0), 7.0f);
    EXPECT_EQ(a.out(5, 3), 7.0f);
}

TEST(QuickAdvection, ClampsEachRange) {
    Advection a(3, 3);
    // One interior cell, at rest: out = q on a first step.
    auto runOne = [&](float q, auto range, auto term) {
        a.q = constant(3, 3, q);
        a.run<decltype(range), decltype(term)>(1.0f, 0.0f, nullptr, nullptr, 0.0f, 100.0f);
        return a.out(1, 1);
    };
    const quick::plain none;
    EXPECT_EQ(runOne(-0.5f, quick::positive{}, none), 0.0f);
    EXPECT_EQ(runOne(5.0f, quick::positive{}, none), 5.0f);
    EXPECT_EQ(runOne(2.0f, quick::smoke{}, quick::decay{}), 1.5f);
    EXPECT_EQ(runOne(-1.0f, quick::smoke{}, quick::decay{}), 0.0f);
    EXPECT_EQ(runOne(1.2f, quick::unit{}, none), 1.0f);
    EXPECT_EQ(runOne(-300.0f, quick::temperature{}, none), -273.0f);
    EXPECT_EQ(runOne(150.0f, quick::temperature{}, none), 100.0f);
    EXPECT_EQ(runOne(std::numeric_limits<float>::quiet_NaN(), quick::temperature{}, none), -273.0f);
}

TEST(QuickAdvection, SourceAndDecayTerms) {
    Advection a(5, 5);
    a.q = constant(5, 5, 0.5f);
    FloatGrid source = constant(5, 5, 0.25f);
    a.run<quick::smoke, quick::source>(1.0f, 0.0f, nullptr, &source, 0.1f);
    EXPECT_FLOAT_EQ(a.rate(2, 2), 0.25f - 0.1f * 0.5f);
    EXPECT_FLOAT_EQ(a.out(2, 2), 0.5f + 0.2f);
    a.run<quick::smoke, quick::decay>(1.0f, 0.0f, nullptr, nullptr, 0.1f);
    EXPECT_FLOAT_EQ(a.rate(2, 2), -0.05f);
    a.run<quick::positive, quick::source>(1.0f, 0.0f, nullptr, &source);
    EXPECT_FLOAT_EQ(a.out(2, 2), 0.75f);
}

TEST(QuickAdvection, BumpIsConservedAwayFromBorders) {
    const unsigned W = 40, H = 36;
    Advection a(W, H);
    a.q = makeGrid(W, H, [](float x, float y) {
        float dx = x - 18.0f, dy = y - 17.0f;
        return 300.0f * std::exp(-(dx * dx + dy * dy) / 12.0f);
    });
    a.u = constant(W, H, 0.4f);
    a.v = constant(W, H, -0.3f);
    a.out = constant(W, H, 0.0f);  // the ring the buffers exchange stays empty
    double before = 0.0;
    for (unsigned y = 1; y < H - 1; ++y)
        for (unsigned x = 1; x < W - 1; ++x) before += a.q(x, y);
    float dtPrev = 0.0f;
    for (int step = 0; step < 10; ++step) {
        a.run<quick::temperature>(0.5f, dtPrev);
        dtPrev = 0.5f;
        a.q.swap(a.out);
    }
    double after = 0.0;
    for (unsigned y = 1; y < H - 1; ++y)
        for (unsigned x = 1; x < W - 1; ++x) after += a.q(x, y);
    EXPECT_NEAR(after, before, 1e-5 * before);
    // It moved with the flow: the maximum is now right of and above the start.
    unsigned bestX = 0, bestY = 0;
    for (unsigned y = 1; y < H - 1; ++y)
        for (unsigned x = 1; x < W - 1; ++x)
            if (a.q(x, y) > a.q(bestX, bestY)) bestX = x, bestY = y;
    EXPECT_GT(bestX, 18u);
    EXPECT_LT(bestY, 17u);
}

TEST(QuickAdvection, ObstacleKernelSkipsSolidsAndFallsBackNearThem) {
    const unsigned W = 10, H = 8;
    Advection plain(W, H), solid(W, H);
    for (Advection* a : {&plain, &solid}) {
        a->q = makeGrid(W, H, [](float x, float y) { return 1.0f + 0.3f * x * x + 0.1f * y; });
        a->u = constant(W, H, 1.0f);
        a->rate = constant(W, H, 9.0f);
    }
    FloatGrid mask = constant(W, H, 0.0f);
    mask(4, 3) = 1.0f;
    FloatGrid empty = constant(W, H, 0.0f);
    plain.run<quick::temperature>(0.5f, 0.0f);
    solid.run<quick::temperature>(0.5f, 0.0f, &mask);
    // The solid cell is left untouched in both outputs.
    EXPECT_EQ(solid.out(4, 3), 7.0f);
    EXPECT_EQ(solid.rate(4, 3), 9.0f);
    // Its west neighbour at x = 5 falls back to first order: uE + uW >= 0.
    float q = solid.q(5, 3), qw = solid.q(4, 3);
    EXPECT_EQ(solid.rate(5, 3), -(1.0f * q - 1.0f * qw));
    // Cells whose stencil sees no solid match the plain kernel.
    EXPECT_EQ(solid.rate(8, 6), plain.rate(8, 6));
    // An all-fluid mask gives the plain kernel's results.
    Advection again(W, H);
    again.q.copyFrom(plain.q);
    again.u.copyFrom(plain.u);
    again.run<quick::temperature>(0.5f, 0.0f, &empty);
    for (unsigned y = 1; y < H - 1; ++y)
        for (unsigned x = 1; x < W - 1; ++x) EXPECT_EQ(again.out(x, y), plain.out(x, y));
}

TEST(QuickAdvection, NonConservativeFormKeepsLinearProfileTransported) {
    // A linear ramp carried by uniform flow: the advective rate is -u dq/dx.
    Advection a(12, 6);
    a.q = makeGrid(12, 6, [](float x, float) { return 0.05f * x; });
    a.u = constant(12, 6, 0.5f);
    a.run<quick::unit, quick::nonConservative>(0.2f, 0.0f);
    for (unsigned x = 1; x <= 10; ++x) EXPECT_NEAR(a.rate(x, 3), -0.5f * 0.05f, 1e-7) << x;
}

TEST(MomentumAdvection, UniformFlowHasZeroRateAndBordersUseAdjacentNodes) {
    const unsigned W = 9, H = 7;
    FloatGrid u = constant(W, H, 0.7f), v = constant(W, H, -0.2f);
    FloatGrid ru = constant(W, H, 5.0f), rv = constant(W, H, 5.0f);
    QUICKKernels2D::advectVelocity(ru, rv, u, v, nullptr, 1.0f);
    for (unsigned y = 1; y < H - 1; ++y)
        for (unsigned x = 1; x < W - 1; ++x) {
            EXPECT_EQ(ru(x, y), 0.0f);
            EXPECT_EQ(rv(x, y), 0.0f);
        }
    EXPECT_EQ(ru(0, 0), 5.0f);  // ring untouched

    // A u ramp along x: at x = 1 the far node u[x-2] is replaced by u[x-1].
    FloatGrid ramp = makeGrid(W, H, [](float x, float) { return 1.0f + 0.5f * x; });
    FloatGrid zero = constant(W, H, 0.0f);
    QUICKKernels2D::advectVelocity(ru, rv, ramp, zero, nullptr, 2.0f);
    auto quick = [](float w, float LL, float L, float R, float RR) {
        return quickFaceValue(w, LL, L, R, RR);
    };
    const unsigned y = 3;
    auto uAt = [&](int x) { return ramp(unsigned(x), y); };
    for (int x : {1, 4, int(W) - 2}) {
        int xm2 = x < 2 ? x - 1 : x - 2;
        int xp2 = x >= int(W) - 2 ? x + 1 : x + 2;
        float uCE = (uAt(x) + uAt(x + 1)) * 0.5f, uCW = (uAt(x - 1) + uAt(x)) * 0.5f;
        float qE = quick(uCE, uAt(x - 1), uAt(x), uAt(x + 1), uAt(xp2));
        float qW = quick(uCW, uAt(xm2), uAt(x - 1), uAt(x), uAt(x + 1));
        EXPECT_EQ(ru(unsigned(x), y), -(((qE * qE - qW * qW) + 0.0f) - 0.0f) / 2.0f) << x;
    }
}

TEST(MomentumAdvection, ObstacleVariantSkipsSolidCellsAndFacesIntoThem) {
    const unsigned W = 8, H = 8;
    FloatGrid u = makeGrid(W, H, [](float x, float y) { return 0.1f * x - 0.05f * y; });
    FloatGrid v = makeGrid(W, H, [](float x, float y) { return 0.02f * x * y; });
    FloatGrid mask = constant(W, H, 0.0f);
    mask(4, 4) = 1.0f;
    FloatGrid ru = constant(W, H, 3.0f), rv = constant(W, H, 3.0f);
    QUICKKernels2D::advectVelocity(ru, rv, u, v, &mask, 1.0f);
    EXPECT_EQ(ru(4, 4), 3.0f);  // solid cell: neither rate
    EXPECT_EQ(rv(4, 4), 3.0f);
    EXPECT_EQ(ru(3, 4), 3.0f);  // u face into the solid cell to the right
    EXPECT_EQ(rv(4, 3), 3.0f);  // v face into the solid cell below
    EXPECT_NE(ru(2, 2), 3.0f);
    EXPECT_TRUE(std::isfinite(ru(5, 4)));
}

}  // namespace
}  // namespace fmr

// The front step driven directly with a front source: the front moves at the speed
// law's value, the curvature law, a shrinking circle's radius history, the third-
// order law's bookkeeping and which cells it counts as on the front, and the
// temperature and density rules around the front.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "FrontTestSupport.h"
#include "fronttrack/FrontSpeedLaw.h"
#include "runtime/GridMath.h"

namespace {

using fmr::CUSLKernels2D;
using fmr::FloatGrid;
using namespace fronttest;

// A quiet medium: no cooling, no dissipation, a front speed law D = Dcj - c kappa.
void frontParameters(fmr::SimulationParameters& p) {
    p.cooling = 0.0;
    p.densityDissipation = 0.0;
    p.Dcj = 1.0f;
}

// Front source on the first step only, as a seeded front; afterwards none (+inf).
struct SeededFront {
    FloatGrid seed, none;
    Sources sources;
    template <class F>
    SeededFront(unsigned W, unsigned H, F phi)
        : seed(makeGrid(W, H, phi)), none(makeGrid(W, H, [](float, float) { return kInf; })) {
        sources.front = &seed;
    }
    void step(CUSLKernels2D& s, double dt) {
        sources.applyTo(s);
        subStep(s, dt);
        sources.front = &none;
    }
};

TEST(FrontPhysics, PlanarFrontMovesAtTheLawsSpeed) {
    auto s = makeSolver(40, 10, frontParameters);
    SeededFront front(42, 12, [](float x, float) { return x - 20.5f; });
    for (int n = 0; n < 12; ++n) {
        front.step(*s, 0.25);
        // The ring is kept outside, so the rows next to it bend towards it; the
        // rows away from the ring move exactly.
        for (unsigned y = 3; y <= 8; ++y)
            ASSERT_NEAR(zeroCrossing(*s->levelSet(), y), 20.5f - 0.25f * float(n), 1e-4f)
                << "step " << n << " row " << y;
    }
    // Inside cells keep the inside temperature; the velocity stays at rest.
    EXPECT_EQ((*s->temperature())(10, 5), float(s->parameters.frontCoefficients[0]));
    EXPECT_EQ(fmr::absMax(*s->velocityU()), 0.0f);
}

float distanceTo(float x, float y, float cx, float cy) { return std::hypot(x - cx, y - cy); }

TEST(FrontPhysics, CircleFrontSpeedFollowsTheCurvatureLaw) {
    const float cx = 24.5f, cy = 24.3f, R = 10.0f;
    auto s = makeSolver(48, 48, [](fmr::SimulationParameters& p) {
        frontParameters(p);
        p.dsdCoefficients[2] = 2.0f;  // D = 1 + 2 / r on a circle of radius r
    });
    SeededFront front(50, 50, [&](float x, float y) { return distanceTo(x, y, cx, cy) - R; });
    front.step(*s, 0.1);
    // D interpolated to where the front crosses each row and column.
    const FloatGrid& phi = *s->levelSet();
    const FloatGrid& D = *s->frontSpeed();
    int frontCells = 0;
    auto check = [&](unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
        const float a = phi(x0, y0), b = phi(x1, y1);
        if (!(a * b < 0.0f)) return;
        ++frontCells;
        const float theta = a / (a - b);
        const float d = D(x0, y0) + (D(x1, y1) - D(x0, y0)) * theta;
        EXPECT_GE(d, 1.182f) << x0 << "," << y0;
        EXPECT_LE(d, 1.220f) << x0 << "," << y0;
    };
    for (unsigned y = 1; y <= 48; ++y)
        for (unsigned x = 1; x <= 48; ++x) {
            check(x, y, x + 1, y);
            check(x, y, x, y + 1);
        }
    EXPECT_GE(frontCells, 60);
}

// Mean radius of the zero set: each cell next to the front estimates it as its
// distance from the centre minus its level set.
float frontRadius(const FloatGrid& phi, float cx, float cy) {
    double sum = 0.0;
    int n = 0;
    for (unsigned y = 1; y + 1 < phi.ny; ++y)
        for (unsigned x = 1; x + 1 < phi.nx; ++x)
            if (std::fabs(phi(x, y)) < 1.0f) {
                sum += distanceTo(float(x), float(y), cx, cy) - phi(x, y);
                ++n;
            }
    return n ? float(sum / n) : 0.0f;
}

TEST(FrontPhysics, ShrinkingCircleKeepsItsRadiusHistory) {
    const float cx = 32.4f, cy = 31.7f, R0 = 14.17f;
    auto s = makeSolver(64, 64, frontParameters);  // c = 0: D = Dcj = 1
    SeededFront front(66, 66, [&](float x, float y) { return distanceTo(x, y, cx, cy) - R0; });
    for (int n = 0; n < 9; ++n) {
        front.step(*s, 0.5);
        EXPECT_NEAR(frontRadius(*s->levelSet(), cx, cy), R0 - 0.5f * float(n), 0.3f) << n;
    }
    EXPECT_NEAR(frontRadius(*s->levelSet(), cx, cy), 10.17f, 0.3f);
}

TEST(FrontPhysics, ThirdOrderLawWithZeroCoefficientsIntegratesTheRate) {
    // All law coefficients 0: D'' = 0, so D' keeps its value and D moves by D' dt
    // at the front; fast marching carries both over the grid.
    auto s = makeSolver(30, 30, [](fmr::SimulationParameters& p) {
        frontParameters(p);
        p.dsdOrder = 1;
    });
    s->frontSpeedRateGrid().fill(0.5f);
    SeededFront front(32, 32,
                      [](float x, float y) { return distanceTo(x, y, 15.2f, 14.9f) - 7.0f; });
    front.step(*s, 0.2);
    for (unsigned y = 1; y <= 30; ++y)
        for (unsigned x = 1; x <= 30; ++x) {
            ASSERT_FLOAT_EQ((*s->frontSpeed())(x, y), 1.0f + 0.5f * 0.2f) << x << "," << y;
            ASSERT_FLOAT_EQ(s->frontSpeedRateGrid()(x, y), 0.5f) << x << "," << y;
        }
}

// A cell is on the front when its level set changes sign to any of its four
// neighbours. One inside cell, on each side of the centre cell in turn (and on a
// diagonal, where the centre is no front cell): the third-order law updates exactly
// that cell and its four neighbours and leaves every other cell to the extension.
TEST(FrontPhysics, TheFrontCellsOfOneInsideCellAreItAndItsFourNeighbours) {
    struct Case {
        const char* side;
        int dx, dy;
    } cases[] = {
        {"right", 1, 0}, {"left", -1, 0}, {"below", 0, -1}, {"above", 0, 1}, {"diagonal", 1, 1}};
    // All coefficients 0: a front cell keeps D = 1 (D' = 0), the others become +inf.
    const fmr::DsdLaw law{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const FloatGrid kappa(11, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("inside cell ") + c.side + " of the centre");
        const int ix = 5 + c.dx, iy = 5 + c.dy;
        FloatGrid phi = makeGrid(11, 11, [](float, float) { return 2.0f; });
        phi(ix, iy) = -1.0f;
        FloatGrid D = makeGrid(11, 11, [](float, float) { return 1.0f; });
        FloatGrid rate(11, 11);
        fmr::thirdOrderFrontSpeed(D, rate, phi, kappa, kappa, law, 0.1f);
        for (int y = 1; y < 10; ++y)
            for (int x = 1; x < 10; ++x) {
                const bool front = std::abs(x - ix) + std::abs(y - iy) <= 1;
                EXPECT_EQ(D(x, y), front ? 1.0f : kInf) << "cell " << x << "," << y;
            }
    }
}

TEST(FrontPhysics, ThirdOrderLawWithoutFrontCellsKeepsTheSpeed) {
    auto s = makeSolver(20, 16, [](fmr::SimulationParameters& p) {
        frontParameters(p);
        p.dsdOrder = 1;
        p.Dcj = 0.75f;
    });
    FloatGrid none = makeGrid(22, 18, [](float, float) { return kInf; });
    Sources src;
    src.front = &none;
    src.applyTo(*s);
    LogTail log;
    subStep(*s, 0.1);
    subStep(*s, 0.1);
    for (unsigned y = 1; y <= 16; ++y)
        for (unsigned x = 1; x <= 20; ++x)
            ASSERT_EQ((*s->frontSpeed())(x, y), 0.75f) << x << "," << y;
    EXPECT_EQ(log.countStartingWith("FMM: narrow band empty"), 0);
}

TEST(FrontPhysics, PerCellTroubleIsLoggedAFewTimesAndCounted) {
    auto s = makeSolver(30, 30, [](fmr::SimulationParameters& p) {
        frontParameters(p);
        p.dsdOrder = 1;
    });
    s->frontSpeedRateGrid().fill(kInf);  // every front cell's D' is infinite
    SeededFront front(32, 32,
                      [](float x, float y) { return distanceTo(x, y, 15.2f, 14.9f) - 7.0f; });
    LogTail log;
    front.sources.applyTo(*s);
    s->stepScalars(0.2, false);  // an infinite speed would stop the projection
    EXPECT_EQ(log.countStartingWith("Ddet_i is nan"), 4);  // three lines and the count
    int summaries = 0;
    for (const std::string& line : log.lines())
        if (line.rfind("Ddet_i is nan (", 0) == 0) {
            ++summaries;
            EXPECT_NE(line.find(" cells this step)"), std::string::npos) << line;
        }
    EXPECT_EQ(summaries, 1);
    EXPECT_LE(log.countStartingWith("Ddet_new is huge"), 4);
}

TEST(FrontPhysics, TemperatureSourceRules) {
    // Additive: dt times the source is added; otherwise the source is a floor.
    struct Case {
        bool additive;
        float expected;
    };
    for (const Case& c : {Case{true, 0.25f}, Case{false, 0.5f}}) {
        SCOPED_TRACE(c.additive);
        auto s =
            makeSolver(10, 10, [](fmr::SimulationParameters& p) { p.ambientTemperature = 0.0; });
        s->parameters.temperatureAdditive = c.additive;
        FloatGrid source = makeGrid(12, 12, [](float x, float y) {
            return (x >= 4 && x <= 7 && y >= 4 && y <= 7) ? 0.5f : 0.0f;
        });
        Sources src;
        src.temperature = &source;
        src.applyTo(*s);
        subStep(*s, 0.5);
        EXPECT_FLOAT_EQ((*s->temperature())(5, 5), c.expected);
        EXPECT_EQ((*s->temperature())(1, 1), 0.0f);
    }
}

TEST(FrontPhysics, WithoutSourcesScalarsAreLeftAlone) {
    auto s = makeSolver(8, 8);
    (*s->density())(4, 4) = 3.0f;  // beyond the clamp: untouched means untouched
    Sources{}.applyTo(*s);
    LogTail log;
    s->stepScalars(0.5, false);
    EXPECT_EQ((*s->density())(4, 4), 3.0f);
    EXPECT_EQ((*s->temperature())(4, 4), 20.0f);
    EXPECT_EQ(log.countStartingWith("min(DC) = 0 max(DC) = 0 avg(DC) = 0"), 1);
}

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "PressureTestSupport.h"
#include "fluid/Multigrid.h"
#include "runtime/Exception.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"
#include "runtime/ProgressReceiver.h"

namespace fmr {
namespace {

using testing::denseReferenceSolve;
using testing::fillRandom;
using testing::maxResidual;

struct LambdaReceiver : ProgressReceiver {
    std::function<bool(int, int)> fn;
    explicit LambdaReceiver(std::function<bool(int, int)> f) : fn(std::move(f)) {}
    bool progress(int done, int total) override { return fn(done, total); }
};

// Worst ratio of max |residual| between consecutive V(2,2) cycles (the first one
// against max |b|), from a seeded random right-hand side with a zero boundary.
// Cycles that start within a margin of the float round-off floor are not counted:
// there the residual measures rounding, not convergence.
double worstReduction(std::uint32_t nx, std::uint32_t ny, int cycles) {
    Multigrid mg;
    mg.resize(nx, ny);
    FloatGrid b(nx + 2, ny + 2), x(nx + 2, ny + 2);
    fillRandom(b, 1234u + nx * 7u + ny);
    for (std::uint32_t y = 0; y < b.ny; ++y)
        for (std::uint32_t xx = 0; xx < b.nx; ++xx)
            if (xx == 0 || y == 0 || xx + 1 == b.nx || y + 1 == b.ny) b(xx, y) = 0.0f;
    double prev = absMax(b);
    double worst = 0.0;
    for (int n = 1; n <= cycles; ++n) {
        x.fill(0.0f);
        std::int32_t it = 0;
        const double res = mg.solve(x, b, &it, n, 0.0f, nullptr);
        if (prev <= 512.0 * FLT_EPSILON * absMax(x)) break;
        worst = std::max(worst, res / prev);
        prev = res;
    }
    return worst;
}

struct LevelCase {
    std::uint32_t nx, ny;
    std::vector<std::array<std::uint32_t, 2>> interiors;
    std::vector<std::array<float, 2>> spacings;
};

TEST(Multigrid, LevelCountsAndSpacingPairs) {
    const LevelCase cases[] = {
        {1, 1, {{1, 1}}, {{1, 1}}},
        {4, 2, {{4, 2}, {2, 1}, {1, 1}}, {{1, 1}, {1, 1}, {1, 1}}},
        {5, 3, {{5, 3}, {2, 1}, {1, 1}}, {{1, 1}, {2, 2}, {2, 2}}},
        {64,
         64,
         {{64, 64}, {32, 32}, {16, 16}, {8, 8}, {4, 4}, {2, 2}, {1, 1}},
         {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        // 11 -> 5 -> 2 -> 1: odd counts push the far ghost out by the fine spacing.
        {11, 2, {{11, 2}, {5, 1}, {2, 1}, {1, 1}}, {{1, 1}, {2, 1}, {4, 1}, {4, 1}}},
        {1, 6, {{1, 6}, {1, 3}, {1, 1}}, {{1, 1}, {1, 1}, {1, 3}}},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nx << "x" << c.ny);
        Multigrid mg;
        mg.resize(c.nx, c.ny);
        ASSERT_EQ(mg.levelCount(), c.interiors.size());
        for (std::uint32_t k = 0; k < mg.levelCount(); ++k) {
            EXPECT_EQ(mg.interiorX(k), c.interiors[k][0]) << "level " << k;
            EXPECT_EQ(mg.interiorY(k), c.interiors[k][1]) << "level " << k;
            EXPECT_EQ(mg.spacingOf(k).sx, c.spacings[k][0]) << "level " << k;
            EXPECT_EQ(mg.spacingOf(k).sy, c.spacings[k][1]) << "level " << k;
            EXPECT_EQ(mg.residualGrid(k).nx, c.interiors[k][0] + 2);
            EXPECT_EQ(mg.residualGrid(k).ny, c.interiors[k][1] + 2);
        }
    }
    Multigrid big;
    big.resize(1920, 1080);
    EXPECT_EQ(big.levelCount(), 11u);
    big.resize(1280, 720);  // 720 reaches one cell a level before 1280
    EXPECT_EQ(big.levelCount(), 11u);
    EXPECT_EQ(big.interiorX(10), 1u);
    EXPECT_EQ(big.interiorY(10), 1u);
}

TEST(Multigrid, ZeroRightHandSideClearsSolution) {
    Multigrid mg;
    mg.resize(6, 4);
    FloatGrid x(8, 6), b(8, 6);
    x.fill(3.0f);  // ring included
    std::int32_t it = 7;
    EXPECT_EQ(mg.solve(x, b, &it, 10, 0.01f, nullptr), 0.0f);
    EXPECT_EQ(it, 0);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], 0.0f);
}

TEST(Multigrid, SingleCellIsSolvedInOneCycle) {
    Multigrid mg;
    mg.resize(1, 1);
    FloatGrid x(3, 3), b(3, 3);
    b(1, 1) = 2.0f;
    std::int32_t it = 0;
    const float res = mg.solve(x, b, &it, 1, 0.0f, nullptr);
    EXPECT_EQ(x(1, 1), 0.5f);
    EXPECT_EQ(res, 0.0f);
    EXPECT_EQ(it, 1);
}

// Against an independent dense solve, with non-zero boundary values in the ring and
// grids whose counts are odd, even and single-celled in one direction.
TEST(Multigrid, MatchesDenseReferenceSolve) {
    const std::uint32_t sizes[][2] = {{7, 5}, {8, 8}, {5, 3}, {9, 1}, {1, 6}, {13, 10}};
    for (auto& s : sizes) {
        SCOPED_TRACE(::testing::Message() << s[0] << "x" << s[1]);
        const std::uint32_t W = s[0] + 2, H = s[1] + 2;
        Multigrid mg;
        mg.resize(s[0], s[1]);
        FloatGrid b(W, H), x(W, H);
        fillRandom(b, 17u + W);
        fillRandom(x, 99u + H);  // ring = boundary values; interior is overwritten
        FloatGrid boundary;
        boundary.copyFrom(x);
        const std::vector<double> ref = denseReferenceSolve(b, boundary, 4.0);
        std::int32_t it = 0;
        const float res = mg.solve(x, b, &it, 30, 1e-5f, nullptr);
        EXPECT_LE(res, 1e-5f);
        EXPECT_LE(maxResidual(x, b, 4.0), 2e-5);
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t xx = 0; xx < W; ++xx)
                EXPECT_NEAR(x(xx, y), ref[y * W + xx], 1e-4) << xx << "," << y;
    }
}

TEST(Multigrid, VCycleReducesResidualTenfold) {
    // All production sizes are covered by the multigrid benchmark; these keep odd,
    // even and lopsided shapes quick enough for the sanitizer build.
    const std::uint32_t sizes[][2] = {{64, 64},  {65, 33},   {97, 61},
                                      {100, 37}, {256, 144}, {1000, 3}};
    for (auto& s : sizes) {
        const double f = worstReduction(s[0], s[1], 4);
        EXPECT_GT(f, 0.0) << s[0] << "x" << s[1];
        EXPECT_LE(f, 0.1) << s[0] << "x" << s[1];
    }
}

// Large pressures: the residual stalls at a few ulps of |x|, far above 0.01. The
// solve must end as converged there instead of counting round-off as growth.
TEST(Multigrid, LargePressuresConvergeAtRoundoffFloor) {
    const std::uint32_t n = 256;
    Multigrid mg;
    mg.resize(n, n);
    FloatGrid x(n + 2, n + 2), b(n + 2, n + 2);
    testing::fillInterior(b, 5.0f);  // a white divergence layer at full scale
    std::int32_t it = 0;
    float res = 0.0f;
    EXPECT_NO_THROW(res = mg.solve(x, b, &it, 10, 0.01f, nullptr));
    const float xMax = absMax(x);
    EXPECT_GT(xMax, 1e4f);
    EXPECT_GT(4.0f * FLT_EPSILON * xMax, 0.01f);  // the floor is above the tolerance
    EXPECT_LE(res, 8.0f * FLT_EPSILON * xMax);
    EXPECT_LT(it, 10);
    EXPECT_LE(maxResidual(x, b, 4.0) / xMax, 1e-5);
}

TEST(Multigrid, ThirdGrowthThrowsDivergenceAndDetaches) {
    Multigrid mg;
    mg.resize(16, 16);
    {
        FloatGrid x(18, 18), b(18, 18);
        fillRandom(b, 5u);
        testing::fillInterior(x, 0.0f);
        // Kick the iterate with a smooth bump, harder after every cycle, so the
        // residual keeps growing (a single-cell kick would be smoothed away).
        float kick = 1.0f;
        const int visitsPerCycle = static_cast<int>(mg.levelCount()) + 1;
        int calls = 0;
        LambdaReceiver rx([&](int, int) {
            if (++calls % visitsPerCycle == 0) {  // the end-of-cycle call
                kick *= 100.0f;
                for (std::uint32_t y = 1; y <= 16; ++y)
                    for (std::uint32_t xx = 1; xx <= 16; ++xx)
                        x(xx, y) += kick * std::sin(0.1848f * xx) * std::sin(0.1848f * y);
            }
            return true;
        });
        std::int32_t it = 0;
        try {
            mg.solve(x, b, &it, 10, 1e-6f, &rx);
            FAIL() << "no divergence exception";
        } catch (const SolverDivergenceException& e) {
            EXPECT_STREQ(e.message, "Solver aborted: divergent solution");
            EXPECT_STREQ(e.location, "");
        }
        EXPECT_GE(it, 3);
        EXPECT_EQ(mg.receiver, nullptr);
    }
    // The hierarchy is intact and no longer refers to the destroyed grids.
    FloatGrid x(18, 18), b(18, 18);
    fillRandom(b, 6u);
    testing::fillInterior(x, 0.0f);
    std::int32_t it = 0;
    EXPECT_LE(mg.solve(x, b, &it, 10, 1e-4f, nullptr), 1e-4f);
}

TEST(Multigrid, ReceiverFalseStops) {
    Multigrid mg;
    mg.resize(32, 32);
    FloatGrid x(34, 34), b(34, 34);
    fillRandom(b, 8u);
    testing::fillInterior(x, 0.0f);

    // Stopped before anything was done: no usable iterate.
    LambdaReceiver never([](int, int) { return false; });
    std::int32_t it = 5;
    mg.solve(x, b, &it, 10, 0.0f, &never);
    EXPECT_EQ(it, 0);
    EXPECT_EQ(absMax(x), 0.0f);

    // Stop at the end of the second cycle; the total offered is the caller's count.
    // The cycle that was stopped is not counted.
    int ends = 0;
    const int visitsPerCycle = static_cast<int>(mg.levelCount()) + 1;
    int calls = 0;
    LambdaReceiver second([&](int, int total) {
        EXPECT_EQ(total, 10);
        if (++calls % visitsPerCycle == 0) ++ends;
        return ends < 2;
    });
    it = 10;
    mg.solve(x, b, &it, 10, 0.0f, &second);
    EXPECT_EQ(it, 1);
    EXPECT_GT(absMax(x), 0.0f);

    // No receiver: runs to the cycle limit.
    it = 0;
    mg.solve(x, b, &it, 3, 0.0f, nullptr);
    EXPECT_EQ(it, 3);
}

TEST(Multigrid, RejectsMissingLevelsAndShapeMismatch) {
    Multigrid mg;
    FloatGrid x(6, 6), b(6, 6), small(5, 6);
    std::int32_t it = 0;
    EXPECT_THROW(mg.solve(x, b, &it, 10, 0.01f, nullptr), int);
    mg.resize(4, 4);
    EXPECT_THROW(mg.solve(small, b, &it, 10, 0.01f, nullptr), int);
    EXPECT_THROW(mg.solve(x, small, &it, 10, 0.01f, nullptr), int);
}

TEST(Multigrid, SameBitsForAnyThreadCount) {
    const std::uint32_t nx = 200, ny = 170;  // above the parallel threshold
    FloatGrid b(nx + 2, ny + 2);
    fillRandom(b, 77u);
    std::vector<float> results[2];
    const int threads[2] = {1, 8};
    const int saved = fmr::loopThreads();
    for (int t = 0; t < 2; ++t) {
        fmr::setLoopThreads(threads[t]);
        Multigrid mg;
        mg.resize(nx, ny);
        FloatGrid x(nx + 2, ny + 2);
        std::int32_t it = 0;
        mg.solve(x, b, &it, 5, 0.0f, nullptr);
        results[t].assign(x.data, x.data + x.size());
    }
    fmr::setLoopThreads(saved);
    EXPECT_EQ(0,
              std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)));
}

}  // namespace
}  // namespace fmr

namespace fmr {
namespace {

// The smoothing iteration written out step by step for a level with spacing pair
// (sx, sy) and cell size h: red interior, red last row and column, the corner, black
// interior, black last row and column.
void naiveSmooth(FloatGrid& s, const FloatGrid& b, float h, float sx, float sy) {
    const std::uint32_t W = s.nx, H = s.ny;
    const float cI = 1.0f / (h * h);
    const float cXfar = 2.0f / (sx * (h + sx)), cXnear = 2.0f / ((h + sx) * h);
    const float cYfar = 2.0f / (sy * (h + sy)), cYnear = 2.0f / ((h + sy) * h);
    const float dRow = 1.0f / (2.0f * cI + cYfar + cYnear);
    const float dCol = 1.0f / (cXnear + cXfar + 2.0f * cI);
    const float dCorner = 1.0f / (cXnear + cXfar + cYfar + cYnear);
    auto interior = [&](std::uint32_t first) {
        for (std::uint32_t y = 1; y + 3 <= H; ++y)
            for (std::uint32_t x = (first == 0 ? 2 - y % 2 : y % 2 + 1); x + 3 <= W; x += 2)
                s(x, y) = (s(x - 1, y) + b(x, y) + s(x + 1, y) + s(x, y - 1) + s(x, y + 1)) * 0.25f;
    };
    auto edges = [&](std::uint32_t first) {
        const std::uint32_t y = H - 2;
        for (std::uint32_t x = (first == 0 ? 2 - H % 2 : H % 2 + 1); x < W - 2; x += 2)
            s(x, y) = (cYfar * s(x, y + 1) + cYnear * s(x, y - 1) +
                       (b(x, y) + s(x - 1, y) + s(x + 1, y)) * cI) *
                      dRow;
        const std::uint32_t x = W - 2;
        for (std::uint32_t yy = (first == 0 ? 2 - W % 2 : W % 2 + 1); yy < H - 2; yy += 2)
            s(x, yy) = (cXfar * s(x + 1, yy) + cXnear * s(x - 1, yy) +
                        (s(x, yy - 1) + b(x, yy) + s(x, yy + 1)) * cI) *
                       dCol;
    };
    interior(0);
    edges(0);
    const std::uint32_t x = W - 2, y = H - 2;
    s(x, y) = (cXnear * s(x - 1, y) + cI * b(x, y) + cXfar * s(x + 1, y) + cYnear * s(x, y - 1) +
               cYfar * s(x, y + 1)) *
              dCorner;
    interior(1);
    edges(1);
}

TEST(Multigrid, SmootherMatchesStepByStepIteration) {
    // (nx, ny, level): coarse levels with far spacings other than 1 and an odd count.
    const std::uint32_t cases[][3] = {
        {11, 9, 0}, {11, 9, 1}, {44, 26, 2}, {300, 201, 0}, {7, 1, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c[0] << "x" << c[1] << " level " << c[2]);
        Multigrid mg;
        mg.resize(c[0], c[1]);
        const std::uint32_t k = c[2];
        const std::uint32_t W = mg.interiorX(k) + 2, H = mg.interiorY(k) + 2;
        FloatGrid b(W, H), x(W, H), ref(W, H);
        testing::fillRandom(b, 5u + W);
        testing::fillRandom(x, 6u + H);
        ref.copyFrom(x);
        const float h = float(1u << k);
        for (int it = 0; it < 3; ++it)
            naiveSmooth(ref, b, h, mg.spacingOf(k).sx, mg.spacingOf(k).sy);
        mg.smooth(k, 3, x, b);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], ref[i]) << i;
    }
}

// Prolongation written out step by step: injection, even rows, odd rows, then the
// last column and row between the last injected value and the far ghost.
void naiveProlongate(const FloatGrid& c, FloatGrid& f, float sxF, float syF, float sxC, float syC) {
    const std::uint32_t W = f.nx, H = f.ny;
    const float rx = sxF / sxC, ry = syF / syC;
    const bool xDiff = sxF != sxC, yDiff = syF != syC;
    const std::uint32_t X = xDiff ? W - 2 : W - 1, Y = yDiff ? H - 2 : H - 1;
    for (std::uint32_t y = 1; y + 1 < c.ny; ++y)
        for (std::uint32_t x = 1; x + 1 < c.nx; ++x) f(2 * x, 2 * y) = c(x, y);
    for (std::uint32_t y = 2; y <= 2 * ((Y - 1) / 2); y += 2)
        for (std::uint32_t x = 1; x < X; x += 2) f(x, y) = 0.5f * (f(x - 1, y) + f(x + 1, y));
    for (std::uint32_t y = 1; y + 1 <= 2 * (Y / 2); y += 2)
        for (std::uint32_t x = 1; x < X; ++x) f(x, y) = 0.5f * (f(x, y - 1) + f(x, y + 1));
    if (W >= 4 && xDiff)
        for (std::uint32_t y = 1; y < Y; ++y)
            f(W - 2, y) = f(W - 3, y) + (f(W - 1, y) - f(W - 3, y)) * rx;
    if (H >= 4) {
        if (yDiff)
            for (std::uint32_t x = 1; x < X; ++x)
                f(x, H - 2) = f(x, H - 3) + (f(x, H - 1) - f(x, H - 3)) * ry;
        if (W >= 4 && xDiff && yDiff)
            f(W - 2, H - 2) = 0.5f * ((f(W - 3, H - 2) + (f(W - 1, H - 2) - f(W - 3, H - 2)) * rx) +
                                      (f(W - 2, H - 3) + (f(W - 2, H - 1) - f(W - 2, H - 3)) * ry));
    }
}

TEST(Multigrid, ProlongationMatchesStepByStepInterpolation) {
    // (nx, ny, level) of levels that halve both directions; odd counts exercise the
    // far-ghost interpolation (5 x 3: column 5 and row 3 with rx = ry = 0.5).
    const std::uint32_t cases[][3] = {{5, 3, 0},  {11, 9, 0},    {11, 9, 1},   {64, 64, 0},
                                      {12, 7, 0}, {300, 201, 0}, {300, 201, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c[0] << "x" << c[1] << " level " << c[2]);
        Multigrid mg;
        mg.resize(c[0], c[1]);
        const std::uint32_t k = c[2];
        const std::uint32_t W = mg.interiorX(k) + 2, H = mg.interiorY(k) + 2;
        FloatGrid coarse(mg.interiorX(k + 1) + 2, mg.interiorY(k + 1) + 2);
        FloatGrid fine(W, H), ref(W, H);
        fillRandom(coarse, 31u + W);
        for (std::uint32_t y = 1; y + 1 < H; ++y)
            for (std::uint32_t x = 1; x + 1 < W; ++x) fine(x, y) = float(x * 1000 + y);
        ref.copyFrom(fine);
        const auto sf = mg.spacingOf(k), sc = mg.spacingOf(k + 1);
        if (c[0] == 5) {
            EXPECT_EQ(sf.sx / sc.sx, 0.5f);
            EXPECT_EQ(sf.sy / sc.sy, 0.5f);
        }
        naiveProlongate(coarse, ref, sf.sx, sf.sy, sc.sx, sc.sy);
        mg.prolongate(k, coarse, fine);
        for (std::size_t i = 0; i < fine.size(); ++i) ASSERT_EQ(fine[i], ref[i]) << i;
    }
}

}  // namespace
}  // namespace fmr

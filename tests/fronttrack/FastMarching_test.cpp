// Narrow-band fast marching: extension along the normals, upwind weights, the
// empty band, unset cells that cannot be reached, and the heap's tie rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FrontTestSupport.h"
#include "fronttrack/FastMarching.h"

namespace {

using fmr::FastMarching;
using fmr::FloatGrid;
using namespace fronttest;

TEST(FastMarching, StripTakesTheValueOfItsEnd) {
    for (unsigned W : {2u, 7u, 40u}) {
        SCOPED_TRACE(W);
        FloatGrid F = makeGrid(W, 1, [](float x, float) { return x == 0 ? 5.0f : kInf; });
        FloatGrid phi = makeGrid(W, 1, [](float x, float) { return x; });
        FastMarching fm;
        EXPECT_EQ(fm.fastMarch(F, phi), 0u);
        for (unsigned x = 0; x < W; ++x) EXPECT_EQ(F(x, 0), 5.0f) << x;
    }
}

TEST(FastMarching, UpwindNeighboursAreWeightedByTheirDistanceDrop) {
    struct Case {
        float upperKey;  // |phi| of the neighbour at y - 1
        float expected;
    };
    // The cell (1, 1) has |phi| 2; its left neighbour holds 2 with |phi| 1, the one
    // at y - 1 holds 4.
    for (const Case& c : {Case{1.0f, 3.0f}, Case{1.5f, (2.0f + 0.5f * 4.0f) / 1.5f}}) {
        SCOPED_TRACE(c.upperKey);
        FloatGrid phi = makeGrid(3, 3, [](float, float) { return 2.0f; });
        phi(0, 1) = 1.0f;
        phi(1, 0) = c.upperKey;
        phi(2, 1) = 3.0f;
        phi(1, 2) = 3.0f;
        FloatGrid F = makeGrid(3, 3, [](float, float) { return 0.0f; });
        F(1, 1) = kInf;
        F(0, 1) = 2.0f;
        F(1, 0) = 4.0f;
        FastMarching fm;
        fm.fastMarch(F, phi);
        EXPECT_NEAR(F(1, 1), c.expected, 1e-6f);
    }
    EXPECT_NEAR((2.0f + 0.5f * 4.0f) / 1.5f, 2.6667f, 1e-4f);
}

TEST(FastMarching, EmptyBandLogsAndLeavesTheField) {
    struct Case {
        const char* name;
        float value;  // every cell
    };
    for (const Case& c : {Case{"no unset cell", 1.0f}, Case{"no set cell", kInf}}) {
        SCOPED_TRACE(c.name);
        FloatGrid F = makeGrid(5, 4, [&](float, float) { return c.value; });
        FloatGrid phi = makeGrid(5, 4, [](float x, float) { return x - 2.0f; });
        LogTail log;
        FastMarching fm;
        EXPECT_EQ(fm.fastMarch(F, phi), 0u);
        EXPECT_EQ(log.countStartingWith("FMM: narrow band empty after initialization"), 1);
        for (std::size_t i = 0; i < F.size(); ++i) EXPECT_EQ(F[i], c.value);
    }
}

TEST(FastMarching, PlanarDataExtendExactlyAlongTheNormals) {
    // A vertical front at x = 9.5; values set in the two columns beside it vary
    // with y only, so the extension must copy them along the rows.
    const unsigned W = 20, H = 12;
    FloatGrid phi = makeGrid(W, H, [](float x, float) { return x - 9.5f; });
    FloatGrid F = makeGrid(
        W, H, [](float x, float y) { return (x == 9.0f || x == 10.0f) ? 1.0f + 0.25f * y : kInf; });
    FastMarching fm;
    fm.fastMarch(F, phi);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x)
            EXPECT_EQ(F(x, y), 1.0f + 0.25f * float(y)) << x << "," << y;
}

TEST(FastMarching, CircularDataExtendToFirstOrder) {
    // Front values equal to the polar angle; extended values must follow the
    // angle of the cell to first order.
    const unsigned N = 48;
    const float c = 23.5f, R = 10.0f;
    FloatGrid phi = makeGrid(N, N, [&](float x, float y) { return std::hypot(x - c, y - c) - R; });
    FloatGrid F = makeGrid(N, N, [&](float x, float y) {
        const float d = std::hypot(x - c, y - c) - R;
        return std::fabs(d) < 0.75f ? std::cos(std::atan2(y - c, x - c)) : kInf;
    });
    FastMarching fm;
    fm.fastMarch(F, phi);
    double worst = 0.0;
    for (unsigned y = 0; y < N; ++y)
        for (unsigned x = 0; x < N; ++x) {
            ASSERT_TRUE(std::isfinite(F(x, y))) << x << "," << y;
            const float r = std::hypot(float(x) - c, float(y) - c);
            if (r < 3.0f) continue;  // the centre sees every direction
            const double expected = std::cos(std::atan2(float(y) - c, float(x) - c));
            worst = std::max(worst, std::fabs(F(x, y) - expected));
        }
    EXPECT_LT(worst, 0.2);
}

TEST(FastMarching, UnreachableAndNaNDistancesStayUnset) {
    // Column 2 has infinite |phi| and column 3 NaN: neither is ordered, so both
    // keep +inf and the cells behind them are never reached.
    FloatGrid phi = makeGrid(6, 3, [](float x, float) { return x; });
    for (unsigned y = 0; y < 3; ++y) {
        phi(2, y) = kInf;
        phi(3, y) = std::numeric_limits<float>::quiet_NaN();
    }
    FloatGrid F = makeGrid(6, 3, [](float x, float) { return x == 0 ? 7.0f : kInf; });
    FastMarching fm;
    fm.fastMarch(F, phi);
    for (unsigned y = 0; y < 3; ++y) {
        EXPECT_EQ(F(1, y), 7.0f);
        for (unsigned x = 2; x < 6; ++x) EXPECT_EQ(F(x, y), kInf) << x;
    }
}

TEST(FastMarching, TiesGoToTheRightNeighbourAndNaNValuesSpread) {
    // A cell no farther from the front than its neighbours takes the set neighbour
    // with the least |phi|; the right one wins a tie with the left one.
    FloatGrid phi = makeGrid(3, 1, [](float, float) { return 1.0f; });
    FloatGrid F =
        makeGrid(3, 1, [](float x, float) { return x == 0 ? 1.0f : (x == 2 ? 3.0f : kInf); });
    FastMarching fm;
    fm.fastMarch(F, phi);
    EXPECT_EQ(F(1, 0), 3.0f);

    FloatGrid G = makeGrid(4, 1, [](float x, float) {
        return x == 0 ? std::numeric_limits<float>::quiet_NaN() : kInf;
    });
    FloatGrid d = makeGrid(4, 1, [](float x, float) { return x; });
    fm.fastMarch(G, d);
    for (unsigned x = 0; x < 4; ++x) EXPECT_TRUE(std::isnan(G(x, 0))) << x;
}

TEST(FastMarching, PoolIsReusedAcrossCalls) {
    FloatGrid phi = makeGrid(30, 30, [](float x, float) { return x - 14.5f; });
    auto front = [](float x, float) { return (x == 14.0f || x == 15.0f) ? 2.0f : kInf; };
    FastMarching fm;
    FloatGrid F = makeGrid(30, 30, front);
    fm.fastMarch(F, phi);
    const std::size_t capacity = fm.poolCapacity();
    EXPECT_GT(capacity, 0u);
    FloatGrid G = makeGrid(30, 30, front);
    fm.fastMarch(G, phi);
    EXPECT_EQ(fm.poolCapacity(), capacity);
}

TEST(FastMarching, PairMarchEqualsTwoMarches) {
    // Same unset cells (one shared march) and different ones (two marches).
    const unsigned N = 40;
    FloatGrid phi =
        makeGrid(N, N, [](float x, float y) { return std::hypot(x - 19.3f, y - 20.6f) - 8.0f; });
    auto onFront = [&](float x, float y) {
        return std::fabs(std::hypot(x - 19.3f, y - 20.6f) - 8.0f) < 0.7f;
    };
    for (bool samePattern : {true, false}) {
        SCOPED_TRACE(samePattern);
        FloatGrid F =
            makeGrid(N, N, [&](float x, float y) { return onFront(x, y) ? x * 0.1f : kInf; });
        FloatGrid G = makeGrid(N, N, [&](float x, float y) {
            return onFront(x, y) && (samePattern || x < 20) ? std::sin(y) : kInf;
        });
        FloatGrid F2 =
            makeGrid(N, N, [&](float x, float y) { return F(unsigned(x), unsigned(y)); });
        FloatGrid G2 =
            makeGrid(N, N, [&](float x, float y) { return G(unsigned(x), unsigned(y)); });
        FastMarching pair, single;
        pair.fastMarchPair(F, G, phi);
        single.fastMarch(F2, phi);
        single.fastMarch(G2, phi);
        for (std::size_t i = 0; i < F.size(); ++i) {
            ASSERT_EQ(F[i], F2[i]) << i;
            ASSERT_EQ(G[i], G2[i]) << i;
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "PressureTestSupport.h"
#include "fluid/AdamsBashforthGPU.h"
#include "fluid/FieldOperations.h"
#include "fluid/FrontOperations.h"
#include "runtime/Parallel.h"

namespace fmr {
namespace {

using testing::fillRandom;

bool onRing(const FloatGrid& g, std::uint32_t x, std::uint32_t y) {
    return x == 0 || y == 0 || x + 1 == g.nx || y + 1 == g.ny;
}

TEST(FieldOperations, BorderRingFillsOnlyTheRing) {
    for (auto [W, H] : {std::pair{5u, 4u}, std::pair{400u, 300u}, std::pair{1u, 1u}}) {
        FloatGrid g(W, H);
        g.fill(1.0f);
        setBorder(g, -2.0f);
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x)
                ASSERT_EQ(g(x, y), onRing(g, x, y) ? -2.0f : 1.0f) << W << " " << x << "," << y;
        fillGhostRing(g, 0.0f);
        EXPECT_TRUE(testing::ringIsZero(g));
    }
}

TEST(FieldOperations, ExtendAndOutflowBorder) {
    FloatGrid u(4, 3), v(4, 3);
    // interior columns 1..2, row 1
    u(1, 1) = 3.0f;
    u(2, 1) = -4.0f;
    v.copyFrom(u);
    applyOutflowBorderU(u);
    // columns: 0 := min(u(1), 0) = 0, 3 := max(u(2), 0) = 0; rows copied; corners 0
    const float eu[3][4] = {{0, 3, -4, 0}, {0, 3, -4, 0}, {0, 3, -4, 0}};
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(u(x, y), eu[y][x]) << x << "," << y;
    applyOutflowBorderV(v);
    // rows: 0 := min(copy, 0), 2 := max(copy, 0); corners 0
    const float ev[3][4] = {{0, 0, -4, 0}, {3, 3, -4, -4}, {0, 3, 0, 0}};
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(v(x, y), ev[y][x]) << x << "," << y;
}

TEST(FieldOperations, ZeroInSolidsIsExact) {
    FloatGrid mask(7, 5), g(7, 5);
    fillRandom(g, 1u, 1.0f, 2.0f);
    FloatGrid before;
    before.copyFrom(g);
    mask(3, 2) = 1.0f;
    mask(0, 0) = -0.5f;  // any non-zero value is solid
    mask(6, 4) = std::numeric_limits<float>::quiet_NaN();
    zeroInSolids(mask, g);
    for (std::size_t i = 0; i < g.size(); ++i) {
        const bool solid = mask[i] != 0.0f;
        EXPECT_EQ(g[i], solid ? 0.0f : before[i]) << i;
    }
}

TEST(FieldOperations, SolidVelocityFaceRules) {
    // . . . . . .
    // . F S S . .     F fluid at (1,1) left of solids (2,1), (3,1)
    // . . F S . .     (3,2) solid with fluid (2,2) to its left, solid (3,1) below
    // . . . . . .
    FloatGrid mask(6, 5), u(6, 5), v(6, 5);
    mask(2, 1) = mask(3, 1) = mask(3, 2) = 1.0f;
    fillRandom(u, 7u, 1.0f, 2.0f);
    fillRandom(v, 8u, 1.0f, 2.0f);
    FloatGrid u0, v0;
    u0.copyFrom(u);
    v0.copyFrom(v);
    setSolidVelocities(u, v, mask, nullptr, nullptr);
    EXPECT_EQ(u(1, 1), 0.0f);      // fluid whose right neighbour is a still obstacle
    EXPECT_EQ(u(2, 1), u0(2, 0));  // solid | solid, fluid below: copies the face below
    EXPECT_EQ(u(3, 1), 0.0f);      // solid | fluid
    EXPECT_EQ(v(2, 1), 0.0f);      // solid above fluid? (2,2) is fluid: solid velocity
    EXPECT_EQ(v(3, 1), v0(4, 1));  // solid over solid, solid left: the right face
    EXPECT_EQ(u(2, 2), 0.0f);      // fluid (2,2) | solid (3,2)
    EXPECT_EQ(v(3, 0), v0(3, 0));  // (3,0) is on the ring: not visited
    EXPECT_EQ(u(0, 1), u0(0, 1));

    // A copied face that the same pass rewrites: solid (2,3) over fluid (2,2) whose
    // right neighbour (3,2) is solid. The fluid cell sets u(2,2) := 0, the solid cell
    // above copies u(2,2) as it was before the pass.
    mask(2, 3) = mask(3, 3) = 1.0f;
    u.copyFrom(u0);
    v.copyFrom(v0);
    setSolidVelocities(u, v, mask, nullptr, nullptr);
    EXPECT_EQ(u(2, 2), 0.0f);
    EXPECT_EQ(u(2, 3), u0(2, 2));
    mask(2, 3) = mask(3, 3) = 0.0f;
    EXPECT_EQ(v(1, 1), v0(1, 1));

    // Moving obstacles carry their velocity onto fluid-solid faces.
    FloatGrid su(6, 5), sv(6, 5);
    su.fill(0.5f);
    sv.fill(-0.25f);
    u.copyFrom(u0);
    v.copyFrom(v0);
    setSolidVelocities(u, v, mask, &su, &sv);
    EXPECT_EQ(u(1, 1), 0.5f);
    EXPECT_EQ(u(3, 1), 0.5f);
    EXPECT_EQ(v(2, 1), -0.25f);
    EXPECT_EQ(v(3, 2), -0.25f);
}

TEST(FieldOperations, SolidVelocitiesSameForAnyThreadCount) {
    const std::uint32_t W = 260, H = 200;
    FloatGrid mask(W, H), u0(W, H), v0(W, H);
    fillRandom(mask, 61u);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = mask[i] > 0.2f ? 1.0f : 0.0f;
    fillRandom(u0, 62u);
    fillRandom(v0, 63u);
    std::vector<float> out[2];
    const int saved = fmr::loopThreads();
    for (int t = 0; t < 2; ++t) {
        fmr::setLoopThreads(t == 0 ? 1 : 8);
        FloatGrid u, v;
        u.copyFrom(u0);
        v.copyFrom(v0);
        setSolidVelocities(u, v, mask, nullptr, nullptr);
        out[t].assign(u.data, u.data + u.size());
        out[t].insert(out[t].end(), v.data, v.data + v.size());
    }
    fmr::setLoopThreads(saved);
    EXPECT_EQ(0, std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)));
}

TEST(FieldOperations, MaxTimeStep) {
    FloatGrid u(8, 6), v(8, 6);
    EXPECT_TRUE(std::isinf(computeMaxTimeStep(u, v, 1.0f, 1.0f)));
    // One face with speed 2: the limit is 1 / 2 on every processor.
    v(3, 2) = 2.0f;
    EXPECT_EQ(computeMaxTimeStep(u, v, 1.0f, 1.0f), 0.5);
    EXPECT_NEAR(computeMaxTimeStep(u, v, 0.5f, 0.8f), 0.8 * 0.5 * 0.5, 0.2 * 3.7e-4);
}

// Brute force over the faces the limit covers, in double, for a field wider in u
// (the front-tracking layout) and one of equal widths.
TEST(FieldOperations, MaxTimeStepMatchesExactLimit) {
    for (std::uint32_t extra : {0u, 1u}) {
        const std::uint32_t Wv = 300, H = 200;
        FloatGrid u(Wv + extra, H), v(Wv, H);
        fillRandom(u, 71u + extra);
        fillRandom(v, 72u + extra);
        double m = 0.0;
        for (std::uint32_t y = 1; y + 1 < H; ++y)
            for (std::uint32_t x = 2; x < Wv; ++x) {
                const double au = 0.25 * (u(x - 1, y - 1) + u(x, y - 1) + u(x - 1, y) + u(x, y));
                const double av =
                    0.25 * (v(x - 1, y) + v(x - 2, y) + v(x - 1, y + 1) + v(x - 2, y + 1));
                m = std::max({m, v(x - 1, y) * double(v(x - 1, y)) + au * au,
                              u(x - 1, y) * double(u(x - 1, y)) + av * av});
            }
        const double exact = 0.7 * 1.5 / std::sqrt(m);
        const double got = computeMaxTimeStep(u, v, 1.5f, 0.7f);
        EXPECT_NEAR(got / exact, 1.0, 3.7e-4 + 1e-6) << extra;
    }
}

TEST(FieldOperations, SetMaxOfAndSetMaskedStayInsideBothGrids) {
    FloatGrid dest(10, 1), src(6, 1), mask(8, 1);
    for (std::uint32_t i = 0; i < 10; ++i) dest[i] = float(i);
    for (std::uint32_t i = 0; i < 6; ++i) src[i] = 5.0f;
    setMaxOf(dest, src, dest.size());
    for (std::uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(dest[i], i < 6 ? std::max(5.0f, float(i)) : float(i));

    for (std::uint32_t i = 0; i < 10; ++i) dest[i] = -1.0f;
    mask[0] = 0.5f;  // not above the threshold
    mask[1] = 0.51f;
    mask[2] = std::numeric_limits<float>::quiet_NaN();
    mask[3] = 1.0f;
    for (std::uint32_t i = 4; i < 8; ++i) mask[i] = 1.0f;
    for (std::uint32_t i = 0; i < 6; ++i) src[i] = float(10 + i);
    setMasked(dest, src, mask, 0.5f, dest.size());
    const float expected[10] = {-1, 11, 12, 13, 14, 15, -1, -1, -1, -1};
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(dest[i], expected[i]) << i;
    setMasked(dest, src, mask, 0.5f, 2);  // the caller's count limits as well
}

TEST(FrontOperations, BorderSections) {
    FloatGrid g(4, 4);
    g(1, 1) = 2.0f;
    g(2, 1) = -3.0f;
    g(1, 2) = 0.5f;
    g(2, 2) = -0.25f;
    setBorderSections(g, 1.0f);
    // rows first (corners from rows 1 and H-2), then the columns of rows 1..H-2
    EXPECT_EQ(g(1, 0), 3.0f);
    EXPECT_EQ(g(2, 0), 1.0f);
    EXPECT_EQ(g(1, 3), 1.5f);
    EXPECT_EQ(g(2, 3), 1.0f);
    EXPECT_EQ(g(0, 1), 3.0f);
    EXPECT_EQ(g(3, 1), 1.0f);
    EXPECT_EQ(g(0, 2), 1.5f);
    EXPECT_EQ(g(3, 2), 1.0f);
    EXPECT_EQ(g(0, 0), 1.0f);  // max(g(0, 1) before + 1, 1) with g(0, 1) = 0
}

TEST(FrontOperations, CurvatureOfLinearLevelSetIsZeroInside) {
    const std::uint32_t W = 12, H = 10;
    FloatGrid phi(W, H), out, scratch;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) phi(x, y) = 3.0f * x - 2.0f * y + 1.0f;
    computeCurvature(out, phi, scratch);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            EXPECT_LE(std::fabs(out(x, y)), 1.0f);
            if (x >= 3 && y >= 3 && x + 3 < W && y + 3 < H) {
                EXPECT_EQ(out(x, y), 0.0f);
            }
        }
    // A sharp bump is clamped to [-1, 1].
    phi.fill(0.0f);
    phi(5, 5) = 100.0f;
    computeCurvature(out, phi, scratch);
    EXPECT_EQ(out(5, 5), 1.0f);
    EXPECT_EQ(out(7, 5), -1.0f);
}

TEST(FrontOperations, CurvatureIntoAViewWritesTheSharedStorage) {
    // A grid of the right shape is not resized: a view stays a view of its owner.
    const std::uint32_t W = 9, H = 7;
    FloatGrid phi(W, H), owner(W * H + 16, 1), scratch(W * H, 1);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) phi(x, y) = float(x * x);
    FloatGrid out = FloatGrid::view(owner, W, H);
    computeCurvature(out, phi, scratch);
    EXPECT_TRUE(out.isView());
    EXPECT_EQ(out.data, owner.data);
    EXPECT_EQ(owner[4 * W + 4], -1.0f);  // -Laplacian of x^2 is -2, clamped
    FloatGrid fresh;
    computeCurvature(fresh, phi, scratch);
    EXPECT_FALSE(fresh.isView());
    EXPECT_EQ(fresh(4, 4), -1.0f);
}

TEST(FrontOperations, SplitAndJumpAcrossAFront) {
    const std::uint32_t S = 8, H = 7;
    FloatGrid phi(S, H), q(S, H), gu(S + 1, H), gv(S, H);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < S; ++x) phi(x, y) = float(x) - 3.5f;  // front between 3 and 4
    fillRandom(gu, 81u);
    fillRandom(gv, 82u);
    FloatGrid au(S + 1, H), av(S, H), bu(S + 1, H), bv(S, H);

    // No front speed: both sides carry the face velocity.
    splitFaceVelocitiesAtFront(au, av, bu, bv, gu, gv, phi, q, 2.0f);
    for (std::uint32_t y = 1; y + 1 < H; ++y)
        for (std::uint32_t x = 1; x < S; ++x) {
            EXPECT_EQ(au(x, y), gu(x, y));
            EXPECT_EQ(bu(x, y), gu(x, y));
        }

    // q = 1, f = 2: the u faces jump by dx c (1 + 1) / |dx| = 2 across the front.
    q.fill(1.0f);
    splitFaceVelocitiesAtFront(au, av, bu, bv, gu, gv, phi, q, 2.0f);
    for (std::uint32_t y = 1; y + 1 < H; ++y) {
        EXPECT_EQ(au(5, y), gu(5, y));  // positive side: phi(4) + phi(5) > 0
        EXPECT_EQ(bu(5, y), gu(5, y) - 2.0f);
        EXPECT_EQ(au(2, y), gu(2, y) + 2.0f);  // negative side
        EXPECT_EQ(bu(2, y), gu(2, y));
        EXPECT_EQ(av(3, y), gv(3, y));  // no level-set change along y: no jump
        EXPECT_EQ(bv(3, y), gv(3, y));
    }

    // The same jump taken off the velocity, then the outflow rule.
    FloatGrid uo(S + 1, H), vo(S, H);
    applyFrontJump(gu, gv, uo, vo, phi, q, 2.0f);
    for (std::uint32_t y = 1; y + 1 < H; ++y) {
        EXPECT_EQ(uo(4, y), gu(4, y) - 2.0f);
        EXPECT_EQ(vo(3, y), gv(3, y));
        EXPECT_LE(uo(0, y), 0.0f);
        EXPECT_GE(uo(S, y), 0.0f);
    }
    EXPECT_EQ(uo(0, 0), 0.0f);
    EXPECT_EQ(vo(S - 1, H - 1), 0.0f);

    // A front across y: the v faces jump with the same sign convention.
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < S; ++x) phi(x, y) = float(y) - 3.5f;
    applyFrontJump(gu, gv, uo, vo, phi, q, 2.0f);
    splitFaceVelocitiesAtFront(au, av, bu, bv, gu, gv, phi, q, 2.0f);
    for (std::uint32_t x = 1; x + 2 < S; ++x) {
        EXPECT_EQ(vo(x, 3), gv(x, 3) - 2.0f);
        EXPECT_EQ(bv(x, 5), av(x, 5) - 2.0f);
    }
}

TEST(AdamsBashforth, CoefficientsAndMissingGpu) {
    float a = 0, b = 0;
    rateAdamsBashforthCoefficients(0.5f, 0.0f, &a, &b);
    EXPECT_EQ(a, 0.5f);
    EXPECT_EQ(b, 0.0f);
    EXPECT_TRUE(std::signbit(b));
    rateAdamsBashforthCoefficients(0.5f, 0.25f, &a, &b);
    EXPECT_EQ(a, 2.0f * (0.25f + 0.25f));  // (a/b)(a/2 + b)
    EXPECT_EQ(b, -2.0f * 0.25f);           // -(a/b) a/2
    EXPECT_FALSE(advanceAdamsBashforthGPU(nullptr, nullptr, nullptr, 0.5f, 0.25f));
}

}  // namespace
}  // namespace fmr

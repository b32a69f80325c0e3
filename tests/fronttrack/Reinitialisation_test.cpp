// Level-set reinitialisation: exact distances for a straight front on both sides,
// a circle's unit gradient, and the seeds without a direction or without a value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FrontTestSupport.h"
#include "fronttrack/Reinitialisation.h"

namespace {

using fmr::FloatGrid;
using fmr::NormalGrid;
using namespace fronttest;

void reinit(FloatGrid& phi) {
    NormalGrid normals;
    fmr::computeNormals(normals, phi);
    fmr::distanceTransform(normals);
    fmr::reinitialise(phi, normals);
}

TEST(Reinitialisation, StraightFrontStaysExactOnBothSides) {
    // A cell short on the inside would give -0.5 at both x = 9 and x = 10.
    struct Case {
        const char* name;
        float (*phi)(float x, float y);
    };
    const Case cases[] = {
        {"x - 10.5", [](float x, float) { return x - 10.5f; }},
        {"10.5 - x", [](float x, float) { return 10.5f - x; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FloatGrid phi = makeGrid(24, 6, c.phi);
        reinit(phi);
        // Every interior row, ring columns included; the ring rows only see the
        // front points of the interior rows.
        for (unsigned y = 1; y < 5; ++y)
            for (unsigned x = 0; x < 24; ++x) {
                EXPECT_EQ(phi(x, y), c.phi(float(x), float(y))) << x << "," << y;
            }
    }
    FloatGrid phi = makeGrid(24, 6, [](float x, float) { return x - 10.5f; });
    reinit(phi);
    EXPECT_EQ(phi(10, 3), -0.5f);
    EXPECT_EQ(phi(9, 3), -1.5f);
}

TEST(Reinitialisation, CircleGetsAUnitGradient) {
    const unsigned N = 64;
    const float c = 31.3f, R = 17.0f;
    // Squared distance: right zero set, wrong slope everywhere.
    FloatGrid phi = makeGrid(N, N, [&](float x, float y) {
        const float r = std::hypot(x - c, y - c);
        return (r * r - R * R) / (2.0f * R);
    });
    reinit(phi);
    int checked = 0;
    for (unsigned y = 2; y + 2 < N; ++y)
        for (unsigned x = 2; x + 2 < N; ++x) {
            const float r = std::hypot(float(x) - c, float(y) - c);
            if (r < 4.0f) continue;  // the centre has no unique nearest point
            EXPECT_NEAR(phi(x, y), r - R, 0.35f) << x << "," << y;
            const float gx = 0.5f * (phi(x + 1, y) - phi(x - 1, y));
            const float gy = 0.5f * (phi(x, y + 1) - phi(x, y - 1));
            if (std::fabs(r - R) > 2.0f) {
                EXPECT_NEAR(std::hypot(gx, gy), 1.0f, 0.1f) << x << "," << y;
                ++checked;
            }
        }
    EXPECT_GT(checked, 1000);
}

TEST(Reinitialisation, NoFrontGivesInfinitiesOfTheCellsSigns) {
    FloatGrid phi = makeGrid(6, 5, [](float x, float) { return x < 3 ? -2.0f : 2.0f; });
    // Sign change between columns 2 and 3: a front. Without it:
    FloatGrid flat = makeGrid(6, 5, [](float, float) { return 4.0f; });
    reinit(flat);
    for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(flat[i], kInf);
    FloatGrid negative = makeGrid(6, 5, [](float, float) { return -4.0f; });
    reinit(negative);
    for (std::size_t i = 0; i < negative.size(); ++i) EXPECT_EQ(negative[i], -kInf);
    reinit(phi);
    for (std::size_t i = 0; i < phi.size(); ++i) EXPECT_TRUE(std::isfinite(phi[i]));
}

TEST(Reinitialisation, ZeroAndNaNCellsAreOnTheFront) {
    FloatGrid phi = makeGrid(9, 9, [](float, float) { return 5.0f; });
    phi(4, 4) = 0.0f;
    reinit(phi);
    EXPECT_EQ(phi(4, 4), 0.0f);
    EXPECT_EQ(phi(5, 4), 1.0f);
    EXPECT_FLOAT_EQ(phi(5, 5), std::sqrt(2.0f));

    FloatGrid withNaN = makeGrid(9, 9, [](float, float) { return 5.0f; });
    withNaN(4, 4) = std::numeric_limits<float>::quiet_NaN();
    reinit(withNaN);
    EXPECT_EQ(withNaN(4, 4), 0.0f);
    EXPECT_EQ(withNaN(3, 4), 1.0f);
}

TEST(Reinitialisation, SeedWithoutAGradientPointsAtTheNearestCrossing) {
    // A single inside cell between equal outside cells: both central differences
    // are 0. Its record points to the crossing on the right, a quarter cell away.
    FloatGrid phi = makeGrid(7, 7, [](float, float) { return 3.0f; });
    phi(3, 3) = -1.0f;
    NormalGrid normals;
    fmr::computeNormals(normals, phi);
    const fmr::NormalRecord& r = normals.at(3, 3);
    EXPECT_FLOAT_EQ(r.dx, 0.25f);
    EXPECT_EQ(r.dy, 0.0f);
    EXPECT_FLOAT_EQ(r.d2, 0.0625f);
    fmr::distanceTransform(normals);
    fmr::reinitialise(phi, normals);
    EXPECT_FLOAT_EQ(phi(3, 3), -0.25f);
    for (std::size_t i = 0; i < phi.size(); ++i) EXPECT_FALSE(std::isnan(phi[i])) << i;
}

TEST(Reinitialisation, NormalGridKeepsItsStorageForTheSameShape) {
    NormalGrid normals;
    FloatGrid phi = makeGrid(10, 8, [](float x, float) { return x - 4.5f; });
    fmr::computeNormals(normals, phi);
    const fmr::NormalRecord* first = normals.data();
    fmr::computeNormals(normals, phi);
    EXPECT_EQ(normals.data(), first);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 16, 0u);
}

}  // namespace

// The velocity blur: streaks along the flow on linear images where the average is
// known, the limits that keep it sound (at rest, too short, non-finite, huge speed,
// streaks without positive alpha, tiny images), each velocity grid read with its own
// stride, and every pixel streaking with its own cell's velocity. The blur of a whole
// render is tested with the renders (tests/host/FieldRender_test.cpp).

#include "render/MotionBlur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "render/RenderTestImages.h"
#include "support/SameBits.h"

namespace {

using fmrtest::sameBits;
using rendertest::pixel;

constexpr float kInf = std::numeric_limits<float>::infinity();

// An image of w × h whose colour is (x / 8, y / 8, 0.5) with alpha `alpha`.
ImageBuffer rampImage(std::uint32_t w, std::uint32_t h, float alpha = 1.0f) {
    ImageBuffer image;
    image.resize(w, h, 16);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            float* p = image.floatRow(y) + 4 * x;
            p[0] = float(x) / 8;
            p[1] = float(y) / 8;
            p[2] = 0.5f;
            p[3] = alpha;
        }
    return image;
}

fmr::FloatGrid velocity(std::uint32_t nx, std::uint32_t ny,
                        std::function<float(std::uint32_t, std::uint32_t)> f) {
    fmr::FloatGrid g(nx, ny);
    for (std::uint32_t y = 0; y < ny; ++y)
        for (std::uint32_t x = 0; x < nx; ++x) g(x, y) = f(x, y);
    return g;
}

fmr::FloatGrid uniform(std::uint32_t nx, std::uint32_t ny, float v) {
    return velocity(nx, ny, [v](std::uint32_t, std::uint32_t) { return v; });
}

TEST(MotionBlur, ShortOrUnusableStreaksCopyTheSource) {
    struct Case {
        const char* name;
        float u, v, amount;
    };
    const Case cases[] = {{"at rest", 0.0f, 0.0f, 0.1f},
                          {"one pixel long", 10.0f, 0.0f, 0.1f},
                          {"infinite speed", kInf, 0.0f, 0.1f},
                          {"NaN speed", 0.0f, std::numeric_limits<float>::quiet_NaN(), 0.1f},
                          {"infinite amount", 3.0f, 4.0f, kInf}};
    const ImageBuffer source = rampImage(8, 4);
    for (const Case& c : cases) {
        ImageBuffer out;
        applyMotionBlur(out, source, uniform(10, 6, c.u), uniform(10, 6, c.v), c.amount);
        EXPECT_TRUE(sameBits(out, source)) << c.name;
    }
    // Velocity grids a row or a column short of the image's cells.
    for (auto [nx, ny] : {std::pair{8u, 6u}, std::pair{10u, 4u}}) {
        ImageBuffer out;
        applyMotionBlur(out, source, uniform(nx, ny, 25.0f), uniform(10, 6, 0.0f), 0.1f);
        EXPECT_TRUE(sameBits(out, source)) << nx << " x " << ny;
    }
}

TEST(MotionBlur, StreaksAverageAlongTheFlow) {
    struct Case {
        const char* name;
        float u;
        std::uint32_t x;
        float red;  // red = x / 8 averaged along the streak
    };
    const Case cases[] = {
        // L = 2.5: three whole samples from x − 1.25 and the end point with weight 0.5.
        {"two and a half pixels", 25.0f, 4, (4.0f - 1.0f / 28) / 8},
        // L = 3: three samples from x − 1.5, no end point.
        {"three pixels exactly", 30.0f, 4, (4.0f - 0.5f) / 8},
        // Moving left from the left border: samples at 1.25, 0.25, then the border
        // pixel twice (once with weight 0.5).
        {"leaving the image", -25.0f, 0, (1.25f + 0.25f) / 3.5f / 8},
    };
    const ImageBuffer source = rampImage(8, 4);
    for (const Case& c : cases) {
        ImageBuffer out;
        applyMotionBlur(out, source, uniform(10, 6, c.u), uniform(10, 6, 0.0f), 0.1f);
        const float* p = pixel(out, c.x, 2);
        EXPECT_NEAR(p[0], c.red, 1e-5f) << c.name;
        EXPECT_NEAR(p[1], 2.0f / 8, 1e-6f) << c.name;
        EXPECT_NEAR(p[3], 1.0f, 1e-6f) << c.name;
    }
}

// Streaks whose averaged alpha is not positive: no alpha at all, a trace of it (one
// pixel of the smallest alpha a float holds, which the average over four samples
// rounds to 0) and a negative alpha. Each streak that meets them is transparent black,
// never 0 / 0.
TEST(MotionBlur, StreaksWithoutPositiveAlphaBecomeTransparentBlackNotNaN) {
    struct Case {
        const char* name;
        float alpha;     // of every pixel
        float oneAlpha;  // of pixel (3, 2) only
    };
    const Case cases[] = {
        {"transparent", 0.0f, 0.0f},
        {"a trace of alpha", 0.0f, std::numeric_limits<float>::denorm_min()},
        {"negative alpha", -0.5f, -0.5f},
    };
    for (const Case& c : cases) {
        ImageBuffer source = rampImage(8, 4, c.alpha);
        source.floatRow(2)[4 * 3 + 3] = c.oneAlpha;
        ImageBuffer out;
        // L = 4 along x: whole samples at x - 2 to x + 1, no end point.
        applyMotionBlur(out, source, uniform(10, 6, 40.0f), uniform(10, 6, 0.0f), 0.1f);
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) {
                const float* p = pixel(out, x, y);
                ASSERT_EQ((std::vector<float>{p[0], p[1], p[2], p[3]}),
                          (std::vector<float>{0, 0, 0, 0}))
                    << c.name << " at " << x << ", " << y;
            }
    }
}

// Every pixel streaks with the velocity of its own cell: u and v change from column to
// column and from row to row, so a streak length and direction of each pixel, with
// lengths between 2 and 6 that are rarely whole or half pixels. The image is linear
// (colour and alpha), so the expected pixel follows from the sample positions alone:
// ceil(L) samples one pixel apart from the start, the end point with weight
// 1 - (ceil(L) - L), colours weighted by alpha.
TEST(MotionBlur, EachPixelStreaksWithItsOwnCellsVelocityAndTheEndPointsWeight) {
    constexpr std::uint32_t w = 24, h = 14;
    auto red = [](double x) { return x / 8; };
    auto green = [](double y) { return y / 8; };
    auto alpha = [](double x) { return 0.25 + x / 32; };
    ImageBuffer source;
    source.resize(w, h, 16);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            float* p = source.floatRow(y) + 4 * x;
            p[0] = float(red(x));
            p[1] = float(green(y));
            p[2] = 0.5f;
            p[3] = float(alpha(x));
        }
    auto uAt = [](std::uint32_t i, std::uint32_t j) { return 8.0f + 3.0f * j + 0.25f * i; };
    auto vAt = [](std::uint32_t i, std::uint32_t j) { return -6.0f + 4.0f * j - 0.5f * i; };
    const fmr::FloatGrid u = velocity(w + 2, h + 2, uAt);
    const fmr::FloatGrid v = velocity(w + 2, h + 2, vAt);
    const float amount = 0.1f;
    ImageBuffer out;
    applyMotionBlur(out, source, u, v, amount);

    int fractionalOtherThanHalf = 0;
    // Pixels whose streaks stay inside the image, where bilinear lookups are linear.
    for (std::uint32_t y = 4; y + 4 < h; ++y)
        for (std::uint32_t x = 4; x + 4 < w; ++x) {
            const float cu = (uAt(x, y + 1) + uAt(x + 1, y + 1)) * 0.5f;
            const float cv = (vAt(x, y + 1) + vAt(x + 1, y + 1)) * 0.5f;
            const double length = double(float(std::hypot(double(cu), double(cv)) * amount));
            ASSERT_GT(length, 2.0);
            ASSERT_LT(length, 6.0);
            const double nx = cu / std::hypot(double(cu), double(cv));
            const double ny = cv / std::hypot(double(cu), double(cv));
            double sa = 0, sr = 0, sg = 0, sw = 0;
            auto add = [&](double distance, double weight) {
                const double px = x + nx * (distance - length / 2);
                const double py = y + ny * (distance - length / 2);
                sa += weight * alpha(px);
                sr += weight * alpha(px) * red(px);
                sg += weight * alpha(px) * green(py);
                sw += weight;
            };
            const double samples = std::ceil(length);
            for (double d = 0; d < samples; ++d) add(d, 1.0);
            const double rest = samples - length;
            if (rest > 0) add(length, 1.0 - rest);
            fractionalOtherThanHalf += rest > 0.05 && std::fabs(rest - 0.5) > 0.05;

            const float* p = pixel(out, x, y);
            ASSERT_NEAR(p[0], sr / sa, 1e-4) << x << ", " << y << " L " << length;
            ASSERT_NEAR(p[1], sg / sa, 1e-4) << x << ", " << y << " L " << length;
            ASSERT_NEAR(p[2], 0.5, 1e-5) << x << ", " << y;
            ASSERT_NEAR(p[3], sa / sw, 1e-4) << x << ", " << y << " L " << length;
        }
    EXPECT_GT(fractionalOtherThanHalf, 20);  // the end point's weight is seen
}

TEST(MotionBlur, AHugeSpeedStreaksOnlyAcrossTheImageDiagonal) {
    const ImageBuffer source = rampImage(8, 4);
    const float diagonal = std::sqrt(80.0f);
    ImageBuffer huge, capped;
    applyMotionBlur(huge, source, uniform(10, 6, 1e30f), uniform(10, 6, 0.0f), 1.0f);
    applyMotionBlur(capped, source, uniform(10, 6, diagonal), uniform(10, 6, 0.0f), 1.0f);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(pixel(huge, x, y)[c], pixel(capped, x, y)[c], 1e-5f) << x << ", " << y;
}

TEST(MotionBlur, OnePixelImagesReadOnlyThatPixel) {
    const ImageBuffer source = rampImage(1, 1);
    ImageBuffer out;
    applyMotionBlur(out, source, uniform(3, 3, 40.0f), uniform(3, 3, -30.0f), 0.5f);
    EXPECT_TRUE(sameBits(out, source));
}

TEST(MotionBlur, EachVelocityGridIsReadWithItsOwnStride) {
    // u is three columns wider than v; only its grid row 2 (image row 1) moves.
    const fmr::FloatGrid u =
        velocity(13, 6, [](std::uint32_t, std::uint32_t y) { return y == 2 ? 25.0f : 0.0f; });
    const fmr::FloatGrid v = uniform(10, 6, 0.0f);
    const ImageBuffer source = rampImage(8, 4);
    ImageBuffer out;
    applyMotionBlur(out, source, u, v, 0.1f);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 2; x < 6; ++x) {
            const float want = y == 1 ? (float(x) - 1.0f / 28) / 8 : float(x) / 8;
            ASSERT_NEAR(pixel(out, x, y)[0], want, 1e-5f) << x << ", " << y;
        }
}

}  // namespace

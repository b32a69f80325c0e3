// Conversions between host worlds (alpha, red, green, blue in u8, u16, f32) and
// float RGBA images: the depth constants, saturation, the alpha mask, and the
// overlap rules for offset, smaller, larger, absent and malformed worlds.

#include "render/PixelConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The 8-bit white is 255 and the 16-bit white is 32768, not 65535; copy-out multiplies by these.
constexpr float k8 = 255.0f;
constexpr float k16 = 32768.0f;
// Copy-in scales are the inverses of those whites.
const float s8 = 1.0f / 255.0f;
const float s16 = 1.0f / 32768.0f;

// A host world of T channels; rows may carry padding after the pixels.
template <typename T>
struct World {
    // rowBytes includes any padding pixels, so a row's stride can exceed width × 4 channels.
    std::uint32_t width, height, rowBytes;
    std::vector<T> data;
    World(std::uint32_t w, std::uint32_t h, std::uint32_t padPixels = 0, T fill = T{})
        : width(w),
          height(h),
          rowBytes((w + padPixels) * 4 * sizeof(T)),
          data(static_cast<std::size_t>(rowBytes / sizeof(T)) * h, fill) {}
    ImageBuffer view() { return ImageBuffer::wrap(data.data(), width, height, rowBytes); }
    T* at(std::uint32_t x, std::uint32_t y) {
        // The row stride is in elements: for a 3-wide u8 world with one padding pixel it is 16, so
        // pixel (2, 1) starts at 16 + 8 = 24.
        return data.data() + y * (rowBytes / sizeof(T)) + 4 * x;
    }
    // Channels are stored alpha, red, green, blue, the host order.
    void set(std::uint32_t x, std::uint32_t y, T a, T r, T g, T b) {
        T* p = at(x, y);
        p[0] = a, p[1] = r, p[2] = g, p[3] = b;
    }
};

// Unlike a World, the float image is in red, green, blue, alpha order.
ImageBuffer floatImage(std::uint32_t w, std::uint32_t h, float r, float g, float b, float a) {
    ImageBuffer image;
    image.resize(w, h, 16);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            float* p = image.floatRow(y) + 4 * x;
            p[0] = r, p[1] = g, p[2] = b, p[3] = a;
        }
    return image;
}

// ---- Copy-out values ---------------------------------------------------------

struct OutCase {
    float value;
    int expected8;
    int expected16;
};

// Copy-out adds the bias 0.5 after scaling and truncates, saturating at 0 and white: 0.75 gives
// 191.25 + 0.5 → 191, and 0.998 gives 254.49 + 0.5 → 254 in 8 bits and 32702 in 16. For 16 bits,
// 1/255 gives 128.5 + 0.5 → 129. NaN maps to 0 and +inf to white.
TEST(PixelConversion, CopyOutRoundsHalfUpAndSaturates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const OutCase cases[] = {
        {1.0f, 255, 32768},   {0.5f, 128, 16384},      {0.0f, 0, 0},   {0.75f, 191, 24576},
        {1.02f, 255, 32768},  {-0.01f, 0, 0},          {nan, 0, 0},    {inf, 255, 32768},
        {-inf, 0, 0},         {1e30f, 255, 32768},     {-1e30f, 0, 0}, {-0.0f, 0, 0},
        {0.998f, 254, 32702}, {1.0f / 255.0f, 1, 129},
    };
    // Every case twice in one row, so that each meets the vector blocks and the
    // scalar tail at different positions.
    constexpr std::uint32_t n = std::size(cases);
    // 2n + 1 pixels place each case twice at different offsets, plus one pixel left for the tail.
    ImageBuffer image = floatImage(2 * n + 1, 1, 0, 0, 0, 0);
    for (std::uint32_t x = 0; x < 2 * n + 1; ++x)
        for (int ch = 0; ch < 4; ++ch) image.floatRow(0)[4 * x + ch] = cases[x % n].value;
    // The fill 77 would show any pixel the copy skipped.
    World<std::uint8_t> out8(2 * n + 1, 1, 0, 77);
    ImageBuffer view8 = out8.view();
    // The arguments after the images are the origin, the white, the bias and the width and height
    // of the range.
    renderCopyOut8(view8, image, 0, 0, k8, 0.5f, 2 * n + 1, 1);
    World<std::uint16_t> out16(2 * n + 1, 1, 0, 77);
    ImageBuffer view16 = out16.view();
    renderCopyOut16(view16, image, 0, 0, k16, 0.5f, 2 * n + 1, 1);
    for (std::uint32_t x = 0; x < 2 * n + 1; ++x) {
        const OutCase& c = cases[x % n];
        SCOPED_TRACE(testing::Message() << "value " << c.value << " at " << x);
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(out8.at(x, 0)[ch], c.expected8);
            EXPECT_EQ(out16.at(x, 0)[ch], c.expected16);
        }
    }
}

TEST(PixelConversion, CopyOutWritesAlphaRedGreenBlue) {
    // Five pixels: vector blocks and tails alike put every channel in its place.
    ImageBuffer image = floatImage(5, 1, 0.2f, 0.4f, 0.6f, 0.8f);
    World<std::uint8_t> out8(5, 1);
    ImageBuffer view8 = out8.view();
    renderCopyOut8(view8, image, 0, 0, k8, 0.5f, 5, 1);
    World<std::uint16_t> out16(5, 1);
    ImageBuffer view16 = out16.view();
    renderCopyOut16(view16, image, 0, 0, k16, 0.5f, 5, 1);
    for (std::uint32_t x = 0; x < 5; ++x) {
        EXPECT_EQ(std::vector<int>(out8.at(x, 0), out8.at(x, 0) + 4),
                  (std::vector<int>{204, 51, 102, 153}));
        EXPECT_EQ(std::vector<int>(out16.at(x, 0), out16.at(x, 0) + 4),
                  (std::vector<int>{26214, 6554, 13107, 19661}));
    }

    World<float> outF(1, 1);
    ImageBuffer viewF = outF.view();
    ImageBuffer wide = floatImage(1, 1, 2.5f, -1.0f, 0.25f, 1.5f);  // float passes anything through
    renderCopyOutFloat(viewF, wide, 0, 0, 1, 1);
    // Float copy-out takes no white or bias and only reorders the channels to alpha first.
    EXPECT_EQ(std::vector<float>(outF.at(0, 0), outF.at(0, 0) + 4),
              (std::vector<float>{1.5f, 2.5f, -1.0f, 0.25f}));
}

// ---- Round trips -------------------------------------------------------------

template <typename T>
void expectRoundTrip(std::uint32_t values, float scale, float outScale,
                     void (*copyIn)(ImageBuffer&, const ImageBuffer&, std::int64_t, std::int64_t,
                                    float, float, std::int64_t, std::int64_t),
                     void (*copyOut)(ImageBuffer&, const ImageBuffer&, std::int64_t, std::int64_t,
                                     float, float, std::int64_t, std::int64_t)) {
    World<T> in(values, 1);
    const T top = static_cast<T>(values - 1);
    // Alpha and blue count up, red counts down and green holds half, so every value from 0 to top
    // appears in some channel.
    for (std::uint32_t v = 0; v < values; ++v)
        in.set(v, 0, static_cast<T>(v), static_cast<T>(top - v), static_cast<T>(v / 2),
               static_cast<T>(v));
    ImageBuffer inView = in.view();
    ImageBuffer image;
    image.resize(values, 1, 16);
    // Copy-in uses bias 0 and copy-out bias 0.5, so each value comes back exactly after rounding.
    copyIn(image, inView, 0, 0, scale, 0.0f, values, 1);
    World<T> out(values, 1);
    ImageBuffer outView = out.view();
    copyOut(outView, image, 0, 0, outScale, 0.5f, values, 1);
    // The whole buffers are compared, so every channel of every pixel must survive.
    EXPECT_EQ(in.data, out.data);
}

TEST(PixelConversion, EightAndSixteenBitsRoundTripEveryValue) {
    expectRoundTrip<std::uint8_t>(256, s8, k8, renderCopyIn8, renderCopyOut8);
    // 32769 values cover 0 through the 16-bit white 32768.
    expectRoundTrip<std::uint16_t>(32769, s16, k16, renderCopyIn16, renderCopyOut16);
}

TEST(PixelConversion, CopyInReordersToRgbaWithScaleAndBias) {
    World<std::uint16_t> in(2, 1);
    in.set(0, 0, 32768, 16384, 8192, 0);
    in.set(1, 0, 0, 1, 2, 3);
    ImageBuffer view = in.view();
    ImageBuffer image;
    image.resize(2, 1, 16);
    // With scale 1/32768 and bias 0.25, red 16384 gives 0.75, green 8192 gives 0.5, blue 0 gives
    // 0.25 and alpha 32768 gives 1.25, written in RGBA order.
    renderCopyIn16(image, view, 0, 0, s16, 0.25f, 2, 1);
    const float* p = image.floatRow(0);
    EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{0.75f, 0.5f, 0.25f, 1.25f}));

    World<float> inF(1, 1);
    inF.set(0, 0, 0.5f, 2.0f, -3.0f, 0.125f);
    ImageBuffer viewF = inF.view();
    // The world is 1×1, so image pixel 1 lies outside it and comes out as zeros.
    renderCopyInFloat(image, viewF, 0, 0, 1.0f, 0.0f, 1, 1);
    EXPECT_EQ(std::vector<float>(p, p + 8),
              (std::vector<float>{2.0f, -3.0f, 0.125f, 0.5f, 0, 0, 0, 0}));
}

// ---- Alpha multiply ----------------------------------------------------------

TEST(PixelConversion, EightBitAlphaMultiplyIsFloorOfProductOver255ForAllPairs) {
    // Output alpha is the row a and input alpha the column b, so all 65536 pairs are covered.
    World<std::uint8_t> out(256, 256), in(256, 256);
    for (std::uint32_t a = 0; a < 256; ++a)
        for (std::uint32_t b = 0; b < 256; ++b) {
            out.set(b, a, static_cast<std::uint8_t>(a), 1, 2, 3);
            in.set(b, a, static_cast<std::uint8_t>(b), 9, 9, 9);
        }
    ImageBuffer outView = out.view(), inView = in.view();
    renderMultiplyAlpha8(outView, inView, k8, 256, 256, s8);
    for (std::uint32_t a = 0; a < 256; ++a)
        for (std::uint32_t b = 0; b < 256; ++b) {
            const std::uint8_t* p = out.at(b, a);
            // The 8-bit product must equal the integer floor of a × b / 255 for every pair.
            ASSERT_EQ(p[0], a * b / 255) << a << " x " << b;
            // Colour 1 + 2 + 3 must still sum to 6.
            ASSERT_EQ(p[1] + p[2] + p[3], 6);  // colour untouched
        }
}

TEST(PixelConversion, SixteenBitAlphaMultiplyFollowsTheFloatFormula) {
    // trunc(((a·s)·(b·s))·k) in f32, which may sit one below the integer quotient.
    const std::uint16_t alphas[] = {0, 1, 127, 128, 255, 16384, 16385, 20000, 32767, 32768};
    World<std::uint16_t> out(10, 10), in(10, 10);
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) {
            out.set(j, i, alphas[i], 5, 6, 7);
            in.set(j, i, alphas[j], 0, 0, 0);
        }
    ImageBuffer outView = out.view(), inView = in.view();
    renderMultiplyAlpha16(outView, inView, k16, 10, 10, s16);
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) {
            // volatile forces each step to be rounded to float, matching the single-precision
            // formula rather than a wider one.
            volatile float a = static_cast<float>(alphas[i]) * s16;
            volatile float b = static_cast<float>(alphas[j]) * s16;
            volatile float product = (a * b) * k16;
            const std::uint32_t quotient =
                static_cast<std::uint32_t>(alphas[i]) * alphas[j] / 32768;
            EXPECT_EQ(out.at(j, i)[0], static_cast<std::uint16_t>(product))
                << alphas[i] << " x " << alphas[j];
            // The difference is unsigned, so this also fails if the result ever exceeds the
            // integer quotient.
            EXPECT_LE(quotient - out.at(j, i)[0], 1u);
        }
    EXPECT_EQ(out.at(9, 9)[0], 32768);  // full alpha over full alpha stays full
    // Pixel (5, 9) is 32768 over 16384, which must give exactly 16384.
    EXPECT_EQ(out.at(5, 9)[0], 16384);
}

TEST(PixelConversion, FloatAlphaMultiplyIsThePlainProduct) {
    World<float> out(2, 1), in(2, 1);
    out.set(0, 0, 0.5f, 1, 1, 1);
    out.set(1, 0, 2.0f, 1, 1, 1);
    in.set(0, 0, 0.5f, 0, 0, 0);
    in.set(1, 0, 0.75f, 0, 0, 0);
    ImageBuffer outView = out.view(), inView = in.view();
    renderMultiplyAlphaFloat(outView, inView, 1.0f, 2, 1, 1.0f);
    EXPECT_EQ(out.at(0, 0)[0], 0.25f);
    // The float product 2.0 × 0.75 = 1.5 is not clamped to 1.
    EXPECT_EQ(out.at(1, 0)[0], 1.5f);
}

TEST(PixelConversion, AlphaMultiplyCountsPixelsOutsideTheInputAsTransparent) {
    World<std::uint8_t> out(3, 2, 1, 200);
    World<std::uint8_t> in(2, 1, 0, 255);
    ImageBuffer outView = out.view(), inView = in.view();
    renderMultiplyAlpha8(outView, inView, k8, 1000, 1000, s8);  // range clamped to the output
    // Pixels inside the 2×1 input have alpha multiplied by 255/255 and keep 200.
    EXPECT_EQ(out.at(0, 0)[0], 200);
    EXPECT_EQ(out.at(1, 0)[0], 200);
    // Pixel (2, 0) and all of row 1 lie outside the input and get alpha 0.
    EXPECT_EQ(out.at(2, 0)[0], 0);
    EXPECT_EQ(out.at(0, 1)[0], 0);
    EXPECT_EQ(out.at(2, 1)[1], 200);  // colour untouched
    EXPECT_EQ(out.at(3, 0)[0], 200);  // row padding untouched

    World<std::uint16_t> out16(2, 2, 0, 1000);
    ImageBuffer out16View = out16.view();
    renderMultiplyAlpha16(out16View, ImageBuffer{}, k16, 2, 2, s16);  // no input world at all
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 2; ++x) {
            // With no input at all every alpha becomes 0 while colour keeps 1000.
            EXPECT_EQ(out16.at(x, y)[0], 0);
            EXPECT_EQ(out16.at(x, y)[1], 1000);
        }
}

// ---- Overlap of output, image and range -------------------------------------

TEST(PixelConversion, CopyOutWritesOnlyTheOverlapAndClearsTheRest) {
    // Image 4×3 with pixel (x, y) = x + 10·y in every channel (scaled to 8 bits).
    ImageBuffer image;
    image.resize(4, 3, 16);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            for (int ch = 0; ch < 4; ++ch)
                image.floatRow(y)[4 * x + ch] = static_cast<float>(x + 10 * y) / 255.0f;

    // Origins include the int64 extremes, where adding a pixel position would overflow.
    struct Case {
        std::int64_t originX, originY;
    } cases[] = {{0, 0},
                 {2, 1},
                 {-1, -2},
                 {3, 2},
                 {5, 0},
                 {std::numeric_limits<std::int64_t>::min(), 0},
                 {0, std::numeric_limits<std::int64_t>::max()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.originX << ", " << c.originY);
        World<std::uint8_t> out(3, 3, 1, 99);  // stale pixels and one pixel of row padding
        ImageBuffer view = out.view();
        renderCopyOut8(view, image, c.originX, c.originY, k8, 0.5f, 3, 3);
        for (std::int64_t y = 0; y < 3; ++y)
            for (std::int64_t x = 0; x < 3; ++x) {
                // For the extreme origins the test does not add the offset; no pixel overlaps, so
                // all must be cleared.
                const bool far = c.originX < -100 || c.originY > 100;
                const std::int64_t ix = far ? -1 : x + c.originX, iy = far ? -1 : y + c.originY;
                const bool inside = ix >= 0 && ix < 4 && iy >= 0 && iy < 3;
                // Output pixel (x, y) shows image pixel (x + origin) where that lies inside the
                // 4×3 image, and 0 elsewhere.
                const int expected = inside ? static_cast<int>(ix + 10 * iy) : 0;
                for (int ch = 0; ch < 4; ++ch)
                    EXPECT_EQ(out.at(x, y)[ch], expected) << x << "," << y;
            }
        // The padding pixel keeps its 99 for every origin.
        for (std::uint32_t y = 0; y < 3; ++y) EXPECT_EQ(out.at(3, y)[0], 99);
    }
}

TEST(PixelConversion, CopyInFromASmallerWorldClearsTheRestOfTheImage) {
    World<std::uint8_t> in(2, 1, 0, 255);
    ImageBuffer view = in.view();
    ImageBuffer image = floatImage(3, 2, 7, 7, 7, 7);
    // Only world pixels (0, 0) and (1, 0) exist, so the rest of the 3×2 image is cleared from its
    // 7s.
    renderCopyIn8(image, view, 0, 0, s8, 0.0f, 3, 2);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(image.floatRow(y)[4 * x + ch], (x < 2 && y == 0) ? 1.0f : 0.0f)
                    << x << "," << y;

    // Offsets: image pixel (c, r) reads world pixel (c + 1, r − 1).
    World<std::uint8_t> ramp(3, 2);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) ramp.set(x, y, 255, std::uint8_t(x + 10 * y), 0, 0);
    ImageBuffer rampView = ramp.view();
    // Scale 1 keeps the raw byte values, so red shows the world's x + 10·y directly.
    renderCopyIn8(image, rampView, 1, -1, 1.0f, 0.0f, 3, 2);
    // Image row 0 reads world row -1, which is absent; row 1 reads world row 0 at columns 1 and 2,
    // and column 3 is past the world.
    const float expectedRed[2][3] = {{0, 0, 0}, {1, 2, 0}};
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) {
            EXPECT_EQ(image.floatRow(y)[4 * x], expectedRed[y][x]) << x << "," << y;
            EXPECT_EQ(image.floatRow(y)[4 * x + 3], (y == 1 && x < 2) ? 255.0f : 0.0f)
                << x << "," << y;
        }
}

TEST(PixelConversion, MalformedWorldsAreNeitherReadNorWritten) {
    std::vector<std::uint8_t> bytes(64, 255);
    // rowBytes too small for its width: read as absent.
    ImageBuffer narrow = ImageBuffer::wrap(bytes.data(), 4, 2, 8);
    ImageBuffer image = floatImage(2, 2, 7, 7, 7, 7);
    renderCopyIn8(image, narrow, 0, 0, s8, 0.0f, 2, 2);
    // Pixel (1, 1) alpha being 0 shows the 7s were cleared as if no world was given.
    EXPECT_EQ(image.floatRow(1)[7], 0.0f);

    // An output whose array is shorter than rowBytes × height: left alone.
    ImageBuffer shortOut = ImageBuffer::wrap(bytes.data(), 2, 2, 8);
    // Two rows of 8 bytes need 16, but the array claims 12.
    shortOut.pixels.size = 12;
    ImageBuffer source = floatImage(2, 2, 0, 0, 0, 0);
    renderCopyOut8(shortOut, source, 0, 0, k8, 0.5f, 2, 2);
    renderMultiplyAlpha8(shortOut, ImageBuffer{}, k8, 2, 2, s8);
    // Neither copy-out nor alpha multiply touched any byte.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(64, 255));

    // A 16-bit world with an odd rowBytes cannot be read as u16 rows.
    ImageBuffer odd = ImageBuffer::wrap(bytes.data(), 1, 2, 9);
    renderCopyIn16(image, odd, 0, 0, s16, 0.0f, 2, 2);
    // Rows of 9 bytes cannot hold whole u16 values, so the world counts as absent and the image is
    // cleared.
    EXPECT_EQ(image.floatRow(0)[3], 0.0f);
}

}  // namespace

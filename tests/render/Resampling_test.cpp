// Resampling of one- and four-channel float images: the five methods on known
// values, constants, one-pixel sources and destinations, wide images whose
// footprint edges must not drift, clamped integrals, and steady-state storage.

#include "render/Resampling.h"
#include "runtime/Parallel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// An owned image of C channels, optionally with padded rows, filled by f(x, y, k).
template <int C, typename F>
ImageBuffer makeImage(std::uint32_t w, std::uint32_t h, F f, std::uint32_t padFloats = 0) {
    ImageBuffer image;
    image.resize(w, h, C * 4);
    // With padding, the row stride becomes (w·C + padFloats) floats and the array is replaced by
    // one of that stride times h bytes, so floatRow(y) steps over the padding; the fill loop
    // writes only the w·C floats of each row and leaves the padding as the fresh array holds it.
    if (padFloats) {
        image.rowBytes = (w * C + padFloats) * 4;
        image.pixels = ByteBuffer(static_cast<std::size_t>(image.rowBytes) * h);
    }
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < C; ++k) image.floatRow(y)[x * C + k] = f(x, y, k);
    return image;
}

// A destination of w × h pixels of `channels` floats; resize takes bytes per pixel, four per
// float.
ImageBuffer sized(std::uint32_t w, std::uint32_t h, int channels) {
    ImageBuffer image;
    image.resize(w, h, channels * 4);
    return image;
}

// Any channel count other than 1 takes the four-channel path.
void resample(int channels, ImageBuffer& source, ImageBuffer& destination) {
    if (channels == 1)
        resampleField1(source, destination);
    else
        resampleField4(source, destination);
}

// Channel k of pixel (x, y) in interleaved rows; reading through floatRow keeps padded strides
// right.
float at(const ImageBuffer& image, std::uint32_t x, std::uint32_t y, int channels = 1, int k = 0) {
    return image.floatRow(y)[x * channels + k];
}

// ---- Known values ------------------------------------------------------------

TEST(Resampling, EqualSizesCopyBytesAndTakeTheSourceRowBytes) {
    // The source rows carry five floats of padding, so its stride is (3·4 + 5)·4 = 68 bytes
    // against the 48 the destination was sized with; equal sizes must copy the whole padded array,
    // padding included, and adopt the 68-byte stride.
    ImageBuffer source = makeImage<4>(
        3, 2, [](auto x, auto y, int k) { return float(x * 100 + y * 10 + k); }, 5);
    ImageBuffer destination = sized(3, 2, 4);
    resampleField4(source, destination);
    ASSERT_EQ(destination.rowBytes, source.rowBytes);
    ASSERT_EQ(destination.pixels.size, source.pixels.size);
    EXPECT_EQ(std::memcmp(destination.pixels.data, source.pixels.data, source.pixels.size), 0);
}

TEST(Resampling, BoxFilterGivesAreaMeans) {
    ImageBuffer source = makeImage<1>(4, 4, [](auto x, auto y, int) { return float(x + 4 * y); });
    ImageBuffer destination = sized(2, 2, 1);
    resampleField1(source, destination);
    EXPECT_FLOAT_EQ(at(destination, 0, 0), 2.5f);  // mean of 0, 1, 4, 5
    // The other blocks: 2, 3, 6, 7 give 4.5; 8, 9, 12, 13 give 10.5; 10, 11, 14, 15 give 12.5.
    EXPECT_FLOAT_EQ(at(destination, 1, 0), 4.5f);
    EXPECT_FLOAT_EQ(at(destination, 0, 1), 10.5f);
    EXPECT_FLOAT_EQ(at(destination, 1, 1), 12.5f);

    // Three columns into two: each destination column covers 1.5 source columns, the first taking
    // all of p[0] and half of p[1], so (3 + 3) / 1.5 = 4 and (3 + 12) / 1.5 = 10.
    const float p[3] = {3.0f, 6.0f, 12.0f};
    ImageBuffer row = makeImage<1>(3, 1, [&](auto x, auto, int) { return p[x]; });
    ImageBuffer two = sized(2, 1, 1);
    resampleField1(row, two);
    EXPECT_FLOAT_EQ(at(two, 0, 0), (p[0] + 0.5f * p[1]) / 1.5f);
    EXPECT_FLOAT_EQ(at(two, 1, 0), (0.5f * p[1] + p[2]) / 1.5f);
}

TEST(Resampling, UpsamplingMakesTheCornersCoincide) {
    ImageBuffer source = makeImage<4>(
        5, 4, [](auto x, auto y, int k) { return std::sin(float(x * 7 + y * 3 + k)); });
    // Enlarging 5 × 4 to 13 × 9 puts the first and last destination pixels on the source's first
    // and last, so corner values carry over, the far one within 1e-6 of rounding.
    ImageBuffer destination = sized(13, 9, 4);
    resampleField4(source, destination);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(at(destination, 0, 0, 4, k), at(source, 0, 0, 4, k));
        EXPECT_NEAR(at(destination, 12, 8, 4, k), at(source, 4, 3, 4, k), 1e-6f);
    }
    // 2 × 1 to 3 × 1: the middle is the mean of the two.
    ImageBuffer pair = makeImage<1>(2, 1, [](auto x, auto, int) { return x ? 5.0f : 1.0f; });
    ImageBuffer three = sized(3, 1, 1);
    resampleField1(pair, three);
    EXPECT_EQ(std::vector<float>(three.floatRow(0), three.floatRow(0) + 3),
              (std::vector<float>{1, 3, 5}));
}

TEST(Resampling, MixedRatiosBlendTheMeansOfNeighbouringColumnsOrRows) {
    // Columns 0 and 1 hold (1, 2, 3, 4) and (10, 20, 30, 40) from the top.
    ImageBuffer tall =
        makeImage<1>(2, 4, [](auto x, auto y, int) { return float(y + 1) * (x ? 10.0f : 1.0f); });
    ImageBuffer wide = sized(3, 2, 1);  // width grows, height shrinks
    resampleField1(tall, wide);
    // Width 2 to 3, height 4 to 2: destination row 0 spans source rows [0, 2), so the column
    // integrals are A = 1 + 2 = 3 and B = 10 + 20 = 30; positions c·2/3 are 0, 2/3 and 4/3 clamped
    // to 1, giving 3/2 = 1.5, (3 + (2/3)·27)/2 = 10.5 and 30/2 = 15.
    const float expectedWide[2][3] = {{1.5f, 10.5f, 15.0f}, {3.5f, 24.5f, 35.0f}};
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            EXPECT_NEAR(at(wide, x, y), expectedWide[y][x], 1e-5f) << x << "," << y;

    // The transpose: width shrinks, height grows.
    ImageBuffer flat =
        makeImage<1>(4, 2, [](auto x, auto y, int) { return float(x + 1) * (y ? 10.0f : 1.0f); });
    ImageBuffer high = sized(2, 3, 1);
    resampleField1(flat, high);
    // Swapping the axes swaps the roles, so the same table read transposed must come out.
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 2; ++x)
            EXPECT_NEAR(at(high, x, y), expectedWide[x][y], 1e-5f) << x << "," << y;
}

// Source width and height, then destination width and height.
struct Sizes {
    std::uint32_t sw, sh, dw, dh;
};

TEST(Resampling, MixedRatiosFollowTheirIntegralDefinition) {
    // Destination (c, r) = (A + f·(B − A)) / extent, A and B the integrals of the two
    // neighbouring source columns (rows) over the footprint, f the fraction at
    // c · sw / dw (r · sh / dh).
    const Sizes cases[] = {{7, 13, 11, 4}, {13, 7, 4, 11}, {2, 9, 5, 2}, {9, 2, 2, 5}};
    for (const auto& [sw, sh, dw, dh] : cases) {
        ImageBuffer source = makeImage<4>(
            sw, sh, [](auto x, auto y, int k) { return std::sin(float(x * 3 + y * 11 + k)); });
        ImageBuffer destination = sized(dw, dh, 4);
        resampleField4(source, destination);
        // integrateRect4 reads the summed-area table this builds on the source; without one it
        // gives zero, as the integral test shows.
        buildSummedArea4(source);
        const bool widthGrows = dw > sw;
        for (std::uint32_t r = 0; r < dh; ++r)
            for (std::uint32_t c = 0; c < dw; ++c) {
                // t is the source position on the growing axis, clamped to the last pixel; i, its
                // left neighbour, is capped at n − 2 so that i + 1 stays inside. For 2 × 9 to 5 ×
                // 2 at c = 4, t = 1.6 clamps to 1, i = 0 and the fraction t − i = 1 takes B alone.
                const double t = widthGrows ? std::min(double(c) * sw / dw, sw - 1.0)
                                            : std::min(double(r) * sh / dh, sh - 1.0);
                const std::uint32_t n = widthGrows ? sw : sh;
                const double i = std::min(std::floor(t), n - 2.0);
                // lo and hi bound the footprint on the shrinking axis, and its length divides the
                // blend: rows [0, 4.5) for r = 0 in that case.
                const double lo = widthGrows ? double(r) * sh / dh : double(c) * sw / dw;
                const double hi = widthGrows ? double(r + 1) * sh / dh : double(c + 1) * sw / dw;
                double a[4], b[4];
                // A and B are one-pixel-wide strips, at i and i + 1 along the growing axis, over
                // that footprint.
                if (widthGrows) {
                    integrateRect4(a, source, i, lo, i + 1, hi);
                    integrateRect4(b, source, i + 1, lo, i + 2, hi);
                } else {
                    integrateRect4(a, source, lo, i, hi, i + 1);
                    integrateRect4(b, source, lo, i + 1, hi, i + 2);
                }
                for (int k = 0; k < 4; ++k)
                    EXPECT_NEAR(at(destination, c, r, 4, k),
                                (a[k] + (t - i) * (b[k] - a[k])) / (hi - lo), 1e-6)
                        << sw << "x" << sh << " -> " << dw << "x" << dh << " at " << c << "," << r;
            }
    }
}

// ---- All methods -------------------------------------------------------------

// Every method, with one-pixel sources and destinations in each direction.
const Sizes kAllMethods[] = {
    {7, 5, 7, 5}, {7, 5, 19, 11}, {7, 5, 3, 2}, {7, 5, 11, 3},   {7, 5, 3, 12},   {1, 1, 4, 3},
    {1, 5, 6, 2}, {5, 1, 2, 6},   {1, 6, 1, 2}, {6, 1, 2, 1},    {5, 4, 1, 1},    {1, 3, 4, 3},
    {3, 1, 3, 4}, {4, 4, 1, 9},   {4, 4, 9, 1}, {1000, 3, 7, 5}, {3, 1000, 5, 7},
};

// A constant must come back in every case of kAllMethods on both channel paths, within 1e-5 of
// each channel's magnitude.
TEST(Resampling, ConstantImagesStayConstant) {
    for (const Sizes& s : kAllMethods)
        for (int channels : {1, 4}) {
            SCOPED_TRACE(testing::Message() << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh
                                            << " c" << channels);
            const float value[4] = {0.3f, 7.0f, -2.5f, 1.0f};
            ImageBuffer source =
                channels == 1
                    ? makeImage<1>(s.sw, s.sh, [&](auto, auto, int) { return value[0]; })
                    : makeImage<4>(s.sw, s.sh, [&](auto, auto, int k) { return value[k]; });
            ImageBuffer destination = sized(s.dw, s.dh, channels);
            resample(channels, source, destination);
            ASSERT_EQ(destination.width, s.dw);
            for (std::uint32_t y = 0; y < s.dh; ++y)
                for (std::uint32_t x = 0; x < s.dw; ++x)
                    for (int k = 0; k < channels; ++k)
                        ASSERT_NEAR(at(destination, x, y, channels, k), value[k],
                                    1e-5f * std::fabs(value[k]))
                            << x << "," << y << " channel " << k;
        }
}

TEST(Resampling, SameBitsForAnyThreadCount) {
    for (const Sizes& s : kAllMethods) {
        ImageBuffer source = makeImage<4>(
            s.sw, s.sh, [](auto x, auto y, int k) { return std::cos(float(x * 13 + y * 5 + k)); });
        ImageBuffer one = sized(s.dw, s.dh, 4), many = sized(s.dw, s.dh, 4);
        // The loop thread count is process-wide, so it is saved here and restored after both runs;
        // memcmp below accepts no difference between one thread and seven, not even in a float's
        // last bit.
        const int threads = fmr::loopThreads();
        fmr::setLoopThreads(1);
        resampleField4(source, one);
        fmr::setLoopThreads(7);
        resampleField4(source, many);
        fmr::setLoopThreads(threads);
        ASSERT_EQ(one.pixels.size, many.pixels.size);
        EXPECT_EQ(std::memcmp(one.pixels.data, many.pixels.data, one.pixels.size), 0)
            << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh;
    }
}

// ---- Faults of a running float step -----------------------------------------

TEST(Resampling, WideBoxFilterFootprintsDoNotDrift) {
    // A float boundary advanced by repeated addition drifts by whole pixels over a
    // million columns (and then writes past the row); each footprint is exact here.
    const std::uint32_t sw = 1000003, dw = 999983;
    // Pixel x holds x over [x, x + 1), so the mean over [a, b) lies near (a + b)/2 − 0.5; the 0.5
    // of slack covers the partial pixels at both ends.
    ImageBuffer ramp = makeImage<1>(sw, 1, [](auto x, auto, int) { return float(x); });
    ImageBuffer destination = sized(dw, 1, 1);
    resampleField1(ramp, destination);
    const double fx = double(sw) / dw;
    // The columns checked run from the first to the last two, where a drifting boundary would have
    // moved furthest.
    for (std::uint32_t c : {0u, 1u, 500000u, 999000u, dw - 2, dw - 1}) {
        const double expected = (c + 0.5) * fx - 0.5;  // mean of a ramp over [c·fx, (c + 1)·fx)
        EXPECT_NEAR(at(destination, c, 0), expected, 0.5) << c;
    }
}

// ---- Integrals ---------------------------------------------------------------

TEST(Resampling, RectangleIntegralsAreExactAndClampedToTheImage) {
    // Values (1 + x + 3y)·(k + 1) differ for every pixel and channel, so an area given the wrong
    // place or scale shows.
    ImageBuffer image = makeImage<4>(
        3, 2, [](auto x, auto y, int k) { return float(1 + x + 3 * y) * float(k + 1); });
    buildSummedArea4(image);
    // The reference weights each pixel by the overlap of its unit square with the rectangle, each
    // side clamped at zero, so parts outside the image and rectangles with x1 < x0 or y1 < y0 add
    // nothing.
    auto brute = [&](double x0, double y0, double x1, double y1, int k) {
        double sum = 0;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                const double ox = std::max(0.0, std::min(x1, x + 1.0) - std::max(x0, double(x)));
                const double oy = std::max(0.0, std::min(y1, y + 1.0) - std::max(y0, double(y)));
                sum += ox * oy * at(image, x, y, 4, k);
            }
        return sum;
    };
    // The whole image (21·(k + 1)), a fractional interior, one inside pixel (1, 0) (0.25 of its
    // 2·(k + 1)), one past every edge, one past the far corner, and a swapped and an outside one,
    // both zero.
    const double rects[][4] = {{0, 0, 3, 2},     {0.5, 0.25, 2.5, 1.75}, {1.2, 0.1, 1.7, 0.6},
                               {-5, -1, 1.5, 9}, {2.5, 1.5, 7, 7},       {2, 1, 1, 0.5},
                               {4, 0, 6, 2}};
    for (const auto& r : rects) {
        double out[4];
        integrateRect4(out, image, r[0], r[1], r[2], r[3]);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(out[k], brute(r[0], r[1], r[2], r[3], k), 1e-12) << r[0] << "," << r[1];
    }
    // Before buildSummedArea1 the integral over four ones is 0; afterwards it is 4.
    ImageBuffer noTable = makeImage<1>(2, 2, [](auto, auto, int) { return 1.0f; });
    EXPECT_EQ(integrateRect1(noTable, 0, 0, 2, 2), 0.0);
    buildSummedArea1(noTable);
    EXPECT_EQ(integrateRect1(noTable, 0, 0, 2, 2), 4.0);
}

// ---- Storage -----------------------------------------------------------------

TEST(Resampling, EmptyImagesLeaveTheDestinationUntouched) {
    ImageBuffer source = makeImage<1>(3, 3, [](auto, auto, int) { return 1.0f; });
    ImageBuffer empty;
    ImageBuffer destination = makeImage<1>(2, 2, [](auto, auto, int) { return 9.0f; });
    // An empty source writes nothing, and an empty destination gets no array.
    resampleField1(empty, destination);
    EXPECT_EQ(at(destination, 1, 1), 9.0f);
    resampleField1(source, empty);
    EXPECT_EQ(empty.pixels.data, nullptr);

    // A source whose array is shorter than its rows counts as empty.
    source.pixels.size = 20;
    // 20 bytes cannot hold three rows of 12, so the source counts as empty and the 9s stay.
    resampleField1(source, destination);
    EXPECT_EQ(at(destination, 1, 1), 9.0f);
}

TEST(Resampling, DestinationWithoutFittingArrayIsSizedAndFilled) {
    ImageBuffer source = makeImage<4>(2, 2, [](auto, auto, int k) { return float(k); });
    ImageBuffer destination;
    destination.width = 5;
    destination.height = 3;
    destination.rowBytes = 8;  // too small for five RGBA pixels, and no array at all
    // The destination gets 5 × 16 = 80 bytes per row and 240 in all; source channel k is the
    // constant k, so channel 3 of the far corner reads 3.
    resampleField4(source, destination);
    ASSERT_EQ(destination.rowBytes, 5u * 16);
    ASSERT_EQ(destination.pixels.size, 5u * 16 * 3);
    EXPECT_EQ(at(destination, 4, 2, 4, 3), 3.0f);
}

// 9 × 2 to 3 × 5 narrows and heightens, which builds the source's summed-area table of 9·2·4
// entries; a second call at the same sizes must keep both that table and the destination array at
// their addresses.
TEST(Resampling, SteadySizesReuseTheTableAndThePixels) {
    ImageBuffer source = makeImage<4>(9, 2, [](auto x, auto, int) { return float(x); });
    ImageBuffer destination = sized(3, 5, 4);
    resampleField4(source, destination);
    const void* table = source.summedArea.data;
    const void* pixels = destination.pixels.data;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(source.summedArea.size, 9u * 2 * 4);
    resampleField4(source, destination);
    EXPECT_EQ(source.summedArea.data, table);
    EXPECT_EQ(destination.pixels.data, pixels);
}

}  // namespace

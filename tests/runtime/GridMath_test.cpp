/*
 * Checks the element-wise grid operations (scale, the axpy family, fill and copy), the reductions
 * (min, max, absMax, mean and sumSquares) and the separable convolution against plain scalar
 * loops. Each runs under loop teams of one, three and eight threads. Element-wise results and
 * convolutions must match their references bit for bit, and the sums must give the same bits for
 * every team size. Errors are signalled by throwing the integer 0, for example for min and max of
 * an empty grid, data not 16-byte aligned, mismatched element counts and aliased convolution
 * buffers, and nothing may be written before such a throw.
 */
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"
#include "support/SameBits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

using fmr::FloatGrid;
using fmrtest::sameBits;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fixed seeds give the same values on every run, so a failure can be reproduced. Values span -10
// to 10, so signs and magnitudes vary.
FloatGrid randomGrid(std::uint32_t nx, std::uint32_t ny, unsigned seed) {
    FloatGrid g(nx, ny);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    for (std::size_t i = 0; i < g.size(); ++i) g.data[i] = dist(rng);
    return g;
}

// Runs `body` once for each team size; restores the default afterwards.
void forEachTeamSize(const std::function<void(int)>& body) {
    // The loop thread count is process-wide, so it is saved and put back to leave later tests on
    // the default.
    int saved = fmr::loopThreads();
    for (int threads : {1, 3, 8}) {
        fmr::setLoopThreads(threads);
        body(threads);
    }
    fmr::setLoopThreads(saved);
}

// Passes only if op throws an int equal to 0. A normal return records a failure, and an exception
// of any other type propagates out of the test.
void expectThrowsZero(const std::function<void()>& op) {
    try {
        op();
        ADD_FAILURE() << "expected the integer 0 to be thrown";
    } catch (int code) {
        EXPECT_EQ(code, 0);
    }
}

// Element counts that cover empty, tail-only, exact groups and groups plus tail.
const std::uint32_t kCounts[] = {0, 1, 3, 4, 5, 17, 1031, 4099};

// The references use the same single-precision operations in the same order, such as a*x + b*y +
// z, so sameBits can demand exact equality instead of a tolerance.
TEST(GridMath, CombinationsMatchScalarReferenceForAnyTeamSize) {
    for (std::uint32_t n : kCounts) {
        FloatGrid x = randomGrid(n, 1, 1);
        FloatGrid y = randomGrid(n, 1, 2);
        FloatGrid z = randomGrid(n, 1, 3);
        const float a = 0.37f, b = -1.7f;

        FloatGrid refScale(n, 1), refAxpy(n, 1), refAxpby(n, 1), refAxpbypz(n, 1);
        for (std::size_t i = 0; i < n; ++i) {
            refScale.data[i] = a * x.data[i];
            refAxpy.data[i] = a * x.data[i] + y.data[i];
            refAxpby.data[i] = a * x.data[i] + b * y.data[i];
            refAxpbypz.data[i] = a * x.data[i] + b * y.data[i] + z.data[i];
        }
        forEachTeamSize([&](int threads) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " threads=" << threads);
            FloatGrid out(n, 1);
            fmr::scale(out, a, x);
            EXPECT_TRUE(sameBits(out, refScale));
            fmr::axpy(out, a, x, y);
            EXPECT_TRUE(sameBits(out, refAxpy));
            fmr::axpby(out, a, x, b, y);
            EXPECT_TRUE(sameBits(out, refAxpby));
            // axpbypz adds into out, so out is first loaded with z, which the reference adds last.
            out.copyFrom(z);
            fmr::axpbypz(out, a, x, b, y);
            EXPECT_TRUE(sameBits(out, refAxpbypz));
        });
    }
}

TEST(GridMath, FillAndCopyReachEveryElementForAnyTeamSize) {
    // Large enough to be shared out, and not a whole number of copy blocks; copies
    // between grids of two sizes go over the shorter one.
    forEachTeamSize([](int threads) {
        FloatGrid big = randomGrid(403, 301, 7), small = randomGrid(17, 9, 8);
        FloatGrid target(403, 301);
        fmr::fill(target, 2.5f);
        for (std::size_t i = 0; i < target.size(); ++i)
            ASSERT_EQ(target.data[i], 2.5f) << i << ", " << threads << " threads";
        fmr::copy(target, big);
        EXPECT_EQ(0, std::memcmp(target.data, big.data, big.size() * sizeof(float)));
        // small holds 17 * 9 = 153 floats, so only the first 153 of target are overwritten. The
        // check at index 153 shows that element still holds big's value.
        fmr::copy(target, small);
        EXPECT_EQ(0, std::memcmp(target.data, small.data, small.size() * sizeof(float)));
        EXPECT_EQ(target.data[small.size()], big.data[small.size()]);
        // When the source is the larger grid, the copy stops after the destination's 153 elements.
        fmr::copy(small, big);
        EXPECT_EQ(0, std::memcmp(small.data, big.data, small.size() * sizeof(float)));
    });
    FloatGrid none;
    fmr::fill(none, 1.0f);  // a grid without data is left alone
    EXPECT_EQ(none.data, nullptr);
}

TEST(GridMath, OutputMayAliasAnInput) {
    FloatGrid x = randomGrid(37, 3, 4);
    FloatGrid y = randomGrid(37, 3, 5);
    FloatGrid expected(37, 3);
    for (std::size_t i = 0; i < x.size(); ++i) expected.data[i] = 2.0f * x.data[i] + y.data[i];
    // y is both an input and the output, so each element must be read before it is overwritten.
    fmr::axpy(y, 2.0f, x, y);
    EXPECT_TRUE(sameBits(y, expected));
}

TEST(GridMath, ReductionsMatchScalarReference) {
    for (std::uint32_t n : kCounts) {
        // Empty grids are left to the EmptyGrids test, since min and max throw on them.
        if (n == 0) continue;
        FloatGrid g = randomGrid(n, 1, 7);
        float lo = g.data[0], hi = g.data[0], absHi = 0.0f;
        long double sum = 0, squares = 0;
        // For n = 17, tail is 16. Elements 0 to 15 are squared in long double, and element 16 is
        // squared as a float before widening, the rounding the test expects of sumSquares.
        const std::size_t tail = n - n % 4;  // the tail is squared in single precision
        for (std::size_t i = 0; i < n; ++i) {
            lo = std::min(lo, g.data[i]);
            hi = std::max(hi, g.data[i]);
            absHi = std::max(absHi, std::fabs(g.data[i]));
            sum += g.data[i];
            squares += i < tail ? static_cast<long double>(g.data[i]) * g.data[i]
                                : static_cast<long double>(g.data[i] * g.data[i]);
        }
        forEachTeamSize([&](int threads) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " threads=" << threads);
            EXPECT_EQ(fmr::min(g), lo);
            EXPECT_EQ(fmr::max(g), hi);
            EXPECT_EQ(fmr::absMax(g), absHi);
            // Tolerances are needed because the library's summation order differs from this loop:
            // an absolute one for the mean and a relative one for the sum of squares.
            EXPECT_NEAR(fmr::mean(g), double(sum / n), 1e-12);
            EXPECT_NEAR(fmr::sumSquares(g), double(squares), 1e-9 * double(squares));
        });
    }
}

// 1922 * 1082 + 3 is odd, so a tail is left over. The single-thread run records the reference
// bytes, and every larger team must reproduce them exactly.
TEST(GridMath, SumsHaveTheSameBitsForAnyTeamSize) {
    // Large enough to be cut into many blocks, with a tail.
    FloatGrid g = randomGrid(1922 * 1082 + 3, 1, 11);
    double mean1 = 0.0, squares1 = 0.0;
    forEachTeamSize([&](int threads) {
        SCOPED_TRACE(testing::Message() << "threads=" << threads);
        const double m = fmr::mean(g), s = fmr::sumSquares(g);
        if (threads == 1) {
            mean1 = m;
            squares1 = s;
        }
        // memcmp compares bytes, so even a differently signed zero would count as a mismatch.
        EXPECT_EQ(std::memcmp(&m, &mean1, sizeof m), 0);
        EXPECT_EQ(std::memcmp(&s, &squares1, sizeof s), 0);
    });
}

// Five elements form one group of four plus a one-element tail. The values 1 to 5 sum to 15, a
// mean of 3, and their squares 1+4+9+16+25 make 55.
TEST(GridMath, MeanOfFiveElementsIncludesTheTail) {
    FloatGrid g(5, 1);
    for (int i = 0; i < 5; ++i) g.data[i] = float(i + 1);
    EXPECT_EQ(fmr::mean(g), 3.0);
    EXPECT_EQ(fmr::sumSquares(g), 55.0);
}

TEST(GridMath, EmptyGrids) {
    FloatGrid empty(0, 0);
    expectThrowsZero([&] { fmr::min(empty); });
    expectThrowsZero([&] { fmr::max(empty); });
    EXPECT_EQ(fmr::absMax(empty), 0.0f);
    // With no elements, the mean is expected to be NaN while absMax and sumSquares give zero.
    EXPECT_TRUE(std::isnan(fmr::mean(empty)));
    EXPECT_EQ(fmr::sumSquares(empty), 0.0);
    FloatGrid never;  // no storage at all
    EXPECT_EQ(fmr::absMax(never), 0.0f);
}

// Ten elements are two groups of four plus a two-element tail, so index 6 falls in a group and
// index 9 in the tail.
TEST(GridMath, ExtremesAreNaNWhenAnyElementIsNaN) {
    // Positions: first element, inside the vector part, in the tail.
    for (std::size_t pos : {std::size_t(0), std::size_t(6), std::size_t(9)}) {
        FloatGrid g = randomGrid(10, 1, 11);
        g.data[pos] = kNaN;
        SCOPED_TRACE(pos);
        EXPECT_TRUE(std::isnan(fmr::min(g)));
        EXPECT_TRUE(std::isnan(fmr::max(g)));
        EXPECT_TRUE(std::isnan(fmr::absMax(g)));
        EXPECT_TRUE(std::isnan(fmr::mean(g)));
    }
}

TEST(GridMath, MisalignedDataThrowsZeroBeforeWriting) {
    FloatGrid owner = randomGrid(64, 1, 13);
    // Starting one float (4 bytes) past a 16-byte aligned buffer means this 8-by-1 view can never
    // be 16-byte aligned.
    FloatGrid shifted = FloatGrid::view(owner.data + 1, 63, 8, 1);
    FloatGrid ok = randomGrid(8, 1, 14);
    FloatGrid out(8, 1);
    out.fill(42.0f);

    expectThrowsZero([&] { fmr::min(shifted); });
    expectThrowsZero([&] { fmr::max(shifted); });
    expectThrowsZero([&] { fmr::absMax(shifted); });
    expectThrowsZero([&] { fmr::mean(shifted); });
    expectThrowsZero([&] { fmr::sumSquares(shifted); });
    expectThrowsZero([&] { fmr::scale(out, 1.0f, shifted); });
    expectThrowsZero([&] { fmr::axpy(out, 1.0f, ok, shifted); });
    expectThrowsZero([&] { fmr::axpby(out, 1.0f, shifted, 1.0f, ok); });
    expectThrowsZero([&] { fmr::axpbypz(out, 1.0f, ok, 1.0f, shifted); });
    // A misaligned grid is rejected as an output too, not only as an input.
    expectThrowsZero([&] { fmr::axpy(shifted, 1.0f, ok, ok); });
    // out was filled with 42 beforehand, so any partial write before a throw would show here.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out.data[i], 42.0f);
}

TEST(GridMath, CountRules) {
    FloatGrid x10 = randomGrid(10, 1, 21);
    FloatGrid y8 = randomGrid(8, 1, 22);
    FloatGrid out12 = randomGrid(12, 1, 23);
    FloatGrid out8(8, 1);

    // scale with 8 and 10 elements, and axpy with 12, 10 and 8, throw rather than shortening the
    // count the way axpby does.
    expectThrowsZero([&] { fmr::scale(out8, 1.0f, x10); });
    expectThrowsZero([&] { fmr::axpy(out12, 1.0f, x10, y8); });
    // axpby writes min(n(out), n(x), n(y)) elements: all 8 of out8, only the 4 of a
    // 4-element view (the floats behind it stay untouched), the first 8 of 12.
    fmr::axpby(out8, 2.0f, x10, 3.0f, y8);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(out8.data[i], 2.0f * x10.data[i] + 3.0f * y8.data[i]);
    {
        FloatGrid store(8, 1);
        store.fill(42.0f);
        // The view covers only the first 4 floats of store, so floats 4 to 7 must keep their 42.
        FloatGrid out4 = FloatGrid::view(store, 4, 1);
        fmr::axpby(out4, 2.0f, x10, 3.0f, y8);
        for (std::size_t i = 0; i < 8; ++i) {
            const float expected = i < 4 ? 2.0f * x10.data[i] + 3.0f * y8.data[i] : 42.0f;
            EXPECT_EQ(store.data[i], expected) << i;
        }
    }
    {
        FloatGrid wide = randomGrid(12, 1, 24);
        FloatGrid before;
        // before keeps the starting values so that elements 8 to 11, beyond y8's count, can be
        // checked as untouched.
        before.copyFrom(wide);
        fmr::axpby(wide, 2.0f, x10, 3.0f, y8);
        for (std::size_t i = 0; i < 12; ++i) {
            const float expected = i < 8 ? 2.0f * x10.data[i] + 3.0f * y8.data[i] : before.data[i];
            EXPECT_EQ(wide.data[i], expected) << i;
        }
    }

    // axpbypz with 12, 10 and 8 elements updates the first 8 of out.
    FloatGrid before;
    before.copyFrom(out12);
    fmr::axpbypz(out12, 1.5f, x10, -0.5f, y8);
    for (std::size_t i = 0; i < 12; ++i) {
        float expected =
            i < 8 ? 1.5f * x10.data[i] + -0.5f * y8.data[i] + before.data[i] : before.data[i];
        EXPECT_EQ(out12.data[i], expected) << i;
    }
}

// Literal two-pass convolution: rows, then columns into a cleared output.
FloatGrid referenceConvolve(const FloatGrid& kernel, const FloatGrid& src) {
    // R is the kernel radius: the kernel holds weights for offsets 0 to R, and offset d uses
    // data[d] on both sides.
    const int R = int(kernel.nx) - 1, W = int(src.nx), H = int(src.ny);
    FloatGrid tmp(src.nx, src.ny), out(src.nx, src.ny);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            float s = 0.0f;
            // Clamping k to [0, W-1] drops neighbours off the edge without renormalising the
            // remaining weights.
            for (int k = std::max(x - R, 0); k <= std::min(x + R, W - 1); ++k)
                s += kernel.data[std::abs(x - k)] * src(k, y);
            tmp(x, y) = s;
        }
    // The column pass accumulates with +=, so out must start at zero.
    out.fill(0.0f);
    for (int y = 0; y < H; ++y)
        for (int k = std::max(y - R, 0); k <= std::min(y + R, H - 1); ++k)
            for (int x = 0; x < W; ++x) out(x, y) += kernel.data[std::abs(y - k)] * tmp(x, k);
    return out;
}

// The cases include radius 0, a single pixel, a tall grid, and radii wider than the grid (5 on
// 4x3, 40 on 100x3).
TEST(GridMath, ConvolutionMatchesReferenceForAnyTeamSize) {
    struct Case {
        std::uint32_t radius, nx, ny;
    } cases[] = {{0, 7, 5},  {1, 13, 9}, {2, 33, 17}, {5, 4, 3},
                 {3, 6, 40}, {4, 1, 1},  {40, 100, 3}};
    for (const Case& c : cases) {
        FloatGrid kernel = randomGrid(c.radius + 1, 1, 31);
        FloatGrid src = randomGrid(c.nx, c.ny, 32);
        FloatGrid expected = referenceConvolve(kernel, src);
        forEachTeamSize([&](int threads) {
            SCOPED_TRACE(testing::Message() << "R=" << c.radius << " " << c.nx << "x" << c.ny
                                            << " threads=" << threads);
            FloatGrid dst(c.nx, c.ny), tmp(c.nx, c.ny);
            fmr::convolveSeparable(kernel, src, dst, tmp);
            EXPECT_TRUE(sameBits(dst, expected));
            FloatGrid inPlace;
            inPlace.copyFrom(src);
            // The in-place variant writes back into its input, using tmp as scratch, and must
            // equal the two-buffer result.
            fmr::convolveSeparableInPlace(kernel, inPlace, tmp);
            EXPECT_TRUE(sameBits(inPlace, expected));
        });
    }
}

TEST(GridMath, ConvolutionKernelsFromTheDocumentation) {
    FloatGrid src(5, 5), dst(5, 5), tmp(5, 5);
    src.fill(0.0f);
    src(2, 2) = 1.0f;

    FloatGrid identity(1, 1);
    identity.data[0] = 1.0f;
    fmr::convolveSeparable(identity, src, dst, tmp);
    EXPECT_TRUE(sameBits(dst, src));

    // A radius-1 tent puts 0.5 at the centre and 0.25 on each side. The impulse at (2,2) therefore
    // spreads into a 3x3 block of products, such as 0.25 * 0.5 = 0.125 at (1,2).
    FloatGrid tent(2, 1);
    tent.data[0] = 0.5f;
    tent.data[1] = 0.25f;
    fmr::convolveSeparable(tent, src, dst, tmp);
    const float expected[3] = {0.25f, 0.5f, 0.25f};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            bool inside = x >= 1 && x <= 3 && y >= 1 && y <= 3;
            float e = inside ? expected[x - 1] * expected[y - 1] : 0.0f;
            EXPECT_EQ(dst(x, y), e) << x << "," << y;
        }

    // At the edge the missing neighbour drops out without renormalising.
    src.fill(0.0f);
    src(0, 0) = 1.0f;
    fmr::convolveSeparable(tent, src, dst, tmp);
    // At corner (0,0) only the centre weight applies in each pass: 0.5 * 0.5 = 0.25. (1,0) gets
    // 0.25 * 0.5 = 0.125, and (1,1) gets 0.25 * 0.25 = 0.0625.
    EXPECT_EQ(dst(0, 0), 0.25f);
    EXPECT_EQ(dst(1, 0), 0.125f);
    EXPECT_EQ(dst(1, 1), 0.0625f);
}

TEST(GridMath, ConvolutionWithEmptyKernelDoesNothing) {
    FloatGrid kernel;
    FloatGrid src = randomGrid(4, 4, 41);
    FloatGrid dst(4, 4), tmp(4, 4);
    // dst starts at 9 so that any write by the empty kernel would show.
    dst.fill(9.0f);
    fmr::convolveSeparable(kernel, src, dst, tmp);
    EXPECT_EQ(dst(3, 3), 9.0f);
}

TEST(GridMath, ConvolutionRejectsMismatchedOrAliasedGrids) {
    FloatGrid kernel(2, 1);
    kernel.fill(0.25f);
    FloatGrid src = randomGrid(8, 6, 51);
    FloatGrid good(8, 6), smallDst(8, 5), otherShape(6, 8), smallTmp(7, 6), bigTmp(9, 9);

    // dst must have src's exact shape, and a 6x8 grid with the same count is refused. tmp must be
    // at least src's size, and neither output may be src itself.
    expectThrowsZero([&] { fmr::convolveSeparable(kernel, src, smallDst, good); });
    expectThrowsZero([&] { fmr::convolveSeparable(kernel, src, otherShape, good); });
    expectThrowsZero([&] { fmr::convolveSeparable(kernel, src, good, smallTmp); });
    expectThrowsZero([&] { fmr::convolveSeparable(kernel, src, good, src); });
    expectThrowsZero([&] { fmr::convolveSeparableInPlace(kernel, src, smallTmp); });
    expectThrowsZero([&] { fmr::convolveSeparableInPlace(kernel, src, src); });
    // A larger scratch grid is fine.
    fmr::convolveSeparable(kernel, src, good, bigTmp);
    EXPECT_TRUE(sameBits(good, referenceConvolve(kernel, src)));
}

}  // namespace

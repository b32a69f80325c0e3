/*
 * Pins down Rational's number rules. Construction rounds both terms to whole numbers, moves the
 * sign to the numerator and reduces, and arithmetic results come back reduced. Floor goes toward
 * minus infinity, and terms too large for 64-bit integers are reduced in floating point without
 * hanging. gcd64 is checked on its own, including signs and the int64 extremes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime/Rational.h"

namespace {

// Expected terms, compared exactly: every value in these tests is a whole number, so double
// equality holds.
struct Pair {
    double num;
    double den;
};

void expectPair(const Rational& r, Pair want, const char* what) {
    EXPECT_EQ(want.num, r.num) << what;
    EXPECT_EQ(want.den, r.den) << what;
}

TEST(Rational, ConstructionRoundsAndNormalises) {
    struct Case {
        double a, b;
        Pair want;
    };
    // Half-way values round away from zero (2.5 to 3, -2.5 to -3), then the gcd reduces. So
    // 40000/1000000 divides by 40000 to 1/25, while 30000/1001 shares no factor and stays as it
    // is.
    const Case cases[] = {
        {0, 0, {0, 0}},  // left as it is
        {0, 5, {0, 1}},
        {5, 0, {1, 0}},
        {-5, 0, {1, 0}},  // infinite, sign lost
        {3, -6, {-1, 2}},
        {-3, -6, {1, 2}},
        {-3, 6, {-1, 2}},
        {2.4, 4.6, {2, 5}},  // rounded before the reduction
        {0.4, 1, {0, 1}},
        {2.5, 1, {3, 1}},  // half up, on the magnitude
        {-2.5, 1, {-3, 1}},
        {40000, 1000000, {1, 25}},
        {30000, 1001, {30000, 1001}},
        {4294967294.0, 2, {2147483647, 1}},
    };
    for (const Case& c : cases) {
        const Rational r(c.a, c.b);
        EXPECT_EQ(c.want.num, r.num) << c.a << "/" << c.b;
        EXPECT_EQ(c.want.den, r.den) << c.a << "/" << c.b;
    }
    expectPair(Rational::fromSeconds(0.04), {1, 25}, "0.04 s");
    expectPair(Rational(), {0, 1}, "default");
    // 0/0 must keep a positive zero numerator, and 0/-3 must not turn into -0/1 when the sign
    // moves over.
    const Rational zeroOverZero(0, 0);
    EXPECT_FALSE(std::signbit(zeroOverZero.num));
    EXPECT_TRUE(std::signbit(Rational(0, -3).num) == false);
}

TEST(Rational, Arithmetic) {
    struct Case {
        const char* what;
        Rational result;
        Pair want;
    };
    const Rational ntsc(30000, 1001);
    // 1/6 + 1/6 gives 2/6, reduced to 1/3; dividing by 0/1 gives the infinite form 1/0 seen in
    // construction.
    const Case cases[] = {
        {"equal denominators add numerators", ntsc + ntsc, {60000, 1001}},
        {"1/2 + 1/3", Rational(1, 2) + Rational(1, 3), {5, 6}},
        {"1/6 + 1/6", Rational(1, 6) + Rational(1, 6), {1, 3}},
        {"1/2 - 1/3", Rational(1, 2) - Rational(1, 3), {1, 6}},
        {"1/3 - 1/3", Rational(1, 3) - Rational(1, 3), {0, 1}},
        {"2/3 * 9/4", Rational(2, 3) * Rational(9, 4), {3, 2}},
        {"-2/3 * 3/2", Rational(-2, 3) * Rational(3, 2), {-1, 1}},
        {"1/2 / 3/4", Rational(1, 2) / Rational(3, 4), {2, 3}},
        {"1/2 / -1/4", Rational(1, 2) / Rational(-1, 4), {-2, 1}},
        {"1/2 / 0", Rational(1, 2) / Rational(0, 1), {1, 0}},
        {"frame 13 at 25 fps", Rational(13, 1) * Rational(1, 25), {13, 25}},
    };
    for (const Case& c : cases) expectPair(c.result, c.want, c.what);
    EXPECT_DOUBLE_EQ(30000.0 / 1001.0, ntsc.seconds());
}

TEST(Rational, FloorAndComparison) {
    expectPair(floor(Rational(7, 2)), {3, 1}, "floor 7/2");
    // Floor goes toward minus infinity: -7/2 is -3.5 and becomes -4, not -3.
    expectPair(floor(Rational(-7, 2)), {-4, 1}, "floor -7/2");
    expectPair(floor(Rational(6, 3)), {2, 1}, "floor 2");
    expectPair(floor(Rational(5, 0)), {1, 0}, "floor 1/0");
    expectPair(floor(Rational(0, 0)), {0, 0}, "floor 0/0");

    const Rational third(1, 3);
    // Built as 2/6 and reduced, so it compares equal to 1/3 by its normalised terms.
    const Rational sixths = Rational(1, 6) + Rational(1, 6);
    EXPECT_FALSE(third < sixths);
    EXPECT_FALSE(third > sixths);
    EXPECT_TRUE(third == sixths);
    EXPECT_TRUE(Rational(1, 3) < Rational(1, 2));
    EXPECT_TRUE(Rational(2, 3) > Rational(1, 2));
    EXPECT_TRUE(Rational(-1, 2) < Rational(1, 3));
    EXPECT_TRUE(Rational(3, 7) < Rational(4, 7));
    EXPECT_TRUE(Rational(1, 2) <= Rational(1, 2));
    EXPECT_TRUE(Rational(1, 2) != Rational(1, 3));

    // Frame index of a time: floor(time / frame duration).
    const Rational frame(1, 25);
    // 0.53 s over 1/25 s is 13.25 frames, floored to frame 13; 0/0 yields 0 and 1/0 the int64
    // maximum.
    EXPECT_EQ(13, (Rational::fromSeconds(0.53) / frame).floorToInt64());
    EXPECT_EQ(0, Rational(0, 0).floorToInt64());
    EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), Rational(1, 0).floorToInt64());
}

TEST(Rational, LargeTermsTakeTheFloatingPointPath) {
    // Scaled by 1/30 so the larger term becomes 1e18, then reduced by Euclid.
    const Rational r = Rational::fromPair(1e19, 3e19);
    EXPECT_LE(std::fabs(r.num), 1e18);
    EXPECT_LE(r.den, 1e18);
    EXPECT_DOUBLE_EQ(1.0 / 3.0, r.num / r.den);

    // Numerators beyond the 64-bit range, positive or negative, keep their value
    // and terminate (no integer conversion is attempted for them).
    const double huge[] = {1e30, -1e30, -9.3e18, -1e300, 5e9};
    // Each quotient must match n/3 to within a relative 1e-12 and keep a non-negative denominator.
    for (double n : huge) {
        const Rational q = Rational::fromPair(n, 3);
        EXPECT_NEAR(n / 3.0, q.num / q.den, std::fabs(n) * 1e-12) << n;
        EXPECT_GE(q.den, 0.0) << n;
    }
    // -2^63 over a denominator below 1: the divisor 2^63 keeps its sign.
    const Rational lowest = Rational::fromPair(-9223372036854775808.0, 0.5);
    EXPECT_GE(lowest.den, 0.0);
    EXPECT_DOUBLE_EQ(-2.0 * 9223372036854775808.0, lowest.num / lowest.den);

    // -6e18 over 4 must come out as exactly -1.5e18.
    const Rational big = Rational::fromPair(-6e18, 4);
    EXPECT_DOUBLE_EQ(-1.5e18, big.num / big.den);

    // Non-finite terms must not hang the reduction (the values are meaningless).
    Rational::fromPair(std::numeric_limits<double>::infinity(), 2);
    Rational::fromPair(std::nan(""), 2);
    Rational::fromPair(3, std::nan(""));
}

TEST(Rational, Gcd64) {
    struct Case {
        std::int64_t a, b, want;
    };
    // gcd64 returns a non-negative result whatever the signs, and gcd(0, 0) is 0. int64 min with 6
    // gives 2 even though the magnitude 2^63 has no int64 form; 2^62 and 3·2^40 share 2^40.
    const Case cases[] = {
        {0, 0, 0},
        {12, 0, 12},
        {0, -12, 12},
        {12, 18, 6},
        {-12, 18, 6},
        {-12, -18, 6},
        {17, 5, 1},
        {48, 64, 16},
        {1, 1, 1},
        {1000000, 40000, 40000},
        {std::int64_t{1} << 62, std::int64_t{3} << 40, std::int64_t{1} << 40},
        {std::numeric_limits<std::int64_t>::min(), 6, 2},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, fmr::gcd64(c.a, c.b)) << c.a << ", " << c.b;
}

}  // namespace

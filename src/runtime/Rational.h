#pragma once

// Exact time values: a pair of whole numbers carried in doubles, kept reduced.
// Host times, the simulation clock and the frame duration are held in it.

#include <cstdint>

struct Rational {
    double num = 0.0;  // carries the sign
    double den = 1.0;  // never negative after normalize()

    Rational() noexcept = default;

    // Rounds both magnitudes half up, gives the numerator the sign of a/b, then
    // normalises. Never throws; a zero or tiny denominator gives 1/0.
    Rational(double a, double b) noexcept;

    // x seconds as Rational(x * 1000000, 1000000).
    static Rational fromSeconds(double seconds) noexcept;

    // Takes the pair as it is (no rounding) and normalises it: the path every
    // arithmetic result goes through.
    static Rational fromPair(double num, double den) noexcept;

    // Denominator not negative; 0 -> 0/1; tiny denominator -> 1/0; 0/0 unchanged;
    // otherwise reduced by the greatest common divisor.
    void normalize() noexcept;

    // num / den as a double.
    double seconds() const noexcept { return num / den; }
    explicit operator double() const noexcept { return seconds(); }

    // floor(num / den) as an integer, clamped to the 64-bit range (NaN and 0/0 give
    // 0); the frame index of a time divided by the frame duration.
    std::int64_t floorToInt64() const noexcept;

    Rational operator-() const noexcept { return fromPair(-num, den); }
};

Rational operator+(const Rational& a, const Rational& b) noexcept;
Rational operator-(const Rational& a, const Rational& b) noexcept;
Rational operator*(const Rational& a, const Rational& b) noexcept;
Rational operator/(const Rational& a, const Rational& b) noexcept;

// Equal denominators compare the numerators; otherwise floor(a.num * b.den) is
// compared with floor(b.num * a.den). Equality is "neither smaller nor greater".
bool operator<(const Rational& a, const Rational& b) noexcept;
bool operator>(const Rational& a, const Rational& b) noexcept;
bool operator<=(const Rational& a, const Rational& b) noexcept;
bool operator>=(const Rational& a, const Rational& b) noexcept;
bool operator==(const Rational& a, const Rational& b) noexcept;
bool operator!=(const Rational& a, const Rational& b) noexcept;

// The whole part: Rational(floor(num / den), 1), or Rational(num, 0) for den = 0.
Rational floor(const Rational& a) noexcept;

namespace fmr {
using ::Rational;

// Stein's greatest common divisor of |a| and |b|; gcd64(a, 0) = |a|. The result of
// gcd64(INT64_MIN, 0) (2^63) does not fit and is returned as INT64_MIN.
std::int64_t gcd64(std::int64_t a, std::int64_t b) noexcept;
}  // namespace fmr

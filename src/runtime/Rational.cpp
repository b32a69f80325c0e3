#include "runtime/Rational.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

constexpr double kTiny = 0.000001;
// Below this both terms take the exact integer path of normalize().
constexpr double kIntegerLimit = 4294967295.0;
// -2^63: the smallest double that still converts to a signed 64-bit integer.
constexpr double kInt64Low = -9223372036854775808.0;

}  // namespace

namespace fmr {

std::int64_t gcd64(std::int64_t a, std::int64_t b) noexcept {
    // Magnitudes in unsigned arithmetic, so |INT64_MIN| is no overflow.
    std::uint64_t x =
        a < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
    std::uint64_t y =
        b < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
    if (x == 0) return static_cast<std::int64_t>(y);
    if (y == 0) return static_cast<std::int64_t>(x);
    const int shift = std::min(std::countr_zero(x), std::countr_zero(y));
    x >>= std::countr_zero(x);
    y >>= std::countr_zero(y);
    while (x != y) {
        if (x > y) std::swap(x, y);
        y -= x;
        y >>= std::countr_zero(y);
    }
    return static_cast<std::int64_t>(x << shift);
}

}  // namespace fmr

Rational::Rational(double a, double b) noexcept
    : num(std::floor(std::fabs(a) + 0.5)), den(std::floor(std::fabs(b) + 0.5)) {
    if ((a < 0) != (b < 0)) num = -num;
    normalize();
}

Rational Rational::fromSeconds(double seconds) noexcept {
    return Rational(seconds * 1000000.0, 1000000.0);
}

Rational Rational::fromPair(double n, double d) noexcept {
    Rational r;
    r.num = n;
    r.den = d;
    r.normalize();
    return r;
}

void Rational::normalize() noexcept {
    if (num == 0 && den == 0) return;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    if (std::fabs(num) < kTiny) {
        num = 0;
        den = 1;
        return;
    }
    if (std::fabs(den) < kTiny) {
        num = 1;
        den = 0;
        return;
    }
    // The exact path tests the signed numerator against the upper limit only; the
    // lower bound keeps hugely negative numerators (and NaN) away from a conversion
    // that would not fit: they take the floating-point path below.
    if (num < kIntegerLimit && den < kIntegerLimit && num >= kInt64Low) {
        const std::int64_t g =
            fmr::gcd64(static_cast<std::int64_t>(num), static_cast<std::int64_t>(den));
        // g is 0 only when both terms are below 1; it is INT64_MIN only for the
        // divisor 2^63 (numerator -2^63 over a denominator below 1), which must not
        // turn the denominator negative.
        if (g != 0) {
            const double divisor = g < 0 ? 9223372036854775808.0 : static_cast<double>(g);
            num /= divisor;
            den /= divisor;
        }
        return;
    }
    double x = std::fabs(num);
    double y = std::fabs(den);
    const double scale = 1e18 / std::max(x, y);
    if (scale < 1) {
        num *= scale;
        den *= scale;
        x *= scale;
        y *= scale;
    }
    // Euclid on doubles; every remainder kept is at least 0.5 and they halve at
    // least every second step, so this ends (NaN stops it at once).
    for (;;) {
        const double r = std::fmod(x, y);
        x = y;
        if (r >= 0.5) {
            y = r;
        } else {
            break;
        }
    }
    num /= y;
    den /= y;
}

std::int64_t Rational::floorToInt64() const noexcept {
    const double v = std::floor(num / den);
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < kInt64Low) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

Rational operator+(const Rational& a, const Rational& b) noexcept {
    if (a.den == b.den) return Rational::fromPair(a.num + b.num, a.den);
    return Rational::fromPair(a.num * b.den + b.num * a.den, a.den * b.den);
}

Rational operator-(const Rational& a, const Rational& b) noexcept { return a + (-b); }

Rational operator*(const Rational& a, const Rational& b) noexcept {
    return Rational::fromPair(a.num * b.num, a.den * b.den);
}

Rational operator/(const Rational& a, const Rational& b) noexcept {
    return Rational::fromPair(a.num * b.den, a.den * b.num);
}

bool operator<(const Rational& a, const Rational& b) noexcept {
    if (a.den == b.den) return a.num < b.num;
    return std::floor(a.num * b.den) < std::floor(b.num * a.den);
}

bool operator>(const Rational& a, const Rational& b) noexcept {
    if (a.den == b.den) return a.num > b.num;
    return std::floor(a.num * b.den) > std::floor(b.num * a.den);
}

bool operator<=(const Rational& a, const Rational& b) noexcept { return !(a > b); }
bool operator>=(const Rational& a, const Rational& b) noexcept { return !(a < b); }
bool operator==(const Rational& a, const Rational& b) noexcept { return !(a < b) && !(a > b); }
bool operator!=(const Rational& a, const Rational& b) noexcept { return !(a == b); }

Rational floor(const Rational& a) noexcept {
    if (a.den != 0) return Rational(std::floor(a.num / a.den), 1);
    return Rational(a.num, 0);
}

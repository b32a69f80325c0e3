#include "fluid/HeatKernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace fmr {

void makeGaussianKernel1D(FloatGrid& taps, double h, double D, double dt, double threshold) {
    const double pi = 3.14159265358979323846;
    const double s = 4.0 * D * dt;
    const double peak = std::pow(pi * s, -1.5);
    if (!(s > 0.0) || !std::isfinite(peak)) {
        // No time to diffuse over (dt 0) or a peak beyond double range: the weights
        // would be inf and NaN, so smooth with the identity instead.
        taps.resize(2, 1, 1);
        taps.data[0] = 1.0f;
        taps.data[1] = 0.0f;
        return;
    }
    double x = threshold * peak;
    x = std::min(x, 1.0);
    x = std::max(x, 0.0);
    const double r = std::sqrt(-D * dt * 4.0 * std::log(x));
    // A radius that does not fit (x = 0, or a vanishing h) is cut to a kernel far
    // wider than any grid instead of overflowing the tap count.
    const double reach = r / h;
    constexpr double kMaxTaps = 1 << 20;
    std::uint32_t n =
        reach < kMaxTaps ? static_cast<std::uint32_t>(reach) : static_cast<std::uint32_t>(kMaxTaps);
    n = std::max<std::uint32_t>(n, 2);

    taps.resize(n, 1, 1);
    float* w = taps.data;
    w[0] = static_cast<float>(peak);
    for (std::uint32_t k = 1; k < n; ++k) {
        double kh = double(k) * h;
        w[k] = static_cast<float>(peak * std::exp(-(kh * kh) / s));
    }
    double tail = 0.0;
    for (std::uint32_t k = 1; k < n; ++k) tail += double(w[k]);
    const double sum = double(w[0]) + 2.0 * tail;
    const double inverse = 1.0 / sum;
    for (std::uint32_t k = 0; k < n; ++k) w[k] = static_cast<float>(double(w[k]) * inverse);
}

}  // namespace fmr

#pragma once

// A colour gradient laid out flat for the render passes: the same colours as
// sampleGradient (model/ColorGradient.h) at every position, bit for bit, without
// walking a linked list per pixel. Keys in strictly ascending order (every gradient
// the effect makes) are found by a branchless binary search of fixed depth, inline
// so that the per-pixel loops keep it in registers; any other key list is walked in
// order exactly as sampleGradient walks it.
//
// Only the search differs from sampleGradient: the segment's colours are mixed with
// the same float operations on the same operands, so the bits are the same.
//
// The arrays keep their capacity between assignments, so refilling a table from
// gradients of the same size allocates nothing. One writer; any number of readers
// once filled.

#include <cstddef>
#include <vector>

#include "model/ColorGradient.h"

class GradientTable {
public:
    void assign(const ColorGradient& gradient);
    inline GradientColor at(float position) const noexcept;

private:
    // The first key whose position is greater than `position`; the key count when
    // none is (NaN included: no key is greater than NaN).
    inline std::size_t firstAbove(float position) const noexcept;
    // The same, key by key in list order, for key lists that are not ascending.
    std::size_t firstAboveWalked(float position) const noexcept;

    // Key positions, then +inf up to a power of two (at least one slot): the padding
    // is never greater than a position, so the search needs no bound on its steps.
    std::vector<float> positions_;
    std::vector<GradientColor> colours_;
    std::size_t count_ = 0;
    // Half the padded length: the search's first step (0 for one slot).
    std::size_t firstStep_ = 0;
    bool ascending_ = true;
};

inline std::size_t GradientTable::firstAbove(float position) const noexcept {
    if (!ascending_) return firstAboveWalked(position);
    // Keys [0, k) are at or below the position, and the answer lies in [k, k + 2 step]
    // before each step; the last comparison settles the final one of two.
    const float* keys = positions_.data();
    std::size_t k = 0;
    for (std::size_t step = firstStep_; step > 0; step >>= 1)
        k += step * std::size_t(!(position < keys[k + step - 1]));
    k += std::size_t(!(position < keys[k]));
    // NaN and +inf are below no padding slot either.
    return k < count_ ? k : count_;
}

inline GradientColor GradientTable::at(float position) const noexcept {
    const std::size_t n = count_;
    if (n == 0) return {};
    const std::size_t k = firstAbove(position);
    const GradientColor* colours = colours_.data();
    if (k == n) return colours[n - 1];
    if (k == 0) return colours[0];
    const float* keys = positions_.data();
    const GradientColor& p = colours[k - 1];
    const GradientColor& q = colours[k];
    const float f = (position - keys[k - 1]) / (keys[k] - keys[k - 1]);
    return {p.red + (q.red - p.red) * f, p.green + (q.green - p.green) * f,
            p.blue + (q.blue - p.blue) * f, p.alpha + (q.alpha - p.alpha) * f};
}

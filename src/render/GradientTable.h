#pragma once

// A colour gradient laid out flat for the render passes: the same colours as
// sampleGradient (model/ColorGradient.h) at every position, bit for bit, without
// walking a linked list per pixel. Keys in strictly ascending order (every gradient
// the effect makes) are found by a branchless binary search over the positions
// padded with +inf to a power of two (its depth fixed per table), inline so that the
// per-pixel loops keep it in registers; any other key list is walked in order
// exactly as sampleGradient walks it.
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
#include "runtime/Parallel.h"

class GradientTable {
public:
    // The table as a loop reads it: addresses and shape copied into the loop's own
    // locals, which no store through a byte pointer can change, so a loop that writes
    // bytes does not reload them for every pixel. Valid until the next assign.
    struct Lookup {
        FMR_ALWAYS_INLINE GradientColor at(float position) const noexcept;
        // The first key whose position is greater than `position`; the key count when
        // none is (NaN included: no key is greater than NaN).
        FMR_ALWAYS_INLINE std::size_t firstAbove(float position) const noexcept;

        // Key positions, then +inf up to a power of two (at least one slot): the
        // padding is never greater than a position, so the search needs no bound.
        const float* keys;
        const GradientColor* colours;
        std::size_t count;
        // Half the padded length: the search's first step (0 for one slot).
        std::size_t firstStep;
        // The table, when its keys are not strictly ascending (searched key by key);
        // none otherwise.
        const GradientTable* unordered;
    };

    void assign(const ColorGradient& gradient);
    Lookup lookup() const noexcept {
        return {positions_.data(), colours_.data(), count_, firstStep_,
                ascending_ ? nullptr : this};
    }
    GradientColor at(float position) const noexcept { return lookup().at(position); }

private:
    // firstAbove key by key in list order, for key lists that are not ascending.
    std::size_t firstAboveWalked(float position) const noexcept;

    std::vector<float> positions_;  // padded as Lookup::keys
    std::vector<GradientColor> colours_;
    std::size_t count_ = 0;
    std::size_t firstStep_ = 0;
    bool ascending_ = true;
};

FMR_ALWAYS_INLINE std::size_t GradientTable::Lookup::firstAbove(float position) const noexcept {
    if (unordered) return unordered->firstAboveWalked(position);
    // Keys [0, k) are at or below the position, and the answer lies in [k, k + 2 step]
    // before each step; the last comparison settles the final one of two.
    std::size_t k = 0;
    for (std::size_t step = firstStep; step > 0; step >>= 1)
        k += step * std::size_t(!(position < keys[k + step - 1]));
    k += std::size_t(!(position < keys[k]));
    // NaN and +inf are below no padding slot either.
    return k < count ? k : count;
}

FMR_ALWAYS_INLINE GradientColor GradientTable::Lookup::at(float position) const noexcept {
    const std::size_t n = count;
    if (n == 0) return {};
    const std::size_t k = firstAbove(position);
    if (k == n) return colours[n - 1];
    if (k == 0) return colours[0];
    const GradientColor& p = colours[k - 1];
    const GradientColor& q = colours[k];
    const float f = (position - keys[k - 1]) / (keys[k] - keys[k - 1]);
    return {p.red + (q.red - p.red) * f, p.green + (q.green - p.green) * f,
            p.blue + (q.blue - p.blue) * f, p.alpha + (q.alpha - p.alpha) * f};
}

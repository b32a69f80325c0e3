/*
 * Copies a gradient's key list into flat position and colour arrays, and walks those arrays in
 * list order for lookups whose keys are not strictly ascending.
 */
#include "render/GradientTable.h"

#include <cmath>
#include <limits>

void GradientTable::assign(const ColorGradient& gradient) {
    positions_.clear();
    colours_.clear();
    ascending_ = true;
    for (const ColorGradientKey* k = gradient.first; k; k = k->next) {
        // A NaN position, or one not strictly above the previous key (duplicates included), turns
        // off the binary search.
        if (std::isnan(k->position) ||
            (!positions_.empty() && !(positions_.back() < k->position))) {
            ascending_ = false;
        }
        positions_.push_back(k->position);
        colours_.push_back({k->red, k->green, k->blue, k->alpha});
    }
    count_ = positions_.size();
    std::size_t slots = 1;
    while (slots < count_) slots *= 2;
    // Pads with +inf up to a power of two: 3 keys give 4 slots and firstStep 2; no keys give 1
    // slot and firstStep 0.
    positions_.resize(slots, std::numeric_limits<float>::infinity());
    firstStep_ = slots / 2;
}

std::size_t GradientTable::firstAboveWalked(float position) const noexcept {
    std::size_t k = 0;
    while (k < count_ && !(positions_[k] > position)) ++k;
    return k;
}

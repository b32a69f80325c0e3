#include "render/GradientTable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

void GradientTable::assign(const ColorGradient& gradient) {
    positions_.clear();
    colours_.clear();
    ascending_ = true;
    for (const ColorGradientKey* k = gradient.first; k; k = k->next) {
        if (std::isnan(k->position) ||
            (!positions_.empty() && !(positions_.back() < k->position))) {
            ascending_ = false;
        }
        positions_.push_back(k->position);
        colours_.push_back({k->red, k->green, k->blue, k->alpha});
    }
}

GradientColor GradientTable::at(float position) const noexcept {
    const std::size_t n = positions_.size();
    if (n == 0) return {};
    // The first key whose position is greater than the asked one (n: none is).
    std::size_t k = 0;
    if (ascending_) {
        k = std::size_t(std::upper_bound(positions_.begin(), positions_.end(), position) -
                        positions_.begin());
    } else {
        while (k < n && !(positions_[k] > position)) ++k;
    }
    if (k == n) return colours_[n - 1];
    if (k == 0) return colours_[0];
    const GradientColor& p = colours_[k - 1];
    const GradientColor& q = colours_[k];
    const float f = (position - positions_[k - 1]) / (positions_[k] - positions_[k - 1]);
    return {p.red + (q.red - p.red) * f, p.green + (q.green - p.green) * f,
            p.blue + (q.blue - p.blue) * f, p.alpha + (q.alpha - p.alpha) * f};
}

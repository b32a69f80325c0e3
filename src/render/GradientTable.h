#pragma once

// A colour gradient laid out flat for the render passes: the same colours as
// sampleGradient (model/ColorGradient.h) at every position, bit for bit, without
// walking a linked list per pixel. Keys in strictly ascending order (every gradient
// the effect makes) are found by binary search; any other key list is walked in
// order exactly as sampleGradient walks it.
//
// The arrays keep their capacity between assignments, so refilling a table from
// gradients of the same size allocates nothing. One writer; any number of readers
// once filled.

#include <vector>

#include "model/ColorGradient.h"

class GradientTable {
public:
    void assign(const ColorGradient& gradient);
    GradientColor at(float position) const noexcept;

private:
    std::vector<float> positions_;
    std::vector<GradientColor> colours_;
    bool ascending_ = true;
};

#pragma once

// Bilinear lookup in a float RGBA image, shared by the texture modes, the texture
// pyramid's refraction and the velocity blur.
//
// A point is clamped into the image; the last column and row are reached with
// weight 1 from the one before, so a point on them blends two texels with weights
// 0 and 1. Images one pixel wide or high repeat that column or row instead of
// reading past it: nothing outside the image is ever read. The caller guarantees a
// non-empty image.

#include <algorithm>
#include <cstdint>

#include "runtime/ImageBuffer.h"

struct RGBA {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;
};

namespace bilinear {

// Lower and upper neighbour and the weight of the upper one along one axis.
struct Axis {
    std::uint32_t lower;
    std::uint32_t upper;
    float weight;
};

inline Axis axis(float p, std::uint32_t size) {
    float clamped = 0.0f;
    std::uint32_t i = 0;
    if (p >= 0.0f) {  // NaN stays at 0
        clamped = std::min(float(size - 1), p);
        i = std::uint32_t(clamped);
    }
    if (size > 1 && i >= size - 1) i = size - 2;
    return {i, std::min(i + 1, size - 1), clamped - float(i)};
}

}  // namespace bilinear

inline RGBA sampleBilinear(const ImageBuffer& image, float px, float py) {
    const bilinear::Axis ax = bilinear::axis(px, image.width);
    const bilinear::Axis ay = bilinear::axis(py, image.height);
    const float* top = image.floatRow(ay.lower);
    const float* bottom = image.floatRow(ay.upper);
    const float* t0 = top + 4 * std::size_t(ax.lower);
    const float* t1 = top + 4 * std::size_t(ax.upper);
    const float* b0 = bottom + 4 * std::size_t(ax.lower);
    const float* b1 = bottom + 4 * std::size_t(ax.upper);
    float out[4];
    for (int c = 0; c < 4; ++c) {
        const float upper = t0[c] + (t1[c] - t0[c]) * ax.weight;
        const float lower = b0[c] + (b1[c] - b0[c]) * ax.weight;
        out[c] = upper + (lower - upper) * ay.weight;
    }
    return {out[0], out[1], out[2], out[3]};
}

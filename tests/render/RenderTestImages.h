#pragma once
// Reading the float RGBA images the renderer writes, for the render tests here and in
// tests/host.

#include <cstddef>
#include <cstdint>

#include "runtime/ImageBuffer.h"

namespace rendertest {

// Pixel (x, y) of a float RGBA image: red, green, blue, alpha.
inline const float* pixel(const ImageBuffer& image, std::uint32_t x, std::uint32_t y) {
    return image.floatRow(y) + 4 * std::size_t(x);
}

// trunc(v × 255 + 0.5), as the 8-bit output stores a value.
inline int eightBit(float v) { return int(v * 255.0f + 0.5f); }

}  // namespace rendertest

#pragma once
// Bit-for-bit comparisons for tests that promise identical results (any thread
// count, CPU against GPU, a round trip through a file): NaN payloads and the sign
// of zero count, which == would hide.

#include <cstdint>
#include <cstring>

#include "runtime/FloatGrid.h"
#include "runtime/ImageBuffer.h"

namespace fmrtest {

inline std::uint32_t bitsOf(float x) noexcept {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float fromBits(std::uint32_t b) noexcept {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

inline bool sameBits(float a, float b) noexcept { return bitsOf(a) == bitsOf(b); }

// Same shape and the same bits in every cell.
inline bool sameBits(const fmr::FloatGrid& a, const fmr::FloatGrid& b) noexcept {
    return a.sameShape(b) &&
           (a.size() == 0 || std::memcmp(a.data, b.data, a.size() * sizeof(float)) == 0);
}

// The same pixel bytes, as many of them.
inline bool sameBits(const fmr::ImageBuffer& a, const fmr::ImageBuffer& b) noexcept {
    return a.pixels.size == b.pixels.size &&
           (a.pixels.size == 0 || std::memcmp(a.pixels.data, b.pixels.data, a.pixels.size) == 0);
}

}  // namespace fmrtest

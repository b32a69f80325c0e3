#pragma once
// Bit-for-bit comparisons for tests that promise identical results (any thread
// count, CPU against GPU, a round trip through a file): NaN payloads and the sign
// of zero count, which == would hide.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/FloatGrid.h"
#include "runtime/ImageBuffer.h"

namespace fmrtest {

// A 64-bit FNV-1a hash of bytes, and of a grid's size and cells: tests that hold the
// solver to recorded bits keep one number a scene.
struct FieldHash {
    std::uint64_t h = 14695981039346656037ull;
    void add(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
    void addGrid(const fmr::FloatGrid& g) {
        add(&g.nx, sizeof g.nx);
        add(&g.ny, sizeof g.ny);
        add(g.data, g.size() * sizeof(float));
    }
};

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

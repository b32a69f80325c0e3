#pragma once

// The 8-bit RGBA pixels of a run's preview window (red first, four bytes a pixel,
// packed rows): a float value v becomes round-half-up of 255 · min(v, 1) for v > 0,
// and 0 for v ≤ 0 and NaN. The field renderer's 8-bit passes convert the floats they
// would have stored with previewBytes, so both ways to the preview give the same
// bytes.
//
// previewBytes converts sixteen values at a time in SSE lanes whose maximum and
// minimum (maxps drops a NaN for its second operand, 0) and arithmetic are those of
// the scalar rule, value for value.
//
// Threads: convertToPreview8 is called from one thread and shares the rows out on the
// row team; every byte is computed on its own (same bits for any thread count). It
// allocates only when the preview's byte size changes. The rest is pure.

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "runtime/ImageBuffer.h"

inline std::uint8_t previewByte(float v) {
    return v > 0.0f ? std::uint8_t(std::min(v, 1.0f) * 255.0f + 0.5f) : std::uint8_t(0);
}

// bytes[i] = previewByte(values[i]) for i < count; the two arrays do not overlap.
inline void previewBytes(const float* values, std::uint8_t* bytes, std::size_t count) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    auto four = [&](const float* f) {
        const __m128 level = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(f), zero), one);
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(level, scale), half));
    };
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_packs_epi32(four(values + i), four(values + i + 4));
        const __m128i high = _mm_packs_epi32(four(values + i + 8), four(values + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(low, high));
    }
    for (; i < count; ++i) bytes[i] = previewByte(values[i]);
}

// `preview` resized to `image`'s width × height and filled from it (float RGBA, rows
// `rowBytes` apart); an image without pixels leaves the resized preview as it was.
void convertToPreview8(const ImageBuffer& image, ImageBuffer& preview);

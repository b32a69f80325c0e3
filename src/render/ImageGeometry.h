#pragma once

// Geometry checks shared by the resampler and the pixel conversions: whether an
// image's array really holds its width × height at its rowBytes, and the overlap of
// an out range with an offset in range, both in signed 64-bit arithmetic so that no
// size or offset a host hands over can wrap.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "runtime/ImageBuffer.h"

namespace imagegeometry {

// True when the image has pixels and its array holds height rows of rowBytes, each
// with room for width pixels of pixelBytes; rows and the array are aligned to the
// channel size.
inline bool holds(const ImageBuffer& image, std::size_t pixelBytes, std::size_t channelBytes) {
    if (image.width == 0 || image.height == 0 || image.pixels.data == nullptr) return false;
    if (image.rowBytes % channelBytes != 0) return false;
    if (reinterpret_cast<std::uintptr_t>(image.pixels.data) % channelBytes != 0) return false;
    if (image.rowBytes < static_cast<std::uint64_t>(image.width) * pixelBytes) return false;
    return image.pixels.size >= static_cast<std::uint64_t>(image.rowBytes) * image.height;
}

// A half-open range of indices; empty when end ≤ begin.
struct Span {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool empty() const { return end <= begin; }
    bool contains(std::int64_t i) const { return i >= begin && i < end; }
};

// The indices i in [0, count) ∩ [0, outSize) whose source index i + offset lies in
// [0, inSize). Offsets beyond ±2^40 can overlap nothing and are clamped first.
inline Span overlap(std::int64_t count, std::int64_t outSize, std::int64_t offset,
                    std::int64_t inSize) {
    constexpr std::int64_t kFar = std::int64_t{1} << 40;
    offset = std::clamp(offset, -kFar, kFar);
    Span span;
    span.begin = std::max<std::int64_t>(0, -offset);
    span.end = std::min({count, outSize, inSize - offset});
    if (span.end < span.begin) span.end = span.begin;
    return span;
}

}  // namespace imagegeometry

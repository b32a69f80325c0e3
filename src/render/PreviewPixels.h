#pragma once

// The 8-bit RGBA pixels of a run's preview window (red first, four bytes a pixel,
// packed rows): a float value v becomes round-half-up of 255 · min(v, 1) for v > 0,
// and 0 for v ≤ 0 and NaN. The field renderer's 8-bit passes write each pixel with
// previewByte straight from the value it would have stored as float, so both ways to
// the preview give the same bytes.
//
// Threads: convertToPreview8 is called from one thread and shares the rows out on the
// row team; every byte is computed on its own (same bits for any thread count). It
// allocates only when the preview's byte size changes.

#include <algorithm>
#include <cstdint>

#include "runtime/ImageBuffer.h"

inline std::uint8_t previewByte(float v) {
    return v > 0.0f ? std::uint8_t(std::min(v, 1.0f) * 255.0f + 0.5f) : std::uint8_t(0);
}

// `preview` resized to `image`'s width × height and filled from it (float RGBA, rows
// `rowBytes` apart); an image without pixels leaves the resized preview as it was.
void convertToPreview8(const ImageBuffer& image, ImageBuffer& preview);

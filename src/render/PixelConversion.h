#pragma once

// The conversions at the host's border. Host worlds hold four channels per pixel in
// the order alpha, red, green, blue: u8 (0..255), u16 (0..32768) or f32; inside,
// images are float RGBA (`ImageBuffer`, four f32 red, green, blue, alpha).
//   copy-in        host world -> float RGBA image: channel · scale + bias
//   copy-out       float RGBA image -> host world: trunc(S · value + bias), saturated
//   alpha multiply output alpha ← trunc(((out.A · s) · (in.A · s)) · k), so the
//                  input layer acts as a mask; colour channels untouched
// Constants the callers pass (scale / S / bias, s / k):
//   8 bits   1/255, 255, 0.5      1/255, 255
//   16 bits  1/32768, 32768, 0.5  1/32768, 32768
//   float    1, (plain copy)      1, 1
// With them a render value v in [0, 1] becomes 255·v (32768·v) rounded half up, and
// the alpha multiply is trunc(a·b/255) (a·b/32768) up to f32 rounding; all f32
// arithmetic in the order written.
//
// Geometry: pixel (c, r) of the out image, 0 ≤ c < columns, 0 ≤ r < rows, takes the
// in image's pixel (c + columnOffset, r + rowOffset) (copy-in, copy-out) or (c, r)
// (alpha multiply). Offsets may be negative. Only the overlap of the out image, the
// in image and the columns × rows range is read and converted, all index arithmetic
// in signed 64 bits. The copies write their whole out image: pixels outside that
// overlap become 0 in every channel, so no stale pixels remain. The alpha multiply
// writes the alphas of its columns × rows range: a pixel outside the in world (and
// every pixel when the in world is empty) counts as input alpha 0.
//
// Integer outputs saturate to the channel's range (0..255, 0..32768) and NaN gives 0;
// float outputs are copied unchanged.
//
// Images: an image counts as empty when it has a zero size or no pixels, and also
// when its array does not hold its geometry (rowBytes smaller than width × pixel
// size or not a multiple of the channel size, array shorter than rowBytes ×
// height); an empty in image reads as absent, an empty out image is not written.
// Host worlds are borrowed views (`ImageBuffer::wrap`); nothing here allocates or
// frees.
//
// Threads: called from one thread; each call shares its rows out on the row team
// (runtime/Parallel.h) and gives the same bits for any thread count. In and out
// images must not overlap.

#include <cstdint>

#include "runtime/ImageBuffer.h"

// Host world (`in`) -> float RGBA image (`out`).
void renderCopyIn8(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset,
                   std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                   std::int64_t rows);
void renderCopyIn16(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset,
                    std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                    std::int64_t rows);
void renderCopyInFloat(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset,
                       std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                       std::int64_t rows);

// Float RGBA image (`image`) -> host world (`out`).
void renderCopyOut8(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                    std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                    std::int64_t rows);
void renderCopyOut16(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                     std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                     std::int64_t rows);
void renderCopyOutFloat(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                        std::int64_t rowOffset, std::int64_t columns, std::int64_t rows);

// Output world alpha (`out`) times input world alpha (`in`).
void renderMultiplyAlpha8(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns,
                          std::int64_t rows, float s);
void renderMultiplyAlpha16(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns,
                           std::int64_t rows, float s);
void renderMultiplyAlphaFloat(ImageBuffer& out, const ImageBuffer& in, float k,
                              std::int64_t columns, std::int64_t rows, float s);

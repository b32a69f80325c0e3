/*
 * Converts pixels between the host's alpha-first worlds and the float RGBA images, and multiplies
 * one world's alpha by another's. Copy-in and copy-out share one row shape. overlapOf clips the
 * range once, then each out row is zeroed outside the column overlap and converted inside it, so
 * the whole out image is written. Copy-out passes the overlap to a Store callable, which either
 * scales and saturates to integers or copies floats. The alpha multiply writes only the alpha
 * channel of its clipped range. Every kernel hands its rows to fmr::forEachRow, and each call
 * writes only its own row.
 */
#include "render/PixelConversion.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "render/ImageGeometry.h"
#include "runtime/Parallel.h"

namespace {

using imagegeometry::Span;

// Channel order of a host pixel and of a float RGBA pixel.
constexpr int kHostA = 0, kHostR = 1, kHostG = 2, kHostB = 3;
constexpr int kRed = 0, kGreen = 1, kBlue = 2, kAlpha = 3;

template <typename T>
constexpr float channelMax() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return 255.0f;
    else
        return 32768.0f;
}

// trunc(v) saturated to the channel's range; NaN and negatives give 0. Written as
// the two selects and the conversion the vector kernel below uses.
template <typename T>
inline T saturate(float v) {
    // The min keeps the value within the channel, so the int32 cast cannot overflow. For u8, 300.7
    // gives 255, 12.9 gives 12 and -3 gives 0.
    v = v > 0.0f ? v : 0.0f;
    v = v < channelMax<T>() ? v : channelMax<T>();
    return static_cast<T>(static_cast<std::int32_t>(v));
}

// A world that fails these layout checks reads as absent when it is the input and is left
// unwritten when it is the output.
template <typename T>
bool isWorld(const ImageBuffer& image) {
    return imagegeometry::holds(image, 4 * sizeof(T), sizeof(T));
}

bool isFloatImage(const ImageBuffer& image) {
    return imagegeometry::holds(image, 4 * sizeof(float), sizeof(float));
}

template <typename T>
const T* pixelRow(const ImageBuffer& image, std::int64_t row) {
    return reinterpret_cast<const T*>(image.pixels.data +
                                      static_cast<std::size_t>(row) * image.rowBytes);
}

template <typename T>
T* pixelRow(ImageBuffer& image, std::int64_t row) {
    return reinterpret_cast<T*>(image.pixels.data + static_cast<std::size_t>(row) * image.rowBytes);
}

// An empty or reversed range writes nothing, so callers may pass an overlap edge that equals the
// row's start or end.
template <typename T>
void clearPixels(T* row, std::int64_t begin, std::int64_t end) {
    if (end > begin)
        std::memset(row + 4 * begin, 0, static_cast<std::size_t>(end - begin) * 4 * sizeof(T));
}

// Rows of `out` that have a source row, and the columns within them.
struct Overlap {
    Span columns;
    Span rows;
};

// An input that fails its format check gives a default Overlap, so its width and height are never
// used.
Overlap overlapOf(const ImageBuffer& out, bool inPresent, const ImageBuffer& in,
                  std::int64_t columnOffset, std::int64_t rowOffset, std::int64_t columns,
                  std::int64_t rows) {
    if (!inPresent) return {};
    return {imagegeometry::overlap(columns, out.width, columnOffset, in.width),
            imagegeometry::overlap(rows, out.height, rowOffset, in.height)};
}

// Example: columns 10, out width 8, in width 4, offset -3. Columns 3 to 6 read input columns 0 to
// 3, and columns 0 to 2 and 7 are zeroed.
template <typename T>
void copyIn(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset,
            std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
            std::int64_t rows) {
    // An out image that is not float RGBA is left untouched, not cleared.
    if (!isFloatImage(out)) return;
    const Overlap o = overlapOf(out, isWorld<T>(in), in, columnOffset, rowOffset, columns, rows);
    const std::int64_t width = out.width;
    const std::int64_t height = out.height;
    fmr::forEachRow(0, height, std::size_t(width) * 4, [=, &out, &in](std::int64_t r) {
        float* dst = pixelRow<float>(out, r);
        if (!o.rows.contains(r) || o.columns.empty()) {
            clearPixels(dst, 0, width);
            return;
        }
        clearPixels(dst, 0, o.columns.begin);
        const T* src = pixelRow<T>(in, r + rowOffset) + 4 * (o.columns.begin + columnOffset);
        float* d = dst + 4 * o.columns.begin;
        for (std::int64_t c = o.columns.begin; c < o.columns.end; ++c, src += 4, d += 4) {
            d[kRed] = scale * static_cast<float>(src[kHostR]) + bias;
            d[kGreen] = scale * static_cast<float>(src[kHostG]) + bias;
            d[kBlue] = scale * static_cast<float>(src[kHostB]) + bias;
            d[kAlpha] = scale * static_cast<float>(src[kHostA]) + bias;
        }
        clearPixels(dst, o.columns.end, width);
    });
}

// One float RGBA pixel to one host pixel: trunc(scale · value + bias), saturated.
template <typename T>
inline void storeScaledPixel(T* d, const float* f, float scale, float bias) {
    d[kHostA] = saturate<T>(scale * f[kAlpha] + bias);
    d[kHostR] = saturate<T>(scale * f[kRed] + bias);
    d[kHostG] = saturate<T>(scale * f[kGreen] + bias);
    d[kHostB] = saturate<T>(scale * f[kBlue] + bias);
}

#if defined(__SSE2__)
// Four pixels at a time, with the same bits as storeScaledPixel: max(v, 0) is
// `v > 0 ? v : 0` (NaN gives 0), min(v, top) is `v < top ? v : top`, and the
// conversion truncates. The channels are packed in red, green, blue, alpha order
// and each pixel's word is then rotated by one channel to alpha, red, green, blue
// (little-endian words).
inline __m128i scaledChannels(const float* f, __m128 scale, __m128 bias, __m128 top) {
    const __m128 v = _mm_add_ps(_mm_mul_ps(scale, _mm_loadu_ps(f)), bias);
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), top));
}

// Converts four pixels an iteration and returns how many it wrote, a multiple of four; storeScaled
// does the rest. The signed 16-bit pack cannot saturate, since values are already within 0 to 255.
std::int64_t storeScaledBlock(std::uint8_t* d, const float* f, std::int64_t pixels, float scale,
                              float bias) {
    const __m128 s = _mm_set1_ps(scale), b = _mm_set1_ps(bias),
                 top = _mm_set1_ps(channelMax<std::uint8_t>());
    std::int64_t c = 0;
    for (; c + 4 <= pixels; c += 4, f += 16, d += 16) {
        const __m128i p01 =
            _mm_packs_epi32(scaledChannels(f, s, b, top), scaledChannels(f + 4, s, b, top));
        const __m128i p23 =
            _mm_packs_epi32(scaledChannels(f + 8, s, b, top), scaledChannels(f + 12, s, b, top));
        const __m128i rgba = _mm_packus_epi16(p01, p23);
        // Each pixel is the word R | G<<8 | B<<16 | A<<24. The shift and OR give A | R<<8 | G<<16
        // | B<<24, so the bytes are A, R, G, B.
        const __m128i argb = _mm_or_si128(_mm_slli_epi32(rgba, 8), _mm_srli_epi32(rgba, 24));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), argb);
    }
    return c;
}

std::int64_t storeScaledBlock(std::uint16_t* d, const float* f, std::int64_t pixels, float scale,
                              float bias) {
    const __m128 s = _mm_set1_ps(scale), b = _mm_set1_ps(bias),
                 top = _mm_set1_ps(channelMax<std::uint16_t>());
    // 0..32768 does not fit a signed 16-bit pack: shift to -32768..0, pack, flip back.
    const __m128i shift = _mm_set1_epi32(32768), flip = _mm_set1_epi16(static_cast<short>(0x8000));
    std::int64_t c = 0;
    for (; c + 2 <= pixels; c += 2, f += 8, d += 8) {
        // Example: 32768 becomes 0, packs to 0, and the XOR gives 32768. 0 becomes -32768, packs
        // to 0x8000, and the XOR gives 0.
        const __m128i lo = _mm_sub_epi32(scaledChannels(f, s, b, top), shift);
        const __m128i hi = _mm_sub_epi32(scaledChannels(f + 4, s, b, top), shift);
        const __m128i rgba = _mm_xor_si128(_mm_packs_epi32(lo, hi), flip);
        // Rotating each 64-bit pixel by one 16-bit channel moves alpha first.
        const __m128i argb = _mm_or_si128(_mm_slli_epi64(rgba, 16), _mm_srli_epi64(rgba, 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), argb);
    }
    return c;
}
#else
// Without SSE2 this converts nothing, and storeScaled does every pixel one at a time.
template <typename T>
std::int64_t storeScaledBlock(T*, const float*, std::int64_t, float, float) {
    return 0;
}
#endif

// Example: a 7-pixel u8 run is one block of 4 plus 3 scalar pixels; in u16 it is three blocks of 2
// plus one. Both paths give the same bits.
template <typename T>
void storeScaled(T* d, const float* f, std::int64_t pixels, float scale, float bias) {
    const std::int64_t done = storeScaledBlock(d, f, pixels, scale, bias);
    for (std::int64_t c = done; c < pixels; ++c)
        storeScaledPixel(d + 4 * c, f + 4 * c, scale, bias);
}

// Channels are reordered and values copied bit for bit, with no scale, bias or saturation. With
// SSE2 the vector loop takes every pixel and the scalar loop runs zero times.
void storePlain(float* d, const float* f, std::int64_t pixels) {
    std::int64_t c = 0;
#if defined(__SSE2__)
    // (red, green, blue, alpha) -> (alpha, red, green, blue), one pixel a vector.
    for (; c < pixels; ++c, d += 4, f += 4) {
        const __m128 v = _mm_loadu_ps(f);
        // This selector puts lanes 3, 0, 1, 2 into lanes 0 to 3: alpha, red, green, blue.
        _mm_storeu_ps(d, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 3)));
    }
#endif
    for (; c < pixels; ++c, d += 4, f += 4) {
        d[kHostA] = f[kAlpha];
        d[kHostR] = f[kRed];
        d[kHostG] = f[kGreen];
        d[kHostB] = f[kBlue];
    }
}

// This is copyIn with the roles swapped: the world of type T is written and the float image is
// read.
template <typename T, typename Store>
void copyOut(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
             std::int64_t rowOffset, std::int64_t columns, std::int64_t rows, Store store) {
    if (!isWorld<T>(out)) return;
    const Overlap o =
        overlapOf(out, isFloatImage(image), image, columnOffset, rowOffset, columns, rows);
    const std::int64_t width = out.width;
    const std::int64_t height = out.height;
    fmr::forEachRow(0, height, std::size_t(width) * 4, [=, &out, &image](std::int64_t r) {
        T* dst = pixelRow<T>(out, r);
        if (!o.rows.contains(r) || o.columns.empty()) {
            clearPixels(dst, 0, width);
            return;
        }
        clearPixels(dst, 0, o.columns.begin);
        const float* src =
            pixelRow<float>(image, r + rowOffset) + 4 * (o.columns.begin + columnOffset);
        store(dst + 4 * o.columns.begin, src, o.columns.end - o.columns.begin);
        clearPixels(dst, o.columns.end, width);
    });
}

// A float world stores the product as is, so it may be negative, above 1 or NaN; integer worlds
// saturate it. The multiplications run in this grouping, and changing it alters the f32 rounding
// that is truncated.
template <typename T>
inline void multiplyAlphaBy(T& alpha, float inAlpha, float k, float s) {
    const float product = ((static_cast<float>(alpha) * s) * (inAlpha * s)) * k;
    if constexpr (std::is_same_v<T, float>)
        alpha = product;
    else
        alpha = saturate<T>(product);
}

// Only alphas inside the range clipped to the out image change. Colours, and pixels outside that
// range, keep their values.
template <typename T>
void multiplyAlpha(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns,
                   std::int64_t rows, float s) {
    if (!isWorld<T>(out)) return;
    const Span outColumns = imagegeometry::overlap(columns, out.width, 0, out.width);
    const Span outRows = imagegeometry::overlap(rows, out.height, 0, out.height);
    const Overlap o = overlapOf(out, isWorld<T>(in), in, 0, 0, columns, rows);
    fmr::forEachRow(outRows.begin, outRows.end, std::size_t(out.width) * 4,
                    [=, &out, &in](std::int64_t r) {
                        T* dst = pixelRow<T>(out, r);
                        // Columns with an input pixel, then the rest, which count as input alpha 0.
                        std::int64_t c = outColumns.begin;
                        if (o.rows.contains(r)) {
                            const T* src = pixelRow<T>(in, r);
                            for (; c < o.columns.end; ++c)
                                multiplyAlphaBy(dst[4 * c + kHostA],
                                                static_cast<float>(src[4 * c + kHostA]), k, s);
                        }
                        // A row without an input row arrives here with c at the range start, so
                        // its whole alpha range becomes 0.
                        for (; c < outColumns.end; ++c) dst[4 * c + kHostA] = T(0);
                    });
}

}  // namespace

// The entry points only pick the channel type; clipping, clearing and conversion are in the
// templates above.
void renderCopyIn8(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset,
                   std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                   std::int64_t rows) {
    copyIn<std::uint8_t>(out, in, columnOffset, rowOffset, scale, bias, columns, rows);
}

void renderCopyIn16(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset,
                    std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                    std::int64_t rows) {
    copyIn<std::uint16_t>(out, in, columnOffset, rowOffset, scale, bias, columns, rows);
}

void renderCopyInFloat(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset,
                       std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                       std::int64_t rows) {
    copyIn<float>(out, in, columnOffset, rowOffset, scale, bias, columns, rows);
}

void renderCopyOut8(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                    std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                    std::int64_t rows) {
    copyOut<std::uint8_t>(out, image, columnOffset, rowOffset, columns, rows,
                          [=](std::uint8_t* d, const float* f, std::int64_t n) {
                              storeScaled(d, f, n, scale, bias);
                          });
}

void renderCopyOut16(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                     std::int64_t rowOffset, float scale, float bias, std::int64_t columns,
                     std::int64_t rows) {
    copyOut<std::uint16_t>(out, image, columnOffset, rowOffset, columns, rows,
                           [=](std::uint16_t* d, const float* f, std::int64_t n) {
                               storeScaled(d, f, n, scale, bias);
                           });
}

// There is no scale or bias here: float worlds take the image's values unchanged, only reordered.
void renderCopyOutFloat(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                        std::int64_t rowOffset, std::int64_t columns, std::int64_t rows) {
    copyOut<float>(out, image, columnOffset, rowOffset, columns, rows, storePlain);
}

void renderMultiplyAlpha8(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns,
                          std::int64_t rows, float s) {
    multiplyAlpha<std::uint8_t>(out, in, k, columns, rows, s);
}

void renderMultiplyAlpha16(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns,
                           std::int64_t rows, float s) {
    multiplyAlpha<std::uint16_t>(out, in, k, columns, rows, s);
}

void renderMultiplyAlphaFloat(ImageBuffer& out, const ImageBuffer& in, float k,
                              std::int64_t columns, std::int64_t rows, float s) {
    multiplyAlpha<float>(out, in, k, columns, rows, s);
}

/*
 * Moves pixels between the host's four-channel images (alpha first, with 8-bit, 16-bit or float
 * channels) and the effect's float RGBA images, and multiplies a host image's alpha by another
 * image's alpha. copyIn reads host pixels into float with a scale and bias, copyOut writes float
 * pixels back through a store that saturates integer channels, and multiplyAlpha works in place on
 * the output's alpha. Each pass first asks imagegeometry which destination rows and columns have a
 * source pixel at the given offsets, converts those and zeroes the rest of each row. A source of
 * the wrong kind yields an empty Overlap. Rows run in parallel, and each thread writes only its
 * own destination rows.
 */
#include "host/PixelConversion.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "host/ImageGeometry.h"

namespace {

using imagegeometry::Span;

// Channel order of a host pixel and of a float RGBA pixel.
constexpr int kHostA = 0, kHostR = 1, kHostG = 2, kHostB = 3;
// Index into a float pixel; the host order above puts alpha first, so every copy reorders the
// channels as it converts.
constexpr int kRed = 0, kGreen = 1, kBlue = 2, kAlpha = 3;

// Largest value an integer channel is saturated to: 255 for 8-bit, 32768 for 16-bit.
template <typename T>
constexpr float channelMax() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return 255.0f;
    else return 32768.0f;
}

// trunc(v) saturated to the channel's range; NaN and negatives give 0.
template <typename T>
inline T saturate(float v) {
    // The negated test also catches NaN, for which every comparison is false.
    if (!(v > 0.0f)) return 0;
    // Values at or above the maximum clamp to it; for example, 300.0f as 8-bit gives 255.
    if (v >= channelMax<T>()) return static_cast<T>(channelMax<T>());
    // The cast truncates toward zero: 254.9f gives 254.
    return static_cast<T>(v);
}

// A host image whose pixels are four channels of T, as imagegeometry::holds judges from the pixel
// and channel sizes.
template <typename T>
bool isWorld(const ImageBuffer& image) {
    return imagegeometry::holds(image, 4 * sizeof(T), sizeof(T));
}

bool isFloatImage(const ImageBuffer& image) { return imagegeometry::holds(image, 4 * sizeof(float), sizeof(float)); }

template <typename T>
const T* pixelRow(const ImageBuffer& image, std::int64_t row) {
    // Rows are rowBytes apart, which may be more than the pixel bytes. The row index is widened to
    // size_t before the multiply.
    return reinterpret_cast<const T*>(image.pixels.data + static_cast<std::size_t>(row) * image.rowBytes);
}

template <typename T>
T* pixelRow(ImageBuffer& image, std::int64_t row) {
    return reinterpret_cast<T*>(image.pixels.data + static_cast<std::size_t>(row) * image.rowBytes);
}

// Zeroes pixels [begin, end) of a row, four channels each; an empty or reversed range writes
// nothing.
template <typename T>
void clearPixels(T* row, std::int64_t begin, std::int64_t end) {
    if (end > begin) std::memset(row + 4 * begin, 0, static_cast<std::size_t>(end - begin) * 4 * sizeof(T));
}

// Rows of `out` that have a source row, and the columns within them.
struct Overlap {
    Span columns;
    Span rows;
};

// Empty when the source is not of the expected kind; otherwise the destination columns and rows
// whose source pixel, shifted by the offsets, falls inside in, as imagegeometry::overlap limits
// them by columns and rows.
Overlap overlapOf(const ImageBuffer& out, bool inPresent, const ImageBuffer& in, std::int64_t columnOffset,
                  std::int64_t rowOffset, std::int64_t columns, std::int64_t rows) {
    if (!inPresent) return {};
    return {imagegeometry::overlap(columns, out.width, columnOffset, in.width),
            imagegeometry::overlap(rows, out.height, rowOffset, in.height)};
}

// Destination pixel (r, c) takes source pixel (r + rowOffset, c + columnOffset), each channel
// mapped as scale × value + bias. For example, an 8-bit 255 with scale 1/255 and bias 0 gives 1.0.
template <typename T>
void copyIn(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset, std::int64_t rowOffset,
            float scale, float bias, std::int64_t columns, std::int64_t rows) {
    // A destination that is not float RGBA is left untouched.
    if (!isFloatImage(out)) return;
    const Overlap o = overlapOf(out, isWorld<T>(in), in, columnOffset, rowOffset, columns, rows);
    const std::int64_t width = out.width;
    const std::int64_t height = out.height;
#pragma omp parallel for schedule(static)
    for (std::int64_t r = 0; r < height; ++r) {
        float* dst = pixelRow<float>(out, r);
        // Rows outside the overlap, and every row when no column overlaps, are zeroed whole.
        if (!o.rows.contains(r) || o.columns.empty()) {
            clearPixels(dst, 0, width);
            continue;
        }
        // Columns left of the overlap are zeroed, and those right of it after the loop.
        clearPixels(dst, 0, o.columns.begin);
        const T* src = pixelRow<T>(in, r + rowOffset) + 4 * (o.columns.begin + columnOffset);
        float* d = dst + 4 * o.columns.begin;
        for (std::int64_t c = o.columns.begin; c < o.columns.end; ++c, src += 4, d += 4) {
            // No clamp is applied here, so values can leave [0, 1] when scale or bias push them.
            d[kRed] = scale * static_cast<float>(src[kHostR]) + bias;
            d[kGreen] = scale * static_cast<float>(src[kHostG]) + bias;
            d[kBlue] = scale * static_cast<float>(src[kHostB]) + bias;
            d[kAlpha] = scale * static_cast<float>(src[kHostA]) + bias;
        }
        clearPixels(dst, o.columns.end, width);
    }
}

// Writes one host pixel from one float RGBA pixel.
template <typename T>
struct ScaledStore {
    float scale;
    float bias;
    // The inverse of copyIn's mapping, then truncated and saturated: with scale 255 and bias 0, a
    // value of 0.5 becomes 127.
    void operator()(T* d, const float* f) const {
        d[kHostA] = saturate<T>(scale * f[kAlpha] + bias);
        d[kHostR] = saturate<T>(scale * f[kRed] + bias);
        d[kHostG] = saturate<T>(scale * f[kGreen] + bias);
        d[kHostB] = saturate<T>(scale * f[kBlue] + bias);
    }
};

// For float host images: only the channel order changes, with no scale, bias or clamp.
struct PlainStore {
    void operator()(float* d, const float* f) const {
        d[kHostA] = f[kAlpha];
        d[kHostR] = f[kRed];
        d[kHostG] = f[kGreen];
        d[kHostB] = f[kBlue];
    }
};

// Mirror of copyIn: host pixel (r, c) takes float pixel (r + rowOffset, c + columnOffset) through
// store, and every other pixel of out is zeroed. Nothing happens unless out holds four channels of
// T.
template <typename T, typename Store>
void copyOut(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset, std::int64_t rowOffset,
             std::int64_t columns, std::int64_t rows, Store store) {
    if (!isWorld<T>(out)) return;
    const Overlap o = overlapOf(out, isFloatImage(image), image, columnOffset, rowOffset, columns, rows);
    const std::int64_t width = out.width;
    const std::int64_t height = out.height;
#pragma omp parallel for schedule(static)
    for (std::int64_t r = 0; r < height; ++r) {
        T* dst = pixelRow<T>(out, r);
        if (!o.rows.contains(r) || o.columns.empty()) {
            clearPixels(dst, 0, width);
            continue;
        }
        clearPixels(dst, 0, o.columns.begin);
        const float* src = pixelRow<float>(image, r + rowOffset) + 4 * (o.columns.begin + columnOffset);
        T* d = dst + 4 * o.columns.begin;
        for (std::int64_t c = o.columns.begin; c < o.columns.end; ++c, src += 4, d += 4) store(d, src);
        clearPixels(dst, o.columns.end, width);
    }
}

// Multiplies each alpha of out by in's alpha at the same position, both scaled by s, then by k;
// colour channels are untouched. With s = 1/255 and k = 255, alphas 128 and 255 give 128. Pixels
// with no source count as alpha 0 and so turn transparent.
template <typename T>
void multiplyAlpha(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns, std::int64_t rows,
                   float s) {
    if (!isWorld<T>(out)) return;
    // Only the part of out that imagegeometry::overlap allows at offset 0 is visited; other pixels
    // keep their values.
    const Span outColumns = imagegeometry::overlap(columns, out.width, 0, out.width);
    const Span outRows = imagegeometry::overlap(rows, out.height, 0, out.height);
    const Overlap o = overlapOf(out, isWorld<T>(in), in, 0, 0, columns, rows);
#pragma omp parallel for schedule(static)
    for (std::int64_t r = outRows.begin; r < outRows.end; ++r) {
        T* dst = pixelRow<T>(out, r);
        const bool rowPresent = o.rows.contains(r);
        const T* src = rowPresent ? pixelRow<T>(in, r) : nullptr;
        for (std::int64_t c = outColumns.begin; c < outColumns.end; ++c) {
            const bool present = rowPresent && o.columns.contains(c);
            const float inAlpha = present ? static_cast<float>(src[4 * c + kHostA]) : 0.0f;
            // The parentheses fix the order of the float products.
            const float product = ((static_cast<float>(dst[4 * c + kHostA]) * s) * (inAlpha * s)) * k;
            // Float images keep the product unclamped; integer ones saturate it.
            if constexpr (std::is_same_v<T, float>) dst[4 * c + kHostA] = product;
            else dst[4 * c + kHostA] = saturate<T>(product);
        }
    }
}

}  // namespace

// One entry point per host channel depth; each only picks the template instance.
void renderCopyIn8(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset, std::int64_t rowOffset,
                   float scale, float bias, std::int64_t columns, std::int64_t rows) {
    copyIn<std::uint8_t>(out, in, columnOffset, rowOffset, scale, bias, columns, rows);
}

void renderCopyIn16(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset, std::int64_t rowOffset,
                    float scale, float bias, std::int64_t columns, std::int64_t rows) {
    copyIn<std::uint16_t>(out, in, columnOffset, rowOffset, scale, bias, columns, rows);
}

void renderCopyInFloat(ImageBuffer& out, const ImageBuffer& in, std::int64_t columnOffset,
                       std::int64_t rowOffset, float scale, float bias, std::int64_t columns, std::int64_t rows) {
    copyIn<float>(out, in, columnOffset, rowOffset, scale, bias, columns, rows);
}

void renderCopyOut8(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                    std::int64_t rowOffset, float scale, float bias, std::int64_t columns, std::int64_t rows) {
    copyOut<std::uint8_t>(out, image, columnOffset, rowOffset, columns, rows,
                          ScaledStore<std::uint8_t>{scale, bias});
}

void renderCopyOut16(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                     std::int64_t rowOffset, float scale, float bias, std::int64_t columns, std::int64_t rows) {
    copyOut<std::uint16_t>(out, image, columnOffset, rowOffset, columns, rows,
                           ScaledStore<std::uint16_t>{scale, bias});
}

// Float output takes no scale or bias, because PlainStore copies the values as they are.
void renderCopyOutFloat(ImageBuffer& out, const ImageBuffer& image, std::int64_t columnOffset,
                        std::int64_t rowOffset, std::int64_t columns, std::int64_t rows) {
    copyOut<float>(out, image, columnOffset, rowOffset, columns, rows, PlainStore{});
}

void renderMultiplyAlpha8(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns,
                          std::int64_t rows, float s) {
    multiplyAlpha<std::uint8_t>(out, in, k, columns, rows, s);
}

void renderMultiplyAlpha16(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns,
                           std::int64_t rows, float s) {
    multiplyAlpha<std::uint16_t>(out, in, k, columns, rows, s);
}

void renderMultiplyAlphaFloat(ImageBuffer& out, const ImageBuffer& in, float k, std::int64_t columns,
                              std::int64_t rows, float s) {
    multiplyAlpha<float>(out, in, k, columns, rows, s);
}

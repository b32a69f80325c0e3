#include "render/Resampling.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/ImageGeometry.h"
#include "runtime/Parallel.h"

namespace {

template <int C>
bool isImage(const ImageBuffer& image) {
    return imagegeometry::holds(image, C * sizeof(float), sizeof(float));
}

// ---- Summed-area table -------------------------------------------------------

double* tableOf(ImageBuffer& image) { return reinterpret_cast<double*>(image.summedArea.data); }

const double* tableOf(const ImageBuffer& image) {
    return reinterpret_cast<const double*>(image.summedArea.data);
}

template <int C>
std::size_t tableCount(const ImageBuffer& image) {
    return static_cast<std::size_t>(image.width) * image.height * C;
}

// Pass 1: running sums along each row.
template <int C>
void summedAreaRows(ImageBuffer& image) {
    const std::int64_t width = image.width;
    const std::int64_t height = image.height;
    double* table = tableOf(image);
    fmr::forEachRow(0, height, std::size_t(width) * C, [=, &image](std::int64_t y) {
        const float* p = image.floatRow(static_cast<std::uint32_t>(y));
        double* s = table + y * width * C;
        double sum[C] = {};
        for (std::int64_t x = 0; x < width; ++x) {
            for (int k = 0; k < C; ++k) {
                sum[k] += static_cast<double>(p[x * C + k]);
                s[x * C + k] = sum[k];
            }
        }
    });
}

// Pass 2, columns in blocks: each block adds down its own consecutive columns, row
// after row, so the inner loop runs along a row.
template <int C>
void summedAreaColumns(ImageBuffer& image) {
    constexpr std::int64_t kBlockEntries = 1024;
    const std::int64_t entries = static_cast<std::int64_t>(image.width) * C;
    const std::int64_t height = image.height;
    const std::int64_t blocks = (entries + kBlockEntries - 1) / kBlockEntries;
    double* table = tableOf(image);
    fmr::forEachRow(0, blocks, std::size_t(kBlockEntries * height), [=](std::int64_t block) {
        const std::int64_t begin = block * kBlockEntries;
        const std::int64_t end = std::min(entries, begin + kBlockEntries);
        for (std::int64_t y = 1; y < height; ++y) {
            const double* above = table + (y - 1) * entries;
            double* row = table + y * entries;
            for (std::int64_t e = begin; e < end; ++e) row[e] += above[e];
        }
    });
}

template <int C>
void buildSummedArea(ImageBuffer& image) {
    if (!isImage<C>(image)) return;
    const std::size_t count = tableCount<C>(image);
    if (image.summedArea.size != count || image.summedArea.borrowed ||
        image.summedArea.data == nullptr) {
        image.summedArea.release();
        image.summedArea = ByteBuffer(count * sizeof(double));
        image.summedArea.size = count;
    }
    summedAreaRows<C>(image);
    summedAreaColumns<C>(image);
}

// K(X, y): the integral over [0, X] × [0, y] for a whole column count X (0..w)
// and 0 ≤ y ≤ h, from the summed-area table; linear in y within a row.
template <int C>
inline void cornerSumAt(double out[C], const ImageBuffer& image, std::int64_t X, double y) {
    const std::int64_t width = image.width, height = image.height;
    const std::int64_t j = std::min<std::int64_t>(static_cast<std::int64_t>(y), height - 1);
    const double t = y - static_cast<double>(j);
    const double* table = tableOf(image);
    for (int k = 0; k < C; ++k) {
        const double below = (X == 0 || j == 0) ? 0.0 : table[((j - 1) * width + (X - 1)) * C + k];
        const double above = X == 0 ? 0.0 : table[(j * width + (X - 1)) * C + k];
        out[k] = below + t * (above - below);
    }
}

// The integral over [0, x] × [0, y] (0 ≤ x ≤ width, 0 ≤ y ≤ height): over a pixel
// the image is constant, so the integral is linear in x between whole columns.
template <int C>
void integralTo(double out[C], const ImageBuffer& image, double x, double y) {
    const std::int64_t i = std::min<std::int64_t>(static_cast<std::int64_t>(x), image.width - 1);
    const double t = x - static_cast<double>(i);
    double left[C], right[C];
    cornerSumAt<C>(left, image, i, y);
    cornerSumAt<C>(right, image, i + 1, y);
    for (int k = 0; k < C; ++k) out[k] = left[k] + t * (right[k] - left[k]);
}

template <int C>
void integrateRect(double out[C], const ImageBuffer& image, double x0, double y0, double x1,
                   double y1) {
    for (int k = 0; k < C; ++k) out[k] = 0.0;
    if (!isImage<C>(image) || image.summedArea.size != tableCount<C>(image) ||
        image.summedArea.data == nullptr)
        return;
    const double w = image.width;
    const double h = image.height;
    // fmax/fmin also turn NaN corners into the image's edges.
    x0 = std::fmin(std::fmax(x0, 0.0), w);
    x1 = std::fmin(std::fmax(x1, 0.0), w);
    y0 = std::fmin(std::fmax(y0, 0.0), h);
    y1 = std::fmin(std::fmax(y1, 0.0), h);
    if (!(x1 > x0) || !(y1 > y0)) return;
    double a[C], b[C], c[C], d[C];
    integralTo<C>(a, image, x1, y1);
    integralTo<C>(b, image, x0, y1);
    integralTo<C>(c, image, x1, y0);
    integralTo<C>(d, image, x0, y0);
    for (int k = 0; k < C; ++k) out[k] = ((a[k] - b[k]) - c[k]) + d[k];
}

// ---- Methods -----------------------------------------------------------------

// Per-thread scratch of n elements (one array per element type): grows to the
// largest n seen and is then reused, so steady sizes allocate nothing.
template <typename T>
T* scratch(std::size_t n) {
    static thread_local std::vector<T> elements;
    if (elements.size() < n) elements.resize(n);
    return elements.data();
}

// Equal sizes: a byte copy; the destination takes the source's rowBytes.
template <int C>
void copyImage(const ImageBuffer& source, ImageBuffer& destination) {
    const std::size_t bytes = static_cast<std::size_t>(source.rowBytes) * source.height;
    if (destination.rowBytes != source.rowBytes || destination.pixels.size < bytes ||
        destination.pixels.data == nullptr) {
        destination.width = source.width;
        destination.height = source.height;
        destination.rowBytes = source.rowBytes;
        if (destination.pixels.size != bytes || destination.pixels.borrowed ||
            destination.pixels.data == nullptr) {
            destination.pixels.release();
            destination.pixels = ByteBuffer(bytes);
        }
    }
    const std::int64_t height = source.height;
    const std::size_t rowBytes = source.rowBytes;
    fmr::forEachRow(0, height, rowBytes / sizeof(float),
                    [=, &source, &destination](std::int64_t y) {
                        std::memcpy(destination.pixels.data + y * rowBytes,
                                    source.pixels.data + y * rowBytes, rowBytes);
                    });
}

// The pair of source samples around coordinate t (already ≥ 0) and the fraction
// between them. A one-pixel source repeats its single sample.
struct SamplePair {
    std::uint32_t first;
    std::uint32_t second;
    float fraction;
};

inline SamplePair samplePair(float t, std::uint32_t size) {
    if (size < 2) return {0, 0, 0.0f};
    std::uint32_t i = static_cast<std::uint32_t>(t);
    if (i >= size - 1) i = size - 2;
    return {i, i + 1, t - static_cast<float>(i)};
}

// Position of destination index d in a source of `size` samples, corners
// coinciding: min(d · k, size − 1), never below 0.
inline float cornerCoordinate(std::uint32_t d, float k, std::uint32_t size) {
    const float t = std::min(static_cast<float>(d) * k, static_cast<float>(size - 1));
    return t > 0.0f ? t : 0.0f;
}

// Neither direction shrinks: bilinear interpolation.
template <int C>
void bilinearUpsample(const ImageBuffer& source, ImageBuffer& destination) {
    const std::uint32_t sw = source.width, sh = source.height;
    const std::uint32_t dw = destination.width, dh = destination.height;
    // A one-pixel destination samples the first source pixel (scale 0, not 0/0).
    const float kx = dw > 1 ? static_cast<float>(sw - 1) / static_cast<float>(dw - 1) : 0.0f;
    const float ky = dh > 1 ? static_cast<float>(sh - 1) / static_cast<float>(dh - 1) : 0.0f;
    const std::int64_t height = dh;
    // The column taps are the same on every row: worked out once, read by every row.
    SamplePair* columns = scratch<SamplePair>(dw);
    for (std::uint32_t c = 0; c < dw; ++c) columns[c] = samplePair(cornerCoordinate(c, kx, sw), sw);
    fmr::forEachRow(0, height, std::size_t(dw) * C, [=, &source, &destination](std::int64_t r) {
        const SamplePair rowPair =
            samplePair(cornerCoordinate(static_cast<std::uint32_t>(r), ky, sh), sh);
        const float* row0 = source.floatRow(rowPair.first);
        const float* row1 = source.floatRow(rowPair.second);
        const float ty = rowPair.fraction;
        float* out = destination.floatRow(static_cast<std::uint32_t>(r));
        for (std::uint32_t c = 0; c < dw; ++c) {
            const SamplePair colPair = columns[c];
            const float tx = colPair.fraction;
            const float* p00 = row0 + colPair.first * C;
            const float* p10 = row0 + colPair.second * C;
            const float* p01 = row1 + colPair.first * C;
            const float* p11 = row1 + colPair.second * C;
            for (int k = 0; k < C; ++k) {
                const float top = p00[k] + (p10[k] - p00[k]) * tx;
                const float bottom = p01[k] + (p11[k] - p01[k]) * tx;
                out[c * C + k] = top + (bottom - top) * ty;
            }
        }
    });
}

// sums += w · row, element by element.
void addScaledRow(float* __restrict sums, const float* __restrict row, float w,
                  std::int64_t count) {
    for (std::int64_t e = 0; e < count; ++e) sums[e] += w * row[e];
}

// Neither direction grows: the exact area mean. Footprint edges sit at d · s / n
// (source size s, destination size n); in units of 1/n they are the integers
// d · s, so every overlap weight is an exact integer and nothing drifts, and no
// footprint reaches past the source. Each destination row first sums its source
// rows, weighted, into a scratch row (contiguous), then sums each footprint along
// that row. Each destination row is computed by one thread in a fixed order.
template <int C>
void boxDownsample(const ImageBuffer& source, ImageBuffer& destination) {
    const std::int64_t sw = source.width, sh = source.height;
    const std::int64_t dw = destination.width, dh = destination.height;
    const float norm =
        static_cast<float>(1.0 / (static_cast<double>(sw) * static_cast<double>(sh)));
    fmr::forEachRow(
        0, dh, std::size_t(sw) * C * std::size_t(sh / std::max<std::int64_t>(dh, 1) + 1),
        [=, &source, &destination](std::int64_t r) {
            float* sums = scratch<float>(static_cast<std::size_t>(sw) * C);
            std::fill(sums, sums + sw * C, 0.0f);
            const std::int64_t top = r * sh, bottom = (r + 1) * sh;  // in units of 1/dh
            for (std::int64_t j = top / dh; j * dh < bottom; ++j) {
                const float w =
                    static_cast<float>(std::min((j + 1) * dh, bottom) - std::max(j * dh, top));
                addScaledRow(sums, source.floatRow(static_cast<std::uint32_t>(j)), w, sw * C);
            }
            float* out = destination.floatRow(static_cast<std::uint32_t>(r));
            for (std::int64_t c = 0; c < dw; ++c) {
                const std::int64_t left = c * sw, right = (c + 1) * sw;  // in units of 1/dw
                float sum[C] = {};
                for (std::int64_t i = left / dw; i * dw < right; ++i) {
                    const float w =
                        static_cast<float>(std::min((i + 1) * dw, right) - std::max(i * dw, left));
                    for (int k = 0; k < C; ++k) sum[k] += w * sums[i * C + k];
                }
                for (int k = 0; k < C; ++k) out[c * C + k] = sum[k] * norm;
            }
        });
}

// Interpolation position for the mixed cases: d · s / n clamped to [0, s − 1], the
// pair of whole pixels to blend between and the fraction.
struct BlendPair {
    std::int64_t first;
    std::int64_t second;
    double fraction;
};

inline BlendPair blendPair(std::int64_t d, std::int64_t sourceSize, std::int64_t destinationSize) {
    if (sourceSize < 2) return {0, 0, 0.0};
    const double t = std::min(static_cast<double>(d) * static_cast<double>(sourceSize) /
                                  static_cast<double>(destinationSize),
                              static_cast<double>(sourceSize - 1));
    std::int64_t i = static_cast<std::int64_t>(t);
    if (i >= sourceSize - 1) i = sourceSize - 2;
    return {i, i + 1, t - static_cast<double>(i)};
}

// Footprint edge d · s / n of a shrinking direction (exact at d = n).
inline double footprintEdge(std::int64_t d, std::int64_t sourceSize, std::int64_t destinationSize) {
    return static_cast<double>(d) * static_cast<double>(sourceSize) /
           static_cast<double>(destinationSize);
}

// Width grows, height shrinks: the mean of source columns i and i + 1 over the
// destination row's footprint [y0, y1], blended linearly at x = c · sw / dw. Per
// destination row, D[X] = K(X, y1) − K(X, y0) is laid out once (a scratch row),
// so that column i's integral is D[i + 1] − D[i].
template <int C>
void blendColumnIntegrals(const ImageBuffer& source, ImageBuffer& destination) {
    const std::int64_t sw = source.width, sh = source.height;
    const std::int64_t dw = destination.width, dh = destination.height;
    fmr::forEachRow(0, dh, std::size_t(sw + dw) * C, [=, &source, &destination](std::int64_t r) {
        double* d = scratch<double>(static_cast<std::size_t>(sw + 1) * C);
        const double y0 = footprintEdge(r, sh, dh);
        const double y1 = footprintEdge(r + 1, sh, dh);
        const double inverseHeight = 1.0 / (y1 - y0);
        for (std::int64_t X = 0; X <= sw; ++X) {
            double k0[C], k1[C];
            cornerSumAt<C>(k0, source, X, y0);
            cornerSumAt<C>(k1, source, X, y1);
            for (int k = 0; k < C; ++k) d[X * C + k] = k1[k] - k0[k];
        }
        float* out = destination.floatRow(static_cast<std::uint32_t>(r));
        for (std::int64_t c = 0; c < dw; ++c) {
            const BlendPair pair = blendPair(c, sw, dw);
            for (int k = 0; k < C; ++k) {
                const double a = d[(pair.first + 1) * C + k] - d[pair.first * C + k];
                const double b = d[(pair.second + 1) * C + k] - d[pair.second * C + k];
                out[c * C + k] = static_cast<float>((a + pair.fraction * (b - a)) * inverseHeight);
            }
        }
    });
}

// H[X] = K(X, j + 1) − K(X, j): the running sum along source row j.
template <int C>
void rowRunningSums(double* h, const ImageBuffer& source, std::int64_t j) {
    const std::int64_t sw = source.width;
    for (std::int64_t X = 0; X <= sw; ++X) {
        double k0[C], k1[C];
        cornerSumAt<C>(k0, source, X, static_cast<double>(j));
        cornerSumAt<C>(k1, source, X, static_cast<double>(j + 1));
        for (int k = 0; k < C; ++k) h[X * C + k] = k1[k] - k0[k];
    }
}

// The running sum H at x (0 ≤ x ≤ width), linear within a pixel.
template <int C>
inline double runningSumAt(const double* h, std::int64_t width, double x, int k) {
    const std::int64_t i = std::min<std::int64_t>(static_cast<std::int64_t>(x), width - 1);
    const double t = x - static_cast<double>(i);
    return h[i * C + k] + t * (h[(i + 1) * C + k] - h[i * C + k]);
}

// Width shrinks, height grows: the mean of source rows j and j + 1 over the
// destination column's footprint [x0, x1], blended linearly at y = r · sh / dh.
// Per destination row, the two rows' running sums are laid out once.
template <int C>
void blendRowIntegrals(const ImageBuffer& source, ImageBuffer& destination) {
    const std::int64_t sw = source.width, sh = source.height;
    const std::int64_t dw = destination.width, dh = destination.height;
    const std::size_t rowEntries = static_cast<std::size_t>(sw + 1) * C;
    fmr::forEachRow(
        0, dh, std::size_t(2 * sw + dw) * C, [=, &source, &destination](std::int64_t r) {
            double* h0 = scratch<double>(2 * rowEntries);
            double* h1 = h0 + rowEntries;
            const BlendPair pair = blendPair(r, sh, dh);
            rowRunningSums<C>(h0, source, pair.first);
            rowRunningSums<C>(h1, source, pair.second);
            float* out = destination.floatRow(static_cast<std::uint32_t>(r));
            for (std::int64_t c = 0; c < dw; ++c) {
                const double x0 = footprintEdge(c, sw, dw);
                const double x1 = footprintEdge(c + 1, sw, dw);
                const double inverseWidth = 1.0 / (x1 - x0);
                for (int k = 0; k < C; ++k) {
                    const double a =
                        runningSumAt<C>(h0, sw, x1, k) - runningSumAt<C>(h0, sw, x0, k);
                    const double b =
                        runningSumAt<C>(h1, sw, x1, k) - runningSumAt<C>(h1, sw, x0, k);
                    out[c * C + k] =
                        static_cast<float>((a + pair.fraction * (b - a)) * inverseWidth);
                }
            }
        });
}

template <int C>
void resampleField(ImageBuffer& source, ImageBuffer& destination) {
    if (&source == &destination || !isImage<C>(source)) return;
    const std::uint32_t sw = source.width, sh = source.height;
    const std::uint32_t dw = destination.width, dh = destination.height;
    if (dw == 0 || dh == 0) return;
    if (sw == dw && sh == dh) {
        copyImage<C>(source, destination);
        return;
    }
    if (!isImage<C>(destination)) destination.resize(dw, dh, C * sizeof(float));
    if (dw >= sw && dh >= sh) {
        bilinearUpsample<C>(source, destination);
    } else if (dw > sw && dh < sh) {
        buildSummedArea<C>(source);
        blendColumnIntegrals<C>(source, destination);
    } else if (dw <= sw && dh <= sh) {
        boxDownsample<C>(source, destination);
    } else {
        buildSummedArea<C>(source);
        blendRowIntegrals<C>(source, destination);
    }
}

}  // namespace

void resampleField1(ImageBuffer& source, ImageBuffer& destination) {
    resampleField<1>(source, destination);
}

void resampleField4(ImageBuffer& source, ImageBuffer& destination) {
    resampleField<4>(source, destination);
}

void buildSummedArea1(ImageBuffer& image) { buildSummedArea<1>(image); }

void buildSummedArea4(ImageBuffer& image) { buildSummedArea<4>(image); }

double integrateRect1(const ImageBuffer& image, double x0, double y0, double x1, double y1) {
    double out[1];
    integrateRect<1>(out, image, x0, y0, x1, y1);
    return out[0];
}

void integrateRect4(double out[4], const ImageBuffer& image, double x0, double y0, double x1,
                    double y1) {
    integrateRect<4>(out, image, x0, y0, x1, y1);
}

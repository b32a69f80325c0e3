#include "runtime/GridMath.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/Parallel.h"
#include "runtime/SimdMax.h"

namespace fmr {

namespace {

// Read prefetch distance of the element-wise loops: 1024 bytes = 64 groups of four.
constexpr std::size_t kPrefetchFloats = 1024 / sizeof(float);

inline void requireAligned(const FloatGrid& grid) {
    if (!grid.isAligned()) throw 0;
}

inline void prefetch(const float* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchFloats), _MM_HINT_T0);
}

// Visits the groups of four in [begin, end), calling prefetch(i) once per 64-byte
// line (every fourth group) and body(i) for every group, i being the float index.
template <typename Prefetch, typename Body>
inline void forEachGroup(std::size_t begin, std::size_t end, Prefetch prefetchAt, Body body) {
    std::size_t g = begin;
    for (; g + 4 <= end; g += 4) {
        const std::size_t i = 4 * g;
        prefetchAt(i);
        body(i);
        body(i + 4);
        body(i + 8);
        body(i + 12);
    }
    for (; g < end; ++g) body(4 * g);
}

inline float quietNaN() { return std::numeric_limits<float>::quiet_NaN(); }

enum class Fold { Min, Max };

// Four-lane fold started from the first element in every lane, then the lanes,
// then the tail. A NaN anywhere makes the result NaN: minps/maxps would silently
// drop it, and callers rely on NaN to see a blown-up field.
template <Fold kind>
float foldExtreme(const FloatGrid& grid) {
    requireAligned(grid);
    const std::size_t n = grid.size();
    if (n == 0) throw 0;
    const float* p = grid.data;
    const std::size_t vectorEnd = n & ~std::size_t(3);

    __m128 acc = _mm_set1_ps(p[0]);
    NaNLanes nan;
    nan.see(acc);
    forEachGroup(
        0, vectorEnd / 4, [&](std::size_t i) { prefetch(p + i); },
        [&](std::size_t i) {
            __m128 v = _mm_load_ps(p + i);
            nan.see(v);
            acc = kind == Fold::Min ? _mm_min_ps(acc, v) : _mm_max_ps(acc, v);
        });
    if (nan.any()) return quietNaN();

    alignas(16) float lanes[4];
    _mm_store_ps(lanes, acc);
    float result = lanes[0];
    for (int l = 1; l < 4; ++l)
        result = kind == Fold::Min ? std::min(result, lanes[l]) : std::max(result, lanes[l]);
    for (std::size_t i = vectorEnd; i < n; ++i) {
        if (std::isnan(p[i])) return quietNaN();
        result = kind == Fold::Min ? std::min(result, p[i]) : std::max(result, p[i]);
    }
    return result;
}

// Sum over the groups of four, in double. The groups are cut into at most
// kMaxSumBlocks blocks whose bounds depend on the grid alone; the team shares the
// blocks out and the block sums are added in block order afterwards. So the result
// has the same bits for any team size (adding per-thread sums as they arrive would
// not: the order of the additions would change from run to run). The tail is left
// to the caller.
constexpr std::size_t kMaxSumBlocks = 256;
constexpr std::size_t kMinSumBlockGroups = 1024;

template <bool squares>
double blockSum(const float* p, std::size_t begin, std::size_t end) {
    // Even and odd groups feed separate double-lane accumulators so that four
    // additions are in flight rather than one chain.
    __m128d acc[2][2] = {{_mm_setzero_pd(), _mm_setzero_pd()},
                         {_mm_setzero_pd(), _mm_setzero_pd()}};
    auto add = [&](int set, std::size_t i) {
        __m128 v = _mm_load_ps(p + i);
        __m128d lo = _mm_cvtps_pd(v);
        __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        if constexpr (squares) {
            lo = _mm_mul_pd(lo, lo);
            hi = _mm_mul_pd(hi, hi);
        }
        acc[set][0] = _mm_add_pd(acc[set][0], lo);
        acc[set][1] = _mm_add_pd(acc[set][1], hi);
    };
    std::size_t g = begin;
    for (; g + 4 <= end; g += 4) {
        const std::size_t i = 4 * g;
        prefetch(p + i);
        add(0, i);
        add(1, i + 4);
        add(0, i + 8);
        add(1, i + 12);
    }
    for (; g < end; ++g) add(0, 4 * g);
    alignas(16) double lanes[4];
    _mm_store_pd(lanes, _mm_add_pd(acc[0][0], acc[1][0]));
    _mm_store_pd(lanes + 2, _mm_add_pd(acc[0][1], acc[1][1]));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

template <bool squares>
double parallelGroupSum(const float* p, std::size_t groups) {
    const std::size_t blockGroups =
        std::max(kMinSumBlockGroups, (groups + kMaxSumBlocks - 1) / kMaxSumBlocks);
    const std::ptrdiff_t blocks =
        static_cast<std::ptrdiff_t>((groups + blockGroups - 1) / blockGroups);
    double sums[kMaxSumBlocks];
    forRows(0, blocks, 4 * blockGroups, [=, &sums](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b) {
            const std::size_t begin = b * blockGroups;
            sums[b] = blockSum<squares>(p, begin, std::min(groups, begin + blockGroups));
        }
    });
    double total = 0.0;
    for (std::ptrdiff_t b = 0; b < blocks; ++b) total += sums[b];
    return total;
}

// The sum of the grid's values (of their squares, each squared in float, with
// `squares`) in double: the groups of four in parallel, then the tail in order.
template <bool squares>
double gridSum(const FloatGrid& grid) {
    requireAligned(grid);
    const std::size_t n = grid.size();
    const float* p = grid.data;
    const std::size_t groups = n / 4;
    double sum = groups != 0 ? parallelGroupSum<squares>(p, groups) : 0.0;
    for (std::size_t i = 4 * groups; i < n; ++i)
        sum += static_cast<double>(squares ? p[i] * p[i] : p[i]);
    return sum;
}

// out += w * in over n floats (column pass).
void addScaledRow(float* out, float w, const float* in, std::size_t n) {
    const __m128 vw = _mm_set1_ps(w);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i,
                      _mm_add_ps(_mm_loadu_ps(out + i), _mm_mul_ps(vw, _mm_loadu_ps(in + i))));
    for (; i < n; ++i) out[i] += w * in[i];
}

}  // namespace

void convolveTaps(const float* weights, std::size_t radius, float* taps) {
    for (std::size_t j = 0; j <= 2 * radius; ++j)
        taps[j] = weights[j >= radius ? j - radius : radius - j];
}

void convolveRow(const float* taps, std::size_t radius, const float* src, float* out,
                 std::size_t width) {
    auto scalarAt = [&](std::size_t x) {
        std::size_t kBegin = x >= radius ? x - radius : 0;
        std::size_t kEnd = std::min(x + radius, width - 1);
        float sum = 0.0f;
        for (std::size_t k = kBegin; k <= kEnd; ++k) sum += taps[k + radius - x] * src[k];
        return sum;
    };
    // Where the full window fits, four outputs at a time; the per-output order of the
    // additions is unchanged, so the bits equal the scalar loop's.
    std::size_t x = 0;
    const std::size_t headEnd = std::min(radius, width);
    for (; x < headEnd; ++x) out[x] = scalarAt(x);
    if (width > 2 * radius) {
        const std::size_t interiorEnd = width - radius;  // first x whose window is cut on the right
        const std::size_t span = 2 * radius + 1;
        for (; x + 4 <= interiorEnd; x += 4) {
            const float* s = src + x - radius;
            __m128 sum = _mm_setzero_ps();
            for (std::size_t j = 0; j < span; ++j)
                sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(taps[j]), _mm_loadu_ps(s + j)));
            _mm_storeu_ps(out + x, sum);
        }
    }
    for (; x < width; ++x) out[x] = scalarAt(x);
}

void convolveColumnRow(const float* weights, std::size_t radius, const float* rowPassed, float* out,
                       std::size_t row, std::size_t width, std::size_t height) {
    float* o = out + row * width;
    std::fill(o, o + width, 0.0f);
    const std::size_t kBegin = row >= radius ? row - radius : 0;
    const std::size_t kEnd = std::min(row + radius, height - 1);
    for (std::size_t k = kBegin; k <= kEnd; ++k)
        addScaledRow(o, weights[row >= k ? row - k : k - row], rowPassed + k * width, width);
}

namespace {

// The two passes over a W x H source; `out` may be `src` (the row pass reads all of
// src before the column pass writes). tmp must hold W * H floats and be distinct.
void convolve(const FloatGrid& kernel, const float* src, float* out, float* tmp, std::size_t width,
              std::size_t height) {
    const std::size_t radius = kernel.nx - 1;
    const float* weights = kernel.data;
    // The symmetric window spelled out once, so the row loop needs no |d|.
    constexpr std::size_t kStackTaps = 63;
    float stackTaps[kStackTaps];
    std::vector<float> heapTaps;
    float* taps = stackTaps;
    if (2 * radius + 1 > kStackTaps) {
        heapTaps.resize(2 * radius + 1);
        taps = heapTaps.data();
    }
    convolveTaps(weights, radius, taps);
    const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(height);
    forRows(0, rows, width, [=](std::size_t first, std::size_t last) {
        for (std::size_t y = first; y < last; ++y)
            convolveRow(taps, radius, src + y * width, tmp + y * width, width);
    });
    // The row pass has ended before any output row is cleared.
    forRows(0, rows, width, [=](std::size_t first, std::size_t last) {
        for (std::size_t row = first; row < last; ++row)
            convolveColumnRow(weights, radius, tmp, out, row, width, height);
    });
}

}  // namespace

float min(const FloatGrid& grid) { return foldExtreme<Fold::Min>(grid); }

float max(const FloatGrid& grid) { return foldExtreme<Fold::Max>(grid); }

float absMax(const FloatGrid& grid) {
    requireAligned(grid);
    const std::size_t n = grid.size();
    const float* p = grid.data;
    const std::size_t vectorEnd = n & ~std::size_t(3);

    AbsMaxLanes lanes;
    forEachGroup(
        0, vectorEnd / 4, [&](std::size_t i) { prefetch(p + i); },
        [&](std::size_t i) { lanes.add(_mm_load_ps(p + i)); });
    if (lanes.nan.any()) return quietNaN();

    float result = maxOfLanes(lanes.max);
    for (std::size_t i = vectorEnd; i < n; ++i) {
        if (std::isnan(p[i])) return quietNaN();
        result = std::max(result, std::fabs(p[i]));
    }
    return result;
}

double mean(const FloatGrid& grid) {
    return gridSum<false>(grid) / static_cast<double>(grid.size());
}

double sumSquares(const FloatGrid& grid) { return gridSum<true>(grid); }

void fill(FloatGrid& grid, float value) {
    float* data = grid.data;
    if (!data) return;
    forRows(0, std::ptrdiff_t(grid.size()), 1, [data, value](std::size_t begin, std::size_t end) {
        std::fill(data + begin, data + end, value);
    });
}

void copyFloats(float* dst, const float* src, std::size_t n) {
    constexpr std::size_t kBlock = 4096;
    const std::ptrdiff_t blocks = std::ptrdiff_t((n + kBlock - 1) / kBlock);
    forRows(0, blocks, kBlock / 2, [=](std::size_t first, std::size_t last) {
        const std::size_t begin = first * kBlock;
        const std::size_t end = std::min(n, last * kBlock);
        std::memcpy(dst + begin, src + begin, (end - begin) * sizeof(float));
    });
}

void copy(FloatGrid& dst, const FloatGrid& src) {
    const std::size_t n = std::min(dst.size(), src.size());
    if (n == 0 || dst.data == src.data) return;
    copyFloats(dst.data, src.data, n);
}

void scale(FloatGrid& out, float a, const FloatGrid& x) {
    requireAligned(x);
    requireAligned(out);
    const std::size_t n = x.size();
    if (out.size() != n) throw 0;
    const float* xp = x.data;
    float* op = out.data;
    const std::size_t vectorEnd = n & ~std::size_t(3);
    const __m128 va = _mm_set1_ps(a);
    forEachGroup(
        0, vectorEnd / 4, [&](std::size_t i) { prefetch(xp + i); },
        [&](std::size_t i) { _mm_store_ps(op + i, _mm_mul_ps(va, _mm_load_ps(xp + i))); });
    for (std::size_t i = vectorEnd; i < n; ++i) op[i] = a * xp[i];
}

namespace {

// out[i] = a * x[i] + b * y[i] (a * x[i] + y[i] without ScaleY), plus out[i] with
// AddOut, for i below the shortest of the three counts (a shorter output is never
// overrun): the loop behind axpy, axpby and axpbypz.
template <bool ScaleY, bool AddOut>
void combine(FloatGrid& out, float a, const FloatGrid& x, float b, const FloatGrid& y) {
    requireAligned(x);
    requireAligned(y);
    requireAligned(out);
    const std::size_t n = std::min({out.size(), x.size(), y.size()});
    const float* xp = x.data;
    const float* yp = y.data;
    float* op = out.data;
    const std::size_t groups = n / 4;
    forRows(0, std::ptrdiff_t(groups), 4, [=](std::size_t begin, std::size_t end) {
        const __m128 va = _mm_set1_ps(a);
        [[maybe_unused]] const __m128 vb = _mm_set1_ps(b);
        forEachGroup(
            begin, end,
            [&](std::size_t i) {
                prefetch(xp + i);
                prefetch(yp + i);
                if constexpr (AddOut) prefetch(op + i);
            },
            [&](std::size_t i) {
                __m128 yv = _mm_load_ps(yp + i);
                if constexpr (ScaleY) yv = _mm_mul_ps(vb, yv);
                __m128 v = _mm_add_ps(_mm_mul_ps(va, _mm_load_ps(xp + i)), yv);
                if constexpr (AddOut) v = _mm_add_ps(v, _mm_load_ps(op + i));
                _mm_store_ps(op + i, v);
            });
    });
    for (std::size_t i = 4 * groups; i < n; ++i) {
        const float yv = ScaleY ? b * yp[i] : yp[i];
        if constexpr (AddOut)
            op[i] = a * xp[i] + yv + op[i];
        else
            op[i] = a * xp[i] + yv;
    }
}

}  // namespace

void axpy(FloatGrid& out, float a, const FloatGrid& x, const FloatGrid& y) {
    if (y.size() != x.size() || out.size() != x.size()) throw 0;
    combine<false, false>(out, a, x, 1.0f, y);
}

void axpby(FloatGrid& out, float a, const FloatGrid& x, float b, const FloatGrid& y) {
    combine<true, false>(out, a, x, b, y);
}

void axpbypz(FloatGrid& out, float a, const FloatGrid& x, float b, const FloatGrid& y) {
    combine<true, true>(out, a, x, b, y);
}

void convolveSeparable(const FloatGrid& kernel, const FloatGrid& src, FloatGrid& dst,
                       FloatGrid& tmp) {
    if (kernel.empty()) return;
    const std::size_t width = src.nx;
    const std::size_t height = src.ny;
    if (dst.nx != src.nx || dst.ny != src.ny || dst.size() < width * height) throw 0;
    if (tmp.size() < width * height) throw 0;
    if (&tmp == &src || &tmp == &dst ||
        (width * height != 0 && (tmp.data == src.data || tmp.data == dst.data)))
        throw 0;
    if (width == 0 || height == 0) return;
    convolve(kernel, src.data, dst.data, tmp.data, width, height);
}

void convolveSeparableInPlace(const FloatGrid& kernel, FloatGrid& grid, FloatGrid& tmp) {
    convolveSeparable(kernel, grid, grid, tmp);
}

}  // namespace fmr

// The multigrid residual: the square-cell levels four cells at a time
// (MultigridResidual.h), the levels of a single line of cells cell by cell.

#include "fluid/MultigridResidual.h"

#include <cmath>
#include <cstddef>
#include <mutex>

#include <emmintrin.h>

#include "fluid/Multigrid.h"
#include "runtime/Parallel.h"
#include "runtime/SimdMax.h"

namespace fmr {

namespace multigrid {

namespace {

// The uniform stencil out[x] = down + rhs + up + right + left - 4 centre for
// x = x0, x0 + step, ... < xEnd (step 1 or 2), four cells at a time with SSE, the
// same operations lane by lane as the scalar tail. With step 2 the vector part
// stores the skipped cells back unchanged, so the row must belong to the caller.
void uniformStencilRow(float* out, const float* row, const float* up, const float* down,
                       const float* rhs, std::size_t x0, std::size_t xEnd, std::size_t step) {
    const __m128 four = _mm_set1_ps(4.0f);
    auto value = [&](__m128 d, __m128 b, __m128 u, __m128 right, __m128 left, __m128 centre) {
        return _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(d, b), u), right), left),
                          _mm_mul_ps(four, centre));
    };
    std::size_t x = x0;
    if (step == 1) {
        for (; x + 4 <= xEnd; x += 4) {
            _mm_storeu_ps(out + x, value(_mm_loadu_ps(down + x), _mm_loadu_ps(rhs + x),
                                         _mm_loadu_ps(up + x), _mm_loadu_ps(row + x + 1),
                                         _mm_loadu_ps(row + x - 1), _mm_loadu_ps(row + x)));
        }
    } else {
        auto even = [](const float* p) {
            return _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
        };
        for (; x + 6 < xEnd; x += 8) {
            const __m128 result = value(even(down + x), even(rhs + x), even(up + x),
                                        even(row + x + 1), even(row + x - 1), even(row + x));
            const __m128 kept = _mm_shuffle_ps(_mm_loadu_ps(out + x), _mm_loadu_ps(out + x + 4),
                                               _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(out + x, _mm_unpacklo_ps(result, kept));
            _mm_storeu_ps(out + x + 4, _mm_unpackhi_ps(result, kept));
        }
    }
    for (; x < xEnd; x += step) {
        out[x] = down[x] + rhs[x] + up[x] + row[x + 1] + row[x - 1] - 4.0f * row[x];
    }
}

// Row y of the grids a residual reads and writes: r, x and its rows above and below,
// and b.
struct ResidualRow {
    float* out;
    const float* row;
    const float* up;
    const float* down;
    const float* rhs;
};

FMR_ALWAYS_INLINE ResidualRow residualRow(float* r, const float* s, const float* b, std::size_t W,
                                          std::size_t y) {
    const float* row = s + y * W;
    return ResidualRow{r + y * W, row, row - W, row + W, b + y * W};
}

// The last interior column of a row above the last row: its far neighbour at the
// spacing.
FMR_ALWAYS_INLINE void lastColumnResidual(const Coefficients& c, const ResidualRow& q,
                                          std::size_t i) {
    q.out[i] = ((q.down[i] + q.up[i]) * c.cI - (c.cXfar + c.cXnear + 2.0f * c.cI) * q.row[i] +
                c.cXfar * q.row[i + 1] + c.cXnear * q.row[i - 1]) *
                   c.h2 +
               q.rhs[i];
}

// The last interior row: the row's own weights for cells x0, x0 + step, ... before the
// last column, then the corner, whatever its colour.
FMR_ALWAYS_INLINE void lastRowResidual(const Coefficients& c, const ResidualRow& q, std::size_t x0,
                                       std::size_t xLast, std::size_t step) {
    for (std::size_t xi = x0; xi < xLast; xi += step) {
        q.out[xi] = (c.cYnear * q.up[xi] + c.cYfar * q.down[xi] -
                     (c.cYfar + c.cYnear + 2.0f * c.cI) * q.row[xi] +
                     (q.row[xi + 1] + q.row[xi - 1]) * c.cI) *
                        c.h2 +
                    q.rhs[xi];
    }
    const std::size_t i = xLast;
    q.out[i] = (c.cYnear * q.up[i] + c.cYfar * q.down[i] + c.cXfar * q.row[i + 1] +
                c.cXnear * q.row[i - 1] - (c.cXnear + c.cXfar + c.cYfar + c.cYnear) * q.row[i]) *
                   c.h2 +
               q.rhs[i];
}

// r = b - A x on interior row y (red cells only with redOnly, and always the corner).
FMR_ALWAYS_INLINE void rowResidual(const Coefficients& c, const ResidualRow& q, std::size_t y,
                                   std::size_t xLast, std::size_t yLast, bool redOnly) {
    const std::size_t x0 = redOnly ? 2 - (y & 1u) : 1;
    const std::size_t step = redOnly ? 2 : 1;
    if (y < yLast) {
        uniformStencilRow(q.out, q.row, q.up, q.down, q.rhs, x0, xLast, step);
        if (!redOnly || ((xLast + y) & 1u) == 0) lastColumnResidual(c, q, xLast);
    } else {
        lastRowResidual(c, q, x0, xLast, step);
    }
}

// Folds max |r| and max |x| of a whole row (ring cells included) into localR and
// localX and returns the row's sum of squares of r. The maxima keep a NaN and
// otherwise do not depend on the order: four lanes at a time. The sum keeps its order.
FMR_ALWAYS_INLINE double rowStatistics(const ResidualRow& q, std::size_t W, float& localR,
                                       float& localX) {
    AbsMaxLanes lanesR, lanesX;
    std::size_t xi = 0;
    for (; xi + 4 <= W; xi += 4) {
        lanesR.add(_mm_loadu_ps(q.out + xi));
        lanesX.add(_mm_loadu_ps(q.row + xi));
    }
    for (; xi < W; ++xi) {
        localR = maxKeepNaN(localR, std::fabs(q.out[xi]));
        localX = maxKeepNaN(localX, std::fabs(q.row[xi]));
    }
    localR = lanesR.merge(localR);
    localX = lanesX.merge(localX);
    double sum = 0.0;
    for (std::size_t i = 0; i < W; ++i) sum += double(q.out[i]) * double(q.out[i]);
    return sum;
}

// Adds the ring rows (r 0 there, x the boundary values) to the interior rows' maxima
// and row sums, and the row sums up in row order.
void finishStatistics(const float* r, const float* s, std::size_t W, std::size_t H, float rMax,
                      float xMax, ResidualStats& stats) {
    double* rowSums = stats.rowSums->data();
    for (std::size_t y : {std::size_t(0), H - 1}) {
        const float* row = s + y * W;
        const float* out = r + y * W;
        double sum = 0.0;
        for (std::size_t xi = 0; xi < W; ++xi) {
            rMax = maxKeepNaN(rMax, std::fabs(out[xi]));
            xMax = maxKeepNaN(xMax, std::fabs(row[xi]));
            sum += double(out[xi]) * double(out[xi]);
        }
        rowSums[y] = sum;
    }
    double total = 0.0;
    for (std::size_t y = 0; y < H; ++y) total += rowSums[y];
    stats.rMax = rMax;
    stats.xMax = xMax;
    stats.sumSquares = total;
}

}  // namespace

void isotropicResidual(const Coefficients& c, FloatGrid& rGrid, const FloatGrid& bGrid,
                       const FloatGrid& xGrid, bool redOnly, ResidualStats* stats) {
    const std::size_t W = xGrid.nx;
    const std::size_t H = xGrid.ny;
    const float* s = xGrid.data;
    const float* b = bGrid.data;
    float* r = rGrid.data;
    float rMax = 0.0f, xMax = 0.0f;
    double* rowSums = stats ? stats->rowSums->data() : nullptr;
    std::mutex merge;
    forRows(1, std::ptrdiff_t(H - 2) + 1, W,
            [=, &merge, &rMax, &xMax](std::size_t first, std::size_t last) {
                float localR = 0.0f, localX = 0.0f;
                for (std::size_t y = first; y < last; ++y) {
                    const ResidualRow q = residualRow(r, s, b, W, y);
                    rowResidual(c, q, y, W - 2, H - 2, redOnly);
                    if (stats) rowSums[y] = rowStatistics(q, W, localR, localX);
                }
                if (stats) {
                    std::lock_guard<std::mutex> lock(merge);
                    rMax = maxKeepNaN(rMax, localR);
                    xMax = maxKeepNaN(xMax, localX);
                }
            });
    if (stats) finishStatistics(r, s, W, H, rMax, xMax, *stats);
}

}  // namespace multigrid

using multigrid::Coefficients;
using multigrid::coefficientsFor;

namespace {

// r = b - A x on a level of a single line of cells (hx != hy), cell by cell with
// per-direction weights; the right-hand sides carry the factor scaleF = hx * hy.
void lineResidual(const Coefficients& c, float scaleF, FloatGrid& rGrid, const FloatGrid& bGrid,
                  const FloatGrid& xGrid, bool redOnly) {
    const std::size_t W = xGrid.nx;
    const std::size_t H = xGrid.ny;
    const float* s = xGrid.data;
    const float* b = bGrid.data;
    float* r = rGrid.data;
    for (std::size_t y = 1; y + 1 < H; ++y) {
        const bool lastY = (y == H - 2);
        const float cD = lastY ? c.cYnear : c.cY;
        const float cU = lastY ? c.cYfar : c.cY;
        for (std::size_t xi = 1; xi + 1 < W; ++xi) {
            if (redOnly && ((xi + y) & 1u)) continue;
            const bool lastX = (xi == W - 2);
            const float cL = lastX ? c.cXnear : c.cX;
            const float cR = lastX ? c.cXfar : c.cX;
            const std::size_t i = y * W + xi;
            r[i] = (cL * s[i - 1] + cR * s[i + 1] + cD * s[i - W] + cU * s[i + W] -
                    (cL + cR + cD + cU) * s[i]) *
                       scaleF +
                   b[i];
        }
    }
}

}  // namespace

void Multigrid::residual(std::uint32_t k, FloatGrid& rGrid, const FloatGrid& bGrid,
                         const FloatGrid& xGrid, bool redOnly) {
    const Level& lv = levels_[k];
    const Spacing sp = spacing_[k];
    const Coefficients c = coefficientsFor(lv.hx, lv.hy, sp.sx, sp.sy);
    if (lv.hx != lv.hy) {
        lineResidual(c, lv.hx * lv.hy, rGrid, bGrid, xGrid, redOnly);
    } else {
        isotropicResidual(c, rGrid, bGrid, xGrid, redOnly, nullptr);
    }
}

}  // namespace fmr

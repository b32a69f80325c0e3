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

}  // namespace

void isotropicResidual(const Coefficients& c, FloatGrid& rGrid, const FloatGrid& bGrid,
                       const FloatGrid& xGrid, bool redOnly, ResidualStats* stats) {
    const std::size_t W = xGrid.nx;
    const std::size_t H = xGrid.ny;
    const float* s = xGrid.data;
    const float* b = bGrid.data;
    float* r = rGrid.data;
    const std::size_t xLast = W - 2;
    const std::size_t yLast = H - 2;
    const std::size_t step = redOnly ? 2 : 1;
    float rMax = 0.0f, xMax = 0.0f;
    double* rowSums = stats ? stats->rowSums->data() : nullptr;
    std::mutex merge;
    forRows(1, std::ptrdiff_t(yLast) + 1, W,
            [=, &merge, &rMax, &xMax](std::size_t first, std::size_t last) {
                float localR = 0.0f, localX = 0.0f;
                for (std::size_t y = first; y < last; ++y) {
                    const float* row = s + y * W;
                    const float* up = row - W;
                    const float* down = row + W;
                    const float* rhs = b + y * W;
                    float* out = r + y * W;
                    const std::size_t x0 = redOnly ? 2 - (y & 1u) : 1;
                    if (y < yLast) {
                        uniformStencilRow(out, row, up, down, rhs, x0, xLast, step);
                        if (!redOnly || ((xLast + y) & 1u) == 0) {
                            const std::size_t i = xLast;
                            out[i] = ((down[i] + up[i]) * c.cI -
                                      (c.cXfar + c.cXnear + 2.0f * c.cI) * row[i] +
                                      c.cXfar * row[i + 1] + c.cXnear * row[i - 1]) *
                                         c.h2 +
                                     rhs[i];
                        }
                    } else {
                        for (std::size_t xi = x0; xi < xLast; xi += step) {
                            out[xi] = (c.cYnear * up[xi] + c.cYfar * down[xi] -
                                       (c.cYfar + c.cYnear + 2.0f * c.cI) * row[xi] +
                                       (row[xi + 1] + row[xi - 1]) * c.cI) *
                                          c.h2 +
                                      rhs[xi];
                        }
                        const std::size_t i = xLast;
                        out[i] = (c.cYnear * up[i] + c.cYfar * down[i] + c.cXfar * row[i + 1] +
                                  c.cXnear * row[i - 1] -
                                  (c.cXnear + c.cXfar + c.cYfar + c.cYnear) * row[i]) *
                                     c.h2 +
                                 rhs[i];
                    }
                    if (stats) {
                        // The maxima keep a NaN and otherwise do not depend on the order:
                        // four lanes at a time. The sum keeps its order.
                        AbsMaxLanes lanesR, lanesX;
                        std::size_t xi = 0;
                        for (; xi + 4 <= W; xi += 4) {
                            lanesR.add(_mm_loadu_ps(out + xi));
                            lanesX.add(_mm_loadu_ps(row + xi));
                        }
                        for (; xi < W; ++xi) {
                            localR = maxKeepNaN(localR, std::fabs(out[xi]));
                            localX = maxKeepNaN(localX, std::fabs(row[xi]));
                        }
                        localR = lanesR.merge(localR);
                        localX = lanesX.merge(localX);
                        double sum = 0.0;
                        for (std::size_t i = 0; i < W; ++i) sum += double(out[i]) * double(out[i]);
                        rowSums[y] = sum;
                    }
                }
                if (stats) {
                    std::lock_guard<std::mutex> lock(merge);
                    rMax = maxKeepNaN(rMax, localR);
                    xMax = maxKeepNaN(xMax, localX);
                }
            });
    if (stats) {
        // The ring rows of r are 0; those of x are boundary values.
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
        stats->rMax = rMax;
        stats->xMax = xMax;
        stats->sumSquares = total;
    }
}

}  // namespace multigrid

using multigrid::Coefficients;
using multigrid::coefficientsFor;

void Multigrid::residual(std::uint32_t k, FloatGrid& rGrid, const FloatGrid& bGrid,
                         const FloatGrid& xGrid, bool redOnly) {
    const Level& lv = levels_[k];
    const Spacing sp = spacing_[k];
    const Coefficients c = coefficientsFor(lv.hx, lv.hy, sp.sx, sp.sy);
    const std::size_t W = xGrid.nx;
    const std::size_t H = xGrid.ny;
    const float* s = xGrid.data;
    const float* b = bGrid.data;
    float* r = rGrid.data;

    if (lv.hx != lv.hy) {
        // Right-hand sides of a level carry the factor hx * hy.
        const float scaleF = lv.hx * lv.hy;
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
        return;
    }

    isotropicResidual(c, rGrid, bGrid, xGrid, redOnly, nullptr);
}

}  // namespace fmr

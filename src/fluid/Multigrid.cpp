#include "fluid/Multigrid.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <emmintrin.h>

#include "fluid/RedBlackRows.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/ProgressReceiver.h"
#include "runtime/SimdMax.h"

namespace fmr {

namespace {

// In float the residual stalls at a few ulps of the solution (4 to 8 times
// FLT_EPSILON * max|x| in practice, whatever the tolerance). A residual at this floor
// is as converged as the arithmetic allows; growth is counted as divergence only well
// above it, where it cannot be rounding noise.
constexpr float kRoundoffFactor = 8.0f * FLT_EPSILON;
constexpr float kGrowthMargin = 4.0f;

// Sum of squares in double, in fixed row blocks added in order, so the result does
// not depend on the thread count.
double sumSquaresOrdered(const FloatGrid& g) {
    constexpr int kBlocks = 64;
    std::array<double, kBlocks> partial{};
    const std::size_t H = g.ny;
    const std::size_t W = g.nx;
    forRows(0, kBlocks, W * H / kBlocks + 1,
            [=, &g, &partial](std::size_t first, std::size_t last) {
                for (int blk = int(first); blk < int(last); ++blk) {
                    const std::size_t y0 = H * blk / kBlocks;
                    const std::size_t y1 = H * (blk + 1) / kBlocks;
                    double s = 0.0;
                    for (std::size_t i = y0 * W; i < y1 * W; ++i) {
                        const double v = g.data[i];
                        s += v * v;
                    }
                    partial[blk] = s;
                }
            });
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

// Largest |a| and |b| over two grids of one size, NaN kept visible.
void absMaxPair(const FloatGrid& a, const FloatGrid& b, float* aMax, float* bMax) {
    float ma = 0.0f, mb = 0.0f;
    std::mutex merge;
    forRows(0, std::ptrdiff_t(a.size()), 1,
            [=, &a, &b, &ma, &mb, &merge](std::size_t first, std::size_t last) {
                float la = 0.0f, lb = 0.0f;
                for (std::size_t i = first; i < last; ++i) {
                    la = maxKeepNaN(la, std::fabs(a.data[i]));
                    lb = maxKeepNaN(lb, std::fabs(b.data[i]));
                }
                std::lock_guard<std::mutex> lock(merge);
                ma = maxKeepNaN(ma, la);
                mb = maxKeepNaN(mb, lb);
            });
    *aMax = ma;
    *bMax = mb;
}

void zeroRing(FloatGrid& g) {
    const std::size_t W = g.nx;
    const std::size_t H = g.ny;
    if (W == 0 || H == 0) return;
    std::fill(g.data, g.data + W, 0.0f);
    std::fill(g.data + (H - 1) * W, g.data + H * W, 0.0f);
    for (std::size_t y = 1; y + 1 < H; ++y) {
        g.data[y * W] = 0.0f;
        g.data[y * W + W - 1] = 0.0f;
    }
}

// Five-point coefficients of a level; the last interior column and row see their far
// neighbour at the spacing (sx, sy) instead of the cell size.
struct Coefficients {
    float cI;  // 1 / h^2 (isotropic levels)
    float cXfar, cXnear, cYfar, cYnear;
    float dRow, dCol, dCorner;
    float h2;
    // Anisotropic levels (hx != hy): uniform weights per direction.
    float cX, cY;
};

Coefficients coefficientsFor(float hx, float hy, float sx, float sy) {
    Coefficients c{};
    const float h = hx;
    c.cI = 1.0f / (h * h);
    c.cX = 1.0f / (hx * hx);
    c.cY = 1.0f / (hy * hy);
    c.cXfar = 2.0f / (sx * (hx + sx));
    c.cXnear = 2.0f / ((hx + sx) * hx);
    c.cYfar = 2.0f / (sy * (hy + sy));
    c.cYnear = 2.0f / ((hy + sy) * hy);
    c.dRow = 1.0f / (2.0f * c.cI + c.cYfar + c.cYnear);
    c.dCol = 1.0f / (c.cXnear + c.cXfar + 2.0f * c.cI);
    c.dCorner = 1.0f / (c.cXnear + c.cXfar + c.cYfar + c.cYnear);
    c.h2 = h * h;
    return c;
}

// Maxima and sum of squares gathered while the level-0 residual is formed, so a
// cycle reads the grids once instead of three times.
struct ResidualStats {
    float rMax = 0.0f;                       // max |r|
    float xMax = 0.0f;                       // max |x|, ring included
    double sumSquares = 0.0;                 // of r, rows added in order
    std::vector<double>* rowSums = nullptr;  // scratch, one entry per row
};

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

// r = b - A x on a level whose cells are square (cell size h, far spacings in c),
// row by row: the uniform stencil, the last column's and the last row's own weights
// and the corner. With redOnly only red cells (and always the corner). Cells not
// computed keep their values.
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

}  // namespace

Multigrid::~Multigrid() { clear(); }

void Multigrid::clear() noexcept {
    detach();
    // Level 0 of solutions and rightHandSides belongs to the caller; everything
    // else was allocated here.
    for (std::size_t k = 1; k < solutions_.size(); ++k) delete solutions_[k];
    for (std::size_t k = 1; k < rightHandSides_.size(); ++k) delete rightHandSides_[k];
    for (FloatGrid* g : residuals_) delete g;
    solutions_.clear();
    rightHandSides_.clear();
    residuals_.clear();
    spacing_.clear();
    levels_.clear();
    rowSums_.clear();
}

void Multigrid::resize(std::uint32_t nx, std::uint32_t ny) {
    clear();
    if (nx == 0 || ny == 0) return;

    std::uint32_t a = nx;
    std::uint32_t b = ny;
    Level level;
    Spacing s;
    for (;;) {
        level.ax = a;
        level.ay = b;
        level.halveX = a > 1;
        level.halveY = b > 1;
        levels_.push_back(level);
        spacing_.push_back(s);
        if (a == 1 && b == 1) break;
        // The coarse last cell sits one fine cell further from the far ghost when
        // the fine count is odd.
        if (a > 1 && (a & 1u)) s.sx += level.hx;
        if (b > 1 && (b & 1u)) s.sy += level.hy;
        if (level.halveX) level.hx *= 2.0f;
        if (level.halveY) level.hy *= 2.0f;
        a = std::max(a / 2, 1u);
        b = std::max(b / 2, 1u);
    }

    const std::size_t L = levels_.size();
    rowSums_.assign(std::size_t(ny) + 2, 0.0);
    solutions_.assign(L, nullptr);
    rightHandSides_.assign(L, nullptr);
    residuals_.assign(L, nullptr);
    try {
        for (std::size_t k = 0; k < L; ++k) {
            const std::uint32_t W = levels_[k].ax + 2;
            const std::uint32_t H = levels_[k].ay + 2;
            if (k > 0) {
                solutions_[k] = new FloatGrid(W, H, 1);
                rightHandSides_[k] = new FloatGrid(W, H, 1);
            }
            residuals_[k] = new FloatGrid(W, H, 1);
        }
    } catch (...) {
        clear();
        throw;
    }
}

void Multigrid::detach() noexcept {
    if (!solutions_.empty()) solutions_[0] = nullptr;
    if (!rightHandSides_.empty()) rightHandSides_[0] = nullptr;
    receiver = nullptr;
}

bool Multigrid::keepGoing(int done, int total) {
    // true means go on, as everywhere else in the system.
    return receiver == nullptr || receiver->progress(done, total);
}

void Multigrid::smooth(std::uint32_t k, int iterations, FloatGrid& x, const FloatGrid& bGrid) {
    const Level& lv = levels_[k];
    const Spacing sp = spacing_[k];
    const Coefficients c = coefficientsFor(lv.hx, lv.hy, sp.sx, sp.sy);
    const std::size_t W = x.nx;
    const std::size_t H = x.ny;
    float* s = x.data;
    const float* b = bGrid.data;

    if (lv.hx != lv.hy) {
        // A line of cells (one direction is down to a single cell): plain red-black
        // Gauss-Seidel with per-direction weights, serially.
        const float f = 1.0f / (lv.hx * lv.hy);
        for (int it = 0; it < iterations; ++it) {
            for (unsigned parity = 0; parity < 2; ++parity) {
                for (std::size_t y = 1; y + 1 < H; ++y) {
                    const bool lastY = (y == H - 2);
                    const float cD = lastY ? c.cYnear : c.cY;
                    const float cU = lastY ? c.cYfar : c.cY;
                    for (std::size_t x0 = 1; x0 + 1 < W; ++x0) {
                        if (((x0 + y) & 1u) != parity) continue;
                        const bool lastX = (x0 == W - 2);
                        const float cL = lastX ? c.cXnear : c.cX;
                        const float cR = lastX ? c.cXfar : c.cX;
                        const std::size_t i = y * W + x0;
                        s[i] = (cL * s[i - 1] + cR * s[i + 1] + cD * s[i - W] + cU * s[i + W] +
                                b[i] * f) /
                               (cL + cR + cD + cU);
                    }
                }
            }
        }
        return;
    }

    const std::size_t xLast = W - 2;
    const std::size_t yLast = H - 2;

    const __m128 quarter = _mm_set1_ps(0.25f);
    auto f = [](float sum, float) { return sum * 0.25f; };
    auto fv = [quarter](__m128 sum, __m128) { return _mm_mul_ps(sum, quarter); };
    // Each colour of a row: the uniform stencil up to the last column, the last
    // column's own weights, and in the last row the row weights and the corner. The
    // corner is relaxed with its own colour: its neighbours are all of the other one.
    auto relax = [&](std::size_t y, unsigned colour) {
        float* row = s + y * W;
        const float* up = row - W;
        const float* down = row + W;
        const float* rhs = b + y * W;
        const std::size_t x0 = ((y + colour) & 1u) ? 1 : 2;
        const bool lastColumnHasColour = ((xLast + y) & 1u) == colour;
        if (y < yLast) {
            redblack::relaxColour(row, up, down, rhs, x0, xLast, f, fv);
            if (lastColumnHasColour) {
                const std::size_t i = xLast;
                row[i] = (c.cXfar * row[i + 1] + c.cXnear * row[i - 1] +
                          (up[i] + rhs[i] + down[i]) * c.cI) *
                         c.dCol;
            }
        } else {
            for (std::size_t xi = x0; xi < xLast; xi += 2) {
                row[xi] = (c.cYfar * down[xi] + c.cYnear * up[xi] +
                           (rhs[xi] + row[xi - 1] + row[xi + 1]) * c.cI) *
                          c.dRow;
            }
            if (lastColumnHasColour) {
                const std::size_t i = xLast;
                row[i] = (c.cXnear * row[i - 1] + c.cI * rhs[i] + c.cXfar * row[i + 1] +
                          c.cYnear * up[i] + c.cYfar * down[i]) *
                         c.dCorner;
            }
        }
    };
    redblack::sweeps(H, iterations, worthThreads(x), relax);
}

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

void Multigrid::restrictResidual(std::uint32_t k) {
    const Level& fine = levels_[k];
    const FloatGrid& r = *residuals_[k];
    FloatGrid& coarse = *rightHandSides_[k + 1];
    const std::size_t Wf = r.nx;
    const std::size_t Wc = coarse.nx;
    const std::size_t Hc = coarse.ny;

    if (fine.halveX && fine.halveY) {
        // Half weighting of a residual that vanishes on the black cells: 0.5 times the
        // red value at (2x, 2y), times 4 for the coarse h^2 (exactly 2 r).
        const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(Hc) - 2;
        forRows(1, rows + 1, 2 * Wf, [=, &r, &coarse](std::size_t first, std::size_t last) {
            for (std::ptrdiff_t yy = std::ptrdiff_t(first); yy < std::ptrdiff_t(last); ++yy) {
                const std::size_t y = static_cast<std::size_t>(yy);
                const float* src = r.data + 2 * y * Wf;
                float* dst = coarse.data + y * Wc;
                for (std::size_t x = 1; x + 1 < Wc; ++x) dst[x] = 0.5f * src[2 * x] * 4.0f;
            }
        });
        return;
    }

    // One direction is a single cell and kept one-to-one: full weighting
    // [1/4, 1/2, 1/4] of the complete residual along the other, times 2 for the
    // coarse hx * hy.
    if (fine.halveX) {
        for (std::size_t y = 1; y + 1 < Hc; ++y) {
            const float* src = r.data + y * Wf;
            float* dst = coarse.data + y * Wc;
            for (std::size_t x = 1; x + 1 < Wc; ++x) {
                dst[x] =
                    (0.25f * src[2 * x - 1] + 0.5f * src[2 * x] + 0.25f * src[2 * x + 1]) * 2.0f;
            }
        }
    } else {
        for (std::size_t y = 1; y + 1 < Hc; ++y) {
            const float* s0 = r.data + (2 * y - 1) * Wf;
            const float* s1 = s0 + Wf;
            const float* s2 = s1 + Wf;
            float* dst = coarse.data + y * Wc;
            for (std::size_t x = 1; x + 1 < Wc; ++x) {
                dst[x] = (0.25f * s0[x] + 0.5f * s1[x] + 0.25f * s2[x]) * 2.0f;
            }
        }
    }
}

void Multigrid::prolongate(std::uint32_t k, const FloatGrid& coarse, FloatGrid& fineGrid) {
    const Level& lv = levels_[k];
    const Spacing sf = spacing_[k];
    const Spacing sc = spacing_[k + 1];
    const float rx = sf.sx / sc.sx;
    const float ry = sf.sy / sc.sy;
    const bool xDiff = sf.sx != sc.sx;
    const bool yDiff = sf.sy != sc.sy;
    const std::size_t W = fineGrid.nx;
    const std::size_t H = fineGrid.ny;
    const std::size_t Wc = coarse.nx;
    const std::size_t Hc = coarse.ny;
    const std::size_t X = xDiff ? W - 2 : W - 1;
    const std::size_t Y = yDiff ? H - 2 : H - 1;
    float* f = fineGrid.data;
    const float* c = coarse.data;

    if (!(lv.halveX && lv.halveY)) {
        // A single row (or column) kept one-to-one: linear interpolation along the
        // line, the far cell between the last injected value and the ghost.
        if (lv.halveX) {
            for (std::size_t y = 1; y + 1 < H; ++y) {
                float* row = f + y * W;
                const float* crow = c + y * Wc;
                for (std::size_t x = 1; x + 1 < Wc; ++x) row[2 * x] = crow[x];
                for (std::size_t x = 1; x < X; x += 2) row[x] = 0.5f * (row[x - 1] + row[x + 1]);
                if (xDiff && W >= 4) row[W - 2] = row[W - 3] + (row[W - 1] - row[W - 3]) * rx;
            }
        } else {
            for (std::size_t x = 1; x + 1 < W; ++x) {
                for (std::size_t y = 1; y + 1 < Hc; ++y) f[2 * y * W + x] = c[y * Wc + x];
                for (std::size_t y = 1; y < Y; y += 2) {
                    f[y * W + x] = 0.5f * (f[(y - 1) * W + x] + f[(y + 1) * W + x]);
                }
                if (yDiff && H >= 4) {
                    float& t = f[(H - 2) * W + x];
                    const float a = f[(H - 3) * W + x];
                    t = a + (f[(H - 1) * W + x] - a) * ry;
                }
            }
        }
        return;
    }

    const std::ptrdiff_t coarseRows = static_cast<std::ptrdiff_t>(Hc) - 2;
    const std::ptrdiff_t oddRows = static_cast<std::ptrdiff_t>(Y / 2);
    // Injection and the even rows (two fine rows' worth of cells per coarse row).
    forRows(1, coarseRows + 1, 2 * W, [=](std::size_t first, std::size_t last) {
        for (std::size_t cy = first; cy < last; ++cy) {
            const std::size_t y = 2 * cy;
            float* row = f + y * W;
            const float* crow = c + cy * Wc;
            for (std::size_t x = 1; x + 1 < Wc; ++x) row[2 * x] = crow[x];
            for (std::size_t x = 1; x < X; x += 2) row[x] = 0.5f * (row[x - 1] + row[x + 1]);
        }
    });
    // Odd rows 2k + 1 from the even rows around them.
    forRows(0, oddRows, 2 * W, [=](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const std::size_t y = 2 * k + 1;
            float* row = f + y * W;
            const float* up = row - W;
            const float* down = row + W;
            for (std::size_t x = 1; x < X; ++x) row[x] = 0.5f * (up[x] + down[x]);
        }
    });
    if (W >= 4 && xDiff) {
        for (std::size_t y = 1; y < Y; ++y) {
            float* row = f + y * W;
            row[W - 2] = row[W - 3] + (row[W - 1] - row[W - 3]) * rx;
        }
    }
    if (H >= 4) {
        if (yDiff) {
            float* row = f + (H - 2) * W;
            const float* up = row - W;
            const float* down = row + W;
            for (std::size_t x = 1; x < X; ++x) row[x] = up[x] + (down[x] - up[x]) * ry;
        }
        if (W >= 4 && xDiff && yDiff) {
            const std::size_t xi = W - 2;
            const std::size_t yi = H - 2;
            const float alongX =
                f[yi * W + xi - 1] + (f[yi * W + xi + 1] - f[yi * W + xi - 1]) * rx;
            const float alongY =
                f[(yi - 1) * W + xi] + (f[(yi + 1) * W + xi] - f[(yi - 1) * W + xi]) * ry;
            f[yi * W + xi] = 0.5f * (alongX + alongY);
        }
    }
}

void Multigrid::vcycle(bool first, std::uint32_t k, int gamma, int preSmooth, int postSmooth) {
    if (!keepGoing(cycle, std::max(cycle + 1, progressTotal))) return;

    FloatGrid& x = *solutions_[k];
    FloatGrid& b = *rightHandSides_[k];
    if (k + 1 >= levels_.size()) {
        smooth(k, 1, x, b);
        return;
    }

    if (first) {
        const std::size_t W = x.nx;
        const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(x.ny) - 2;
        forRows(1, rows + 1, W, [=, &x, &b](std::size_t first, std::size_t last) {
            for (std::ptrdiff_t yy = std::ptrdiff_t(first); yy < std::ptrdiff_t(last); ++yy) {
                const std::size_t y = static_cast<std::size_t>(yy);
                for (std::size_t xi = 1; xi + 1 < W; ++xi)
                    x.data[y * W + xi] = 0.25f * b.data[y * W + xi];
            }
        });
        smooth(k, preSmooth - 1, x, b);
    } else {
        smooth(k, preSmooth, x, b);
    }

    const Level& lv = levels_[k];
    FloatGrid& r = *residuals_[k];
    // Full coarsening needs only the red residuals; a line kept one-to-one needs all.
    residual(k, r, b, x, lv.halveX && lv.halveY);
    restrictResidual(k);

    FloatGrid& xc = *solutions_[k + 1];
    for (int g = 0; g < gamma; ++g) {
        xc.fill(0.0f);
        vcycle(false, k + 1, gamma, preSmooth, postSmooth);
    }

    prolongate(k, xc, r);
    {
        float* xd = x.data;
        const float* rd = r.data;
        const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(x.size());
        forRows(0, n, 1, [=](std::size_t first, std::size_t last) {
            for (std::ptrdiff_t i = std::ptrdiff_t(first); i < std::ptrdiff_t(last); ++i)
                xd[i] = 1.0f * rd[i] + xd[i];
        });
    }
    smooth(k, postSmooth, x, b);
}

float Multigrid::solve(FloatGrid& x, FloatGrid& b, std::int32_t* iterations, std::int32_t maxCycles,
                       float tolerance, ProgressReceiver* progressReceiver) {
    if (levels_.empty()) throw 0;
    const FloatGrid& r0 = *residuals_[0];
    if (r0.nx != x.nx || r0.ny != x.ny || r0.nx != b.nx || r0.ny != b.ny) throw 0;

    // The caller's grids are attached for this solve only; whatever way the solve
    // ends, level 0 points at nothing of the caller's afterwards.
    struct Detach {
        Multigrid* mg;
        ~Detach() { mg->detach(); }
    } detachOnExit{this};

    receiver = progressReceiver;
    solutions_[0] = &x;
    rightHandSides_[0] = &b;

    for (FloatGrid* g : residuals_) zeroRing(*g);

    std::int32_t dummy = 0;
    std::int32_t& count = iterations ? *iterations : dummy;

    float ePrev = static_cast<std::uint32_t>(maxCycles) > 1u
                      ? static_cast<float>(std::sqrt(sumSquaresOrdered(b)))
                      : 0.0f;
    float res = 0.0f;
    float bMax = 0.0f;
    absMaxPair(b, b, &bMax, &res);
    cycle = 0;
    progressTotal = count;

    if (!(res > tolerance) || maxCycles <= 0) {
        x.fill(0.0f);
        count = 0;
        return res;
    }

    FloatGrid& r = *residuals_[0];
    const Coefficients levelZero =
        coefficientsFor(levels_[0].hx, levels_[0].hy, spacing_[0].sx, spacing_[0].sy);
    float lastNorm = 0.0f;  // 2-norm of the latest level-0 residual
    int growth = 0;
    float roundoffFloor = 0.0f;
    for (;;) {
        if (cycle > 0) {
            const float e = lastNorm;
            // Growth at the round-off floor is float noise, not divergence.
            if (e > ePrev && res > kGrowthMargin * roundoffFloor) {
                logLine(logError, "MG #", cycle, " err = ", double(res),
                        " rho = ", double(e / ePrev));
                ++growth;
                if (growth > 2) {
                    logLine(logDebug, "MG: bad convergence, aborting");
                    count = cycle;
                    throw SolverDivergenceException("Solver aborted: divergent solution", "");
                }
            }
            ePrev = e;
        }

        vcycle(cycle == 0, 0, 1, 2, 2);

        ResidualStats stats;
        stats.rowSums = &rowSums_;
        isotropicResidual(levelZero, r, b, x, false, &stats);
        res = stats.rMax;
        const float xMax = stats.xMax;
        lastNorm = static_cast<float>(std::sqrt(stats.sumSquares));
        roundoffFloor = kRoundoffFactor * std::max(xMax, bMax);

        if (!keepGoing(cycle, std::max(cycle + 1, progressTotal))) {
            logLine(logDebug, "Solver aborted!");
            break;
        }
        ++cycle;
        if (res <= tolerance || res <= roundoffFloor || std::isnan(res) || cycle >= maxCycles)
            break;
    }

    if (cycle > 0) {
        count = cycle;
        return res;
    }
    // Stopped during the first cycle: no usable iterate.
    x.fill(0.0f);
    count = 0;
    return res;
}

}  // namespace fmr

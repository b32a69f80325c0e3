// The multigrid smoother: red-black Gauss-Seidel on one level, the square-cell levels
// on the row team with the shared red-black row kernels, a line of cells serially.

#include <cstddef>

#include <emmintrin.h>

#include "fluid/Multigrid.h"
#include "fluid/MultigridCoefficients.h"
#include "fluid/RedBlackRows.h"
#include "runtime/Parallel.h"

namespace fmr {

using multigrid::Coefficients;
using multigrid::coefficientsFor;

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
    auto relax = [&](std::size_t y, unsigned colour, redblack::Reach reach) {
        float* row = s + y * W;
        const float* up = row - W;
        const float* down = row + W;
        const float* rhs = b + y * W;
        const std::size_t x0 = ((y + colour) & 1u) ? 1 : 2;
        const bool lastColumnHasColour = ((xLast + y) & 1u) == colour;
        if (y < yLast) {
            redblack::relaxColour(row, up, down, rhs, x0, xLast, f, fv, reach);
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

}  // namespace fmr

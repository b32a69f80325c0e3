// The multigrid transfers between a level and the next coarser one: the residual
// restricted down, the coarse correction prolongated (interpolated) up. Levels that
// keep one direction one-to-one transfer along the other only.

#include <cstddef>

#include "fluid/Multigrid.h"
#include "runtime/Parallel.h"

namespace fmr {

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

}  // namespace fmr

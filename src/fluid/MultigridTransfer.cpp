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

namespace {

// A prolongation's fine and coarse grids. Fine columns 1 .. X-1 and rows 1 .. Y-1 are
// interpolated midway; where the two levels' far spacings differ (xDiff, yDiff) the
// last interior column or row is placed between its near neighbour and the far ghost
// at the ratio rx or ry instead. The steps take it by value: stores into the grids
// cannot alias their copy.
struct Prolongation {
    float* f;
    const float* c;
    std::size_t W, H;    // fine grid
    std::size_t Wc, Hc;  // coarse grid
    std::size_t X, Y;
    float rx, ry;
    bool xDiff, yDiff;
};

Prolongation prolongationOf(Multigrid::Spacing sf, Multigrid::Spacing sc, const FloatGrid& coarse,
                            FloatGrid& fineGrid) {
    Prolongation p;
    p.rx = sf.sx / sc.sx;
    p.ry = sf.sy / sc.sy;
    p.xDiff = sf.sx != sc.sx;
    p.yDiff = sf.sy != sc.sy;
    p.W = fineGrid.nx;
    p.H = fineGrid.ny;
    p.Wc = coarse.nx;
    p.Hc = coarse.ny;
    p.X = p.xDiff ? p.W - 2 : p.W - 1;
    p.Y = p.yDiff ? p.H - 2 : p.H - 1;
    p.f = fineGrid.data;
    p.c = coarse.data;
    return p;
}

// A single row of cells kept one-to-one in y: linear interpolation along each row,
// the far cell between the last injected value and the ghost.
void prolongateAlongRows(Prolongation p) {
    const std::size_t W = p.W, H = p.H, Wc = p.Wc, X = p.X;
    for (std::size_t y = 1; y + 1 < H; ++y) {
        float* row = p.f + y * W;
        const float* crow = p.c + y * Wc;
        for (std::size_t x = 1; x + 1 < Wc; ++x) row[2 * x] = crow[x];
        for (std::size_t x = 1; x < X; x += 2) row[x] = 0.5f * (row[x - 1] + row[x + 1]);
        if (p.xDiff && W >= 4) row[W - 2] = row[W - 3] + (row[W - 1] - row[W - 3]) * p.rx;
    }
}

// A single column of cells kept one-to-one in x: the same along each column.
void prolongateAlongColumns(Prolongation p) {
    const std::size_t W = p.W, H = p.H, Wc = p.Wc, Hc = p.Hc, Y = p.Y;
    float* f = p.f;
    const float* c = p.c;
    for (std::size_t x = 1; x + 1 < W; ++x) {
        for (std::size_t y = 1; y + 1 < Hc; ++y) f[2 * y * W + x] = c[y * Wc + x];
        for (std::size_t y = 1; y < Y; y += 2) {
            f[y * W + x] = 0.5f * (f[(y - 1) * W + x] + f[(y + 1) * W + x]);
        }
        if (p.yDiff && H >= 4) {
            float& t = f[(H - 2) * W + x];
            const float a = f[(H - 3) * W + x];
            t = a + (f[(H - 1) * W + x] - a) * p.ry;
        }
    }
}

// Injection and the even rows (two fine rows' worth of cells per coarse row).
void injectIntoEvenRows(Prolongation p) {
    const std::size_t W = p.W, Wc = p.Wc, X = p.X;
    float* f = p.f;
    const float* c = p.c;
    const std::ptrdiff_t coarseRows = static_cast<std::ptrdiff_t>(p.Hc) - 2;
    forRows(1, coarseRows + 1, 2 * W, [=](std::size_t first, std::size_t last) {
        for (std::size_t cy = first; cy < last; ++cy) {
            const std::size_t y = 2 * cy;
            float* row = f + y * W;
            const float* crow = c + cy * Wc;
            for (std::size_t x = 1; x + 1 < Wc; ++x) row[2 * x] = crow[x];
            for (std::size_t x = 1; x < X; x += 2) row[x] = 0.5f * (row[x - 1] + row[x + 1]);
        }
    });
}

// Odd rows 2k + 1 from the even rows around them.
void averageOddRows(Prolongation p) {
    const std::size_t W = p.W, X = p.X;
    float* f = p.f;
    const std::ptrdiff_t oddRows = static_cast<std::ptrdiff_t>(p.Y / 2);
    forRows(0, oddRows, 2 * W, [=](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            const std::size_t y = 2 * k + 1;
            float* row = f + y * W;
            const float* up = row - W;
            const float* down = row + W;
            for (std::size_t x = 1; x < X; ++x) row[x] = 0.5f * (up[x] + down[x]);
        }
    });
}

// The last interior column between its near neighbour and the far ghost.
void placeFarColumn(Prolongation p) {
    const std::size_t W = p.W;
    if (!(W >= 4 && p.xDiff)) return;
    for (std::size_t y = 1; y < p.Y; ++y) {
        float* row = p.f + y * W;
        row[W - 2] = row[W - 3] + (row[W - 1] - row[W - 3]) * p.rx;
    }
}

// The last interior row between the row above and the far ghost row.
void placeFarRow(Prolongation p) {
    if (!(p.H >= 4 && p.yDiff)) return;
    float* row = p.f + (p.H - 2) * p.W;
    const float* up = row - p.W;
    const float* down = row + p.W;
    for (std::size_t x = 1; x < p.X; ++x) row[x] = up[x] + (down[x] - up[x]) * p.ry;
}

// The far corner: the mean of its placements along x and along y.
void placeFarCorner(Prolongation p) {
    const std::size_t W = p.W;
    if (!(p.H >= 4 && W >= 4 && p.xDiff && p.yDiff)) return;
    float* f = p.f;
    const std::size_t xi = W - 2;
    const std::size_t yi = p.H - 2;
    const float alongX = f[yi * W + xi - 1] + (f[yi * W + xi + 1] - f[yi * W + xi - 1]) * p.rx;
    const float alongY =
        f[(yi - 1) * W + xi] + (f[(yi + 1) * W + xi] - f[(yi - 1) * W + xi]) * p.ry;
    f[yi * W + xi] = 0.5f * (alongX + alongY);
}

}  // namespace

void Multigrid::prolongate(std::uint32_t k, const FloatGrid& coarse, FloatGrid& fineGrid) {
    const Level& lv = levels_[k];
    const Prolongation p = prolongationOf(spacing_[k], spacing_[k + 1], coarse, fineGrid);
    if (lv.halveX && lv.halveY) {
        injectIntoEvenRows(p);
        averageOddRows(p);
        placeFarColumn(p);
        placeFarRow(p);
        placeFarCorner(p);
    } else if (lv.halveX) {
        prolongateAlongRows(p);
    } else {
        prolongateAlongColumns(p);
    }
}

}  // namespace fmr

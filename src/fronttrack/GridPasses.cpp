/*
 * Implements the element-wise and border passes of the header. Each element pass hands one element
 * to each index of forEachRow, so an element's result does not depend on the thread count. The
 * two-grid passes stop at the smaller of the two sizes.
 */
#include "fronttrack/GridPasses.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fluid/FieldOperations.h"
#include "runtime/Parallel.h"

namespace fmr::gridpass {

namespace {

// Treats the grid as rows of width 1 and copies op into the parallel body.
template <class Op>
void forEachElement(std::size_t n, Op op) {
    const std::ptrdiff_t count = std::ptrdiff_t(n);
    fmr::forEachRow(0, count, 1, [=](std::int64_t i) { op(std::size_t(i)); });
}

}  // namespace

void borderCopy(FloatGrid& grid) {
    // Grids below 2 x 2 have no inner neighbour to copy from and are left unchanged.
    if (grid.nx < 2 || grid.ny < 2) return;
    extendIntoGhostRing(grid);
    const std::uint32_t W = grid.nx, H = grid.ny;
    // The corners are zeroed after the ring copy and replace the copied values.
    grid(0, 0) = grid(W - 1, 0) = grid(0, H - 1) = grid(W - 1, H - 1) = 0.0f;
}

void clampUnit(FloatGrid& grid) {
    float* d = grid.data;
    forEachElement(grid.size(), [=](std::size_t i) {
        const float x = d[i];
        // NaN fails x < 0, and std::min(1, NaN) returns 1, so NaN becomes 1.
        d[i] = x < 0.0f ? 0.0f : std::min(1.0f, x);
    });
}

void clampMagnitude(FloatGrid& grid, float bound) {
    float* d = grid.data;
    forEachElement(grid.size(), [=](std::size_t i) {
        const float x = d[i];
        // NaN fails both comparisons and passes through unchanged.
        d[i] = x > bound ? bound : (x < -bound ? -bound : x);
    });
}

void maxWith(FloatGrid& grid, const FloatGrid& other) {
    float* d = grid.data;
    const float* o = other.data;
    // std::max returns its first argument when the comparison fails, so a NaN in grid stays and a
    // NaN in other is ignored.
    forEachElement(std::min(grid.size(), other.size()),
                   [=](std::size_t i) { d[i] = std::max(d[i], o[i]); });
}

void fminWith(FloatGrid& grid, const FloatGrid& other) {
    float* d = grid.data;
    const float* o = other.data;
    forEachElement(std::min(grid.size(), other.size()),
                   [=](std::size_t i) { d[i] = std::fmin(d[i], o[i]); });
}

void fmaxWithNegated(FloatGrid& grid, const FloatGrid& other) {
    float* d = grid.data;
    const float* o = other.data;
    forEachElement(std::min(grid.size(), other.size()),
                   [=](std::size_t i) { d[i] = std::fmax(d[i], -o[i]); });
}

}  // namespace fmr::gridpass

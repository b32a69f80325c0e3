#pragma once

#include <cstddef>

#include "runtime/FloatGrid.h"

// Grid operations shared by the solvers: border rings, obstacle masks, masked and
// maximum merges, and the CFL step limit. Grids are W x H, index y * W + x, with a
// one-cell ghost ring; the interior is x = 1..W-2, y = 1..H-2. An obstacle mask marks
// a solid cell by any non-zero value. Loops touch only cells inside every grid they
// are given. Large grids are shared out on the row team (runtime/Parallel.h), small
// ones run on the calling thread; every result is the same for any thread count.
namespace fmr {

// Every cell of the ghost ring := value.
void setBorder(FloatGrid& grid, float value);
// The scalar step's name for setBorder.
inline void fillGhostRing(FloatGrid& grid, float value) { setBorder(grid, value); }

// Copies the neighbouring interior values into the ring: columns 0 and W-1 from
// 1 and W-2 for every row, then rows 0 and H-1 from 1 and H-2 for every column.
void extendIntoGhostRing(FloatGrid& grid);

// Outflow border rule on a staggered velocity component after projection: extend
// into the ring, then u: column 0 := min(., 0), column W-1 := max(., 0) (v: the same
// on rows 0 and H-1), then the four corners := 0.
void applyOutflowBorderU(FloatGrid& u);
void applyOutflowBorderV(FloatGrid& v);

// grid(i) := 0 wherever mask(i) != 0.
void zeroInSolids(const FloatGrid& mask, FloatGrid& grid);

// Obstacle conditions on the staggered faces: a face between a fluid and a solid
// cell carries the solid's velocity (solidU / solidV, 0 when either is null); a face
// between two solid cells copies the neighbouring face on the fluid side (for u the
// lower one first, for v the left one first). Copies read the values from before
// the pass.
void setSolidVelocities(FloatGrid& u, FloatGrid& v, const FloatGrid& mask, const FloatGrid* solidU,
                        const FloatGrid* solidV);

// CFL step limit cfl * h / sqrt(m), m the largest squared face speed (a face's own
// component squared plus the square of the average of the four surrounding
// components of the other direction), with the reciprocal square root of
// fluid/ReciprocalSqrt.h (the same bits on every processor). A field at rest gives
// +infinity.
// u is indexed with its own row length, so u may be one column wider than v.
double computeMaxTimeStep(const FloatGrid& u, const FloatGrid& v, float h, float cfl);

// dest[i] := max(dest[i], src[i]) for i < min(n, size(dest), size(src)).
void setMaxOf(FloatGrid& dest, const FloatGrid& src, std::size_t n);

// dest[i] := src[i] wherever mask[i] > threshold (and where mask[i] is NaN), for
// i < min(n, size(dest), size(src), size(mask)).
void setMasked(FloatGrid& dest, const FloatGrid& src, const FloatGrid& mask, float threshold,
               std::size_t n);

// setMasked's rule on the elements [begin, end) of three arrays, for loops that fuse it
// with other work.
inline void setMaskedSpan(float* dest, const float* src, const float* mask, float threshold,
                          std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        // Strict test; a NaN mask copies as well.
        if (!(mask[i] <= threshold)) dest[i] = src[i];
    }
}

// The temperature source's mask threshold: a cell whose mask is above it takes the
// source's temperature.
inline constexpr float kTemperatureMaskThreshold = 0.5f;

// setMasked over all of the three grids' common length, after a log line with the
// sizes (both steps log every masked set, at error level, as they always have).
void maskedSetLogged(FloatGrid& dest, const FloatGrid& src, const FloatGrid& mask, float threshold);
// maskedSetLogged's log line alone, for a loop that makes the set itself.
void logMaskedSet(const FloatGrid& dest, const FloatGrid& src, const FloatGrid& mask);

}  // namespace fmr

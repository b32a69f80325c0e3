#pragma once

// Whole-grid passes of the front-tracking solver that the shared grid arithmetic
// (runtime/GridMath.h: fill, copy and the combinations) does not offer.
// Element-wise passes share the elements out on the row team (same bits for any
// thread count); small grids run serially.

#include "runtime/FloatGrid.h"

namespace fmr::gridpass {

// Plain border copy of a face grid: columns 0 and W-1 from their neighbours, then
// rows 0 and H-1, then the four corners := 0.
void borderCopy(FloatGrid& grid);
// Every element := clamp(x, 0, 1) (x < 0 gives 0, else min(1, x)).
void clampUnit(FloatGrid& grid);
// Every element := clamp(x, -bound, bound) (NaN stays NaN).
void clampMagnitude(FloatGrid& grid, float bound);
// grid := max(grid, other) element-wise.
void maxWith(FloatGrid& grid, const FloatGrid& other);
// grid := fmin(grid, other) / fmax(grid, -other): a NaN operand yields the other.
void fminWith(FloatGrid& grid, const FloatGrid& other);
void fmaxWithNegated(FloatGrid& grid, const FloatGrid& other);

}  // namespace fmr::gridpass

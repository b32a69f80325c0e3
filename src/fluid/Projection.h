#pragma once

#include "runtime/FloatGrid.h"

// Helpers of the staggered-grid pressure projection (FluidKernels2D::project).
// u(x, y) lies on the face between cells (x, y) and (x+1, y), v(x, y) on the face
// between (x, y) and (x, y+1). All grids share one W x H shape with a ghost ring.
namespace fmr {

// b(x, y) = u(x-1, y) - u(x, y) + v(x, y-1) - v(x, y) on the interior; ring of b = 0.
void computeNegDivergence(FloatGrid& b, const FloatGrid& u, const FloatGrid& v);

// u(x, y) -= p(x+1, y) - p(x, y), v(x, y) -= p(x, y+1) - p(x, y) on the interior.
void subtractPressureGradient(FloatGrid& u, FloatGrid& v, const FloatGrid& p);

}  // namespace fmr

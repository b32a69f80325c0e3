#pragma once
// Vorticity confinement of the QUICK solver: puts back the small swirls that the
// grid's numerical diffusion takes out of the velocity.
//
// Grids are (nx+2) x (ny+2) with a one-cell ghost ring, u on the east and v on the
// north faces of each cell (the y axis points down the image rows). The caller owns
// every grid; w, fx and fy are scratch of the velocity's shape. The rows are shared
// out on the row team above the parallel threshold (runtime/Parallel.h); the result
// bits do not depend on the thread count. Grids under 3 x 3 are left as they are.
// The velocity step's fused pass (VelocityStep.cpp) does the same work row by row
// through VorticityRows.h.

#include "runtime/FloatGrid.h"

namespace fmr {

// Vorticity confinement on the staggered velocity with strength s (dt * vorticity):
// vorticity of the cell-centred velocity into w, the normalised gradient of |w|
// crossed with w into (fx, fy) (fluid/ReciprocalSqrt.h), and
// 0.5 s (F of the two cells beside a face) added to the faces two cells or more
// from the ghost ring. w, fx, fy are scratch grids of the velocity's shape.
void vorticityConfinement(FloatGrid& u, FloatGrid& v, FloatGrid& w, FloatGrid& fx, FloatGrid& fy,
                          float h, float s);

}  // namespace fmr

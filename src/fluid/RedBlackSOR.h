#pragma once

#include <cstdint>

#include "runtime/FloatGrid.h"

namespace fmr {

struct CUDAFloatGrid;

// Red-black successive over-relaxation for the screened Poisson equation
//     D p(x, y) - (sum of the four neighbours) = b(x, y),  D = 4 + domainType,
// on the interior; the ghost ring of p keeps the initial guess (1.4 / D) b.
// Residuals are checked after batches of 4, then 5 sweeps; omega ramps from 1.4 to
// the optimum for the grid. Returns the last max |b - A p| and stores the sweeps done
// in *iterations (may pass maxIterations by up to one batch).
// p, b and r must have the same shape. The device variant (gpu = true) needs the
// GPU field kernels; without them it logs and returns NaN.
float solvePoissonSOR(std::int32_t maxIterations, std::int32_t* iterations, float tolerance,
                      FloatGrid& p, FloatGrid& b, FloatGrid& r, bool gpu,
                      CUDAFloatGrid* pDevice, CUDAFloatGrid* bDevice, CUDAFloatGrid* rDevice,
                      float domainType);

// The relaxation factor the sweeps ramp up to for a W x H grid (ring included):
// 2 / (1 + sqrt(1 - rho^2)), rho the mean of cos(pi / (H + 1)) and cos(pi / (W + 1)).
float sorOptimalOmega(unsigned W, unsigned H);

// `sweeps` red-black sweeps with relaxation omega and diagonal D (red cells first).
void sweepRedBlackSOR(FloatGrid& p, const FloatGrid& b, int sweeps, float omega,
                      float diagonal);

}  // namespace fmr

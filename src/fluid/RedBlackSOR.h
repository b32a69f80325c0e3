#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/FloatGrid.h"

namespace fmr {

struct ProjectionDeviceGrids;

// Red-black successive over-relaxation for the screened Poisson equation
//     D p(x, y) - (sum of the four neighbours) = b(x, y),  D = 4 + domainType,
// on the interior; the ghost ring of p keeps the initial guess (1.4 / D) b.
// Residuals are checked after batches of 4, then 5 sweeps; omega ramps from 1.4 to
// the optimum for the grid. Returns the last max |b - A p| and stores the sweeps done
// in *iterations (may pass maxIterations by up to one batch).
// p, b and r must have the same shape. Given a device record the same schedule runs
// on its pressure, rhs and residual grids (the host grids are not touched): the
// initial guess by the device ax kernel, each batch one CUDASORsolve2D, the residual
// by the pressure operator, an axpy and the device maximum reduction; NaN when the
// kernels are not available or a reduction fails.
float solvePoissonSOR(std::int32_t maxIterations, std::int32_t* iterations, float tolerance,
                      FloatGrid& p, FloatGrid& b, FloatGrid& r, const ProjectionDeviceGrids* device,
                      float domainType);

// The relaxation factor the sweeps ramp up to for a W x H grid (ring included):
// 2 / (1 + sqrt(1 - rho^2)), rho the mean of cos(pi / (H + 1)) and cos(pi / (W + 1)).
float sorOptimalOmega(unsigned W, unsigned H);

// The pace of the sweeps, one schedule for the host's and the device's solve: before
// each batch, given the sweeps done so far, the batch grows by one sweep each time the
// sweeps done reach a multiple of four batches, and from sweep 10 omega moves from 1.4
// toward the optimum, reaching it at sweep 60.
struct SORSchedule {
    explicit SORSchedule(float optimalOmega) : omegaOpt(optimalOmega) {}

    void beforeBatch(std::int32_t sweepsDone) {
        if (sweepsDone <= 0) return;
        if (sweepsDone % (4 * batch) == 0) ++batch;
        if (sweepsDone >= 10)
            omega = 1.4f +
                    std::min(1.0f, 0.02f * static_cast<float>(sweepsDone - 10)) * (omegaOpt - 1.4f);
    }

    float omegaOpt;
    float omega = 1.4f;
    int batch = 4;
};

// `sweeps` red-black sweeps with relaxation omega and diagonal D (red cells first).
void sweepRedBlackSOR(FloatGrid& p, const FloatGrid& b, int sweeps, float omega, float diagonal);

}  // namespace fmr

/*
 * Runs the pressure projection on CUDA grids in the host's order. It zeroes rings, imposes
 * obstacle velocities, extends the rings, builds the right-hand side, solves with batched SOR,
 * subtracts the gradient and sets the outflow borders. Missing grids or kernels make
 * projectOnDevice throw GPUStepFailure, but make solvePoissonSORDevice only log and return NaN.
 * Device failures during the step are found by comparing the failure count before and after it.
 */
#include "fluid/ProjectionGPU.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fluid/GPUStepFailure.h"
#include "fluid/RedBlackSOR.h"
#include "gpu/CUDAFieldKernels.h"
#include "gpu/CUDAFloatGrid.h"
#include "gpu/CUDAFluidKernels.h"
#include "gpu/CUDAKernel.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/WallClock.h"

namespace fmr {

bool gpuKernelsReady() { return CUDAFieldKernels::init() && fluidKernelsLoaded(); }

float solvePoissonSORDevice(std::int32_t maxIterations, std::int32_t* iterations, float tolerance,
                            const ProjectionDeviceGrids& device, float domainType) {
    std::int32_t dummy = 0;
    std::int32_t& count = iterations ? *iterations : dummy;
    // count refers to *iterations or to a local, and is reset first so an early return reports 0
    // iterations.
    count = 0;
    if (!device.pressure || !device.rhs || !device.residual || !device.reductionScratch ||
        !gpuKernelsReady()) {
        logLine(logError, "solvePoissonSOR: GPU pressure solve not available");
        return std::numeric_limits<float>::quiet_NaN();
    }
    CUDAFloatGrid& p = *device.pressure;
    CUDAFloatGrid& b = *device.rhs;
    CUDAFloatGrid& r = *device.residual;
    CUDAFloatGrid& scratch = *device.reductionScratch;

    // The optimal omega depends only on the grid shape; SORSchedule derives each batch's omega
    // from it.
    const float omegaOpt = sorOptimalOmega(p.nx, p.ny);
    const float D = 4.0f + domainType;
    CUDAFieldKernels::ax(p, 1.4f / D, b);
    float residual = CUDAFieldKernels::absMax(b, scratch);
    // A NaN residual also fails the > test and returns at once, as does maxIterations 0.
    if (!(residual > tolerance) || maxIterations == 0) return residual;
    // Below 3 cells in a direction there is no interior to relax.
    if (p.nx < 3 || p.ny < 3) return residual;

    SORSchedule schedule(omegaOpt);
    // At least one batch always runs, and count grows by whole batches, so it can pass
    // maxIterations by up to one batch.
    do {
        schedule.beforeBatch(count);
        CUDASORsolve2D(p, b, schedule.batch, schedule.omega, domainType);
        // r gets the pressure operator applied to the texture-bound pressure, and the next line
        // turns it into b minus that.
        CUDAPressureMatrixMul2D(r, domainType);
        CUDAFieldKernels::axpy(r, -1.0f, r, b);
        residual = CUDAFieldKernels::absMax(r, scratch);
        count += schedule.batch;
    } while (residual > tolerance && count < maxIterations);
    return residual;
}

namespace {

// The host projection's steps, on the device grids.

void setBorder(CUDAFloatGrid& u, CUDAFloatGrid& v) {
    u.zeroRing();
    v.zeroRing();
}

void setSolidVelocities(CUDAFloatGrid& u, CUDAFloatGrid& v, const CUDAFloatGrid& mask,
                        const ProjectionDeviceGrids& device) {
    CUDASetSolidVelocity(u, v, mask, device.obstacleVelocityX, device.obstacleVelocityY);
}

void extendIntoGhostRing(CUDAFloatGrid& g) {
    g.copyColumnsIntoRing();
    g.copyRowsIntoRing();
}

// The negative divergence plus the divergence source. Its ring is kept 0: it becomes
// the pressure's boundary values in the initial guess, as on the host.
void computeRightHandSide(CUDAFloatGrid& rhs, const CUDAFloatGrid& divergenceSource, float h,
                          const CUDAFloatGrid* mask) {
    CUDANegDivergence(rhs);
    CUDAFieldKernels::axpy(rhs, h, divergenceSource, rhs);
    // The ring is cleared after the source axpy, which covers the whole grid and so also writes
    // the ring.
    rhs.zeroRing();
    if (mask) CUDASetSolidProperty(*mask, rhs);
    synchronizeDevice();
}

// The outflow border rule; unlike the host's, it leaves the corners as they are.
void applyOutflowBorders(CUDAFloatGrid& u, CUDAFloatGrid& v) {
    u.copyColumnsIntoRing();
    CUDAFieldKernels::setXBorders(u);
    u.copyRowsIntoRing();
    extendIntoGhostRing(v);
    CUDAFieldKernels::setYBorders(v);
    synchronizeDevice();
}

}  // namespace

void projectOnDevice(const ProjectionDeviceGrids& device, SimulationParameters& parameters,
                     std::int32_t* solverIterations, double* solverSeconds) {
    // Unlike the solver, a missing grid here is counted as a device failure and thrown.
    if (!device.u || !device.v || !device.pressure || !device.divergenceSource || !device.rhs ||
        !device.residual || !device.reductionScratch || !gpuKernelsReady()) {
        logLine(logError, "project: GPU pressure projection not available");
        noteDeviceFailure();
        throw GPUStepFailure();
    }
    CUDAFloatGrid& u = *device.u;
    CUDAFloatGrid& v = *device.v;
    CUDAFloatGrid* mask =
        device.obstacleMask && !device.obstacleMask->empty() ? device.obstacleMask : nullptr;
    // The snapshot taken here is compared by requireDeviceWork after the step.
    const long failuresBefore = deviceFailures();

    setBorder(u, v);
    const double start = wallSeconds();
    if (mask) setSolidVelocities(u, v, *mask, device);
    extendIntoGhostRing(u);
    extendIntoGhostRing(v);
    computeRightHandSide(*device.rhs, *device.divergenceSource,
                         static_cast<float>(parameters.cellSize), mask);
    // SOR is recorded here whatever domainType is.
    parameters.pressureSolverUsed = 1;  // always SOR on the device
    const float result = solvePoissonSORDevice(parameters.sorMaxIterations, solverIterations,
                                               static_cast<float>(parameters.solverTolerance),
                                               device, static_cast<float>(parameters.domainType));
    CUDASubtractPressureGradient(u, v);
    applyOutflowBorders(u, v);
    if (solverSeconds) *solverSeconds += wallSeconds() - start;

    // The device check comes before the NaN check, so a failed device step is reported as
    // GPUStepFailure and not as divergence.
    requireDeviceWork(failuresBefore);
    if (std::isnan(result))
        throw SolverDivergenceException("Floating point error during linear solving", "");
    // The obstacle velocities are imposed again after the gradient step, as on the host.
    if (mask) setSolidVelocities(u, v, *mask, device);
}

}  // namespace fmr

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

    const float omegaOpt = sorOptimalOmega(p.nx, p.ny);
    const float D = 4.0f + domainType;
    CUDAFieldKernels::ax(p, 1.4f / D, b);
    float residual = CUDAFieldKernels::absMax(b, scratch);
    if (!(residual > tolerance) || maxIterations == 0) return residual;
    if (p.nx < 3 || p.ny < 3) return residual;

    SORSchedule schedule(omegaOpt);
    do {
        schedule.beforeBatch(count);
        CUDASORsolve2D(p, b, schedule.batch, schedule.omega, domainType);
        CUDAPressureMatrixMul2D(r, domainType);
        CUDAFieldKernels::axpy(r, -1.0f, r, b);
        residual = CUDAFieldKernels::absMax(r, scratch);
        count += schedule.batch;
    } while (residual > tolerance && count < maxIterations);
    return residual;
}

void projectOnDevice(const ProjectionDeviceGrids& device, SimulationParameters& parameters,
                     std::int32_t* solverIterations, double* solverSeconds) {
    if (!device.u || !device.v || !device.pressure || !device.divergenceSource || !device.rhs ||
        !device.residual || !device.reductionScratch || !gpuKernelsReady()) {
        logLine(logError, "project: GPU pressure projection not available");
        noteDeviceFailure();
        throw GPUStepFailure();
    }
    CUDAFloatGrid& u = *device.u;
    CUDAFloatGrid& v = *device.v;
    CUDAFloatGrid& rhs = *device.rhs;
    CUDAFloatGrid* mask =
        device.obstacleMask && !device.obstacleMask->empty() ? device.obstacleMask : nullptr;
    const long failuresBefore = deviceFailures();

    // 1. Ring of the velocity := 0.
    u.zeroRing();
    v.zeroRing();
    const double start = wallSeconds();
    // 2. Obstacle velocities.
    if (mask) CUDASetSolidVelocity(u, v, *mask, device.obstacleVelocityX, device.obstacleVelocityY);
    // 3. Extend into the ring.
    for (CUDAFloatGrid* g : {&u, &v}) {
        g->copyColumnsIntoRing();
        g->copyRowsIntoRing();
    }
    // 4. Right-hand side. Its ring is kept 0: it becomes the pressure's boundary
    // values in the initial guess, as on the host.
    CUDANegDivergence(rhs);
    CUDAFieldKernels::axpy(rhs, static_cast<float>(parameters.cellSize), *device.divergenceSource,
                           rhs);
    rhs.zeroRing();
    if (mask) CUDASetSolidProperty(*mask, rhs);
    synchronizeDevice();
    // 5. Always SOR on the device.
    parameters.pressureSolverUsed = 1;
    const float result = solvePoissonSORDevice(parameters.sorMaxIterations, solverIterations,
                                               static_cast<float>(parameters.solverTolerance),
                                               device, static_cast<float>(parameters.domainType));
    // 6. Gradient and the outflow border rule (corners are not zeroed here).
    CUDASubtractPressureGradient(u, v);
    u.copyColumnsIntoRing();
    CUDAFieldKernels::setXBorders(u);
    u.copyRowsIntoRing();
    v.copyColumnsIntoRing();
    v.copyRowsIntoRing();
    CUDAFieldKernels::setYBorders(v);
    synchronizeDevice();
    // 7.
    if (solverSeconds) *solverSeconds += wallSeconds() - start;
    requireDeviceWork(failuresBefore);
    if (std::isnan(result))
        throw SolverDivergenceException("Floating point error during linear solving", "");
    if (mask) CUDASetSolidVelocity(u, v, *mask, device.obstacleVelocityX, device.obstacleVelocityY);
}

}  // namespace fmr

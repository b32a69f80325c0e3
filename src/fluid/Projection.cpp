#include "fluid/Projection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fluid/FieldOperations.h"
#include "fluid/FluidKernels2D.h"
#include "fluid/Multigrid.h"
#include "fluid/ProjectionGPU.h"
#include "fluid/RedBlackSOR.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"

namespace fmr {

namespace {

// b(x, y) += h * source(x, y) on the interior only: the ring of b becomes the
// pressure's boundary values in the SOR's initial guess, and must stay 0.
void addSourceOnInterior(FloatGrid& b, const FloatGrid& source, float h) {
    const std::uint32_t W = std::min(b.nx, source.nx);
    const std::uint32_t H = std::min(b.ny, source.ny);
    if (W < 3 || H < 3) return;
    const std::ptrdiff_t lastRow = static_cast<std::ptrdiff_t>(H) - 2;
    forRows(1, lastRow + 1, W, [=, &b, &source](std::size_t first, std::size_t last) {
        for (std::ptrdiff_t yy = std::ptrdiff_t(first); yy < std::ptrdiff_t(last); ++yy) {
            const std::uint32_t y = static_cast<std::uint32_t>(yy);
            float* br = b.row(y);
            const float* sr = source.row(y);
            for (std::uint32_t x = 1; x + 1 < W; ++x) br[x] = h * sr[x] + br[x];
        }
    });
}

}  // namespace

void computeNegDivergence(FloatGrid& b, const FloatGrid& u, const FloatGrid& v) {
    const std::uint32_t W = b.nx;
    const std::uint32_t H = b.ny;
    if (W == 0 || H == 0) return;
    setBorder(b, 0.0f);
    if (!b.sameShape(u) || !b.sameShape(v)) throw 0;
    const std::ptrdiff_t lastRow = static_cast<std::ptrdiff_t>(H) - 2;
    forRows(1, lastRow + 1, W, [=, &b, &u, &v](std::size_t first, std::size_t last) {
        for (std::ptrdiff_t yy = std::ptrdiff_t(first); yy < std::ptrdiff_t(last); ++yy) {
            const std::uint32_t y = static_cast<std::uint32_t>(yy);
            float* br = b.row(y);
            const float* ur = u.row(y);
            const float* vr = v.row(y);
            const float* vd = v.row(y - 1);
            for (std::uint32_t x = 1; x + 1 < W; ++x) br[x] = ur[x - 1] - ur[x] + vd[x] - vr[x];
        }
    });
}

void subtractPressureGradient(FloatGrid& u, FloatGrid& v, const FloatGrid& p) {
    if (!p.sameShape(u) || !p.sameShape(v)) throw 0;
    const std::uint32_t W = p.nx;
    const std::uint32_t H = p.ny;
    if (W < 3 || H < 3) return;
    const std::ptrdiff_t lastRow = static_cast<std::ptrdiff_t>(H) - 2;
    forRows(1, lastRow + 1, W, [=, &u, &v, &p](std::size_t first, std::size_t last) {
        for (std::ptrdiff_t yy = std::ptrdiff_t(first); yy < std::ptrdiff_t(last); ++yy) {
            const std::uint32_t y = static_cast<std::uint32_t>(yy);
            float* ur = u.row(y);
            float* vr = v.row(y);
            const float* pr = p.row(y);
            const float* pu = p.row(y + 1);
            for (std::uint32_t x = 1; x + 1 < W; ++x) {
                ur[x] -= pr[x + 1] - pr[x];
                vr[x] -= pu[x] - pr[x];
            }
        }
    });
}

void FluidKernels2D::project(Multigrid* multigrid, FloatGrid* obstacleMask,
                             FloatGrid* obstacleVelocityX, FloatGrid* obstacleVelocityY,
                             FloatGrid& u, FloatGrid& v, FloatGrid& divergenceSource,
                             FloatGrid& residual, FloatGrid& rhs, FloatGrid& pressure,
                             const ProjectionDeviceGrids* device, SimulationParameters& parameters,
                             bool obstacleChanged, std::int32_t* solverIterations,
                             double* solverSeconds, ProgressReceiver* receiver) {
    (void)obstacleChanged;
    if (device) {
        projectOnDevice(*device, parameters, solverIterations, solverSeconds);
        return;
    }

    if (!u.empty()) setBorder(u, 0.0f);
    if (!v.empty()) setBorder(v, 0.0f);
    const double start = wallSeconds();

    FloatGrid* mask = (obstacleMask && !obstacleMask->empty()) ? obstacleMask : nullptr;
    // Absent obstacle velocity layers mean still obstacles.
    if (mask) setSolidVelocities(u, v, *mask, obstacleVelocityX, obstacleVelocityY);

    extendIntoGhostRing(u);
    extendIntoGhostRing(v);

    computeNegDivergence(rhs, u, v);
    addSourceOnInterior(rhs, divergenceSource, static_cast<float>(parameters.cellSize));
    if (mask) zeroInSolids(*mask, rhs);

    const float tolerance = static_cast<float>(parameters.solverTolerance);
    float result;
    if (parameters.domainType == 0.0 && multigrid) {
        parameters.pressureSolverUsed = 4;
        result = multigrid->solve(pressure, rhs, solverIterations, 10, tolerance, receiver);
    } else {
        parameters.pressureSolverUsed = 1;
        result = solvePoissonSOR(parameters.sorMaxIterations, solverIterations, tolerance, pressure,
                                 rhs, residual, nullptr, static_cast<float>(parameters.domainType));
    }

    subtractPressureGradient(u, v, pressure);
    applyOutflowBorderU(u);
    applyOutflowBorderV(v);

    if (solverSeconds) *solverSeconds += wallSeconds() - start;

    if (std::isnan(result))
        throw SolverDivergenceException("Floating point error during linear solving", "");

    if (mask) setSolidVelocities(u, v, *mask, obstacleVelocityX, obstacleVelocityY);
}

}  // namespace fmr

/*
 * Builds the host pressure projection on the staggered grid, with FluidKernels2D::project running
 * the steps in order. Velocity rings are zeroed, obstacle velocities imposed and the rings
 * extended. The right-hand side is the negative divergence plus h times a divergence source. A
 * multigrid or SOR solve gives the pressure, whose forward differences are subtracted from the
 * faces before the outflow borders are set. Given a device record, project hands the whole step to
 * projectOnDevice and touches no host grid.
 */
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
    // The smaller of the two shapes keeps every read and write in bounds when source and b differ;
    // b 10x8 with source 6x6 touches only x 1..4, y 1..4.
    const std::uint32_t W = std::min(b.nx, source.nx);
    const std::uint32_t H = std::min(b.ny, source.ny);
    if (W < 3 || H < 3) return;
    const std::ptrdiff_t lastRow = static_cast<std::ptrdiff_t>(H) - 2;
    // Rows are independent, because each one writes only its own row of b, so they can be split
    // across workers.
    forRows(1, lastRow + 1, W, [=, &b, &source](std::size_t first, std::size_t last) {
        for (std::ptrdiff_t yy = std::ptrdiff_t(first); yy < std::ptrdiff_t(last); ++yy) {
            const std::uint32_t y = static_cast<std::uint32_t>(yy);
            float* br = b.row(y);
            const float* sr = source.row(y);
            for (std::uint32_t x = 1; x + 1 < W; ++x) br[x] = h * sr[x] + br[x];
        }
    });
}

// b := ((u(x-1) - u(x)) + v(y-1)) - v(y) on the interior rows [first, last), and with
// a source s then b := h s + b, in one pass: the two loops' operations cell by cell.
template <bool WithSource>
FMR_ALWAYS_INLINE void negDivergenceRows(float* B, const float* U, const float* V, const float* S,
                                         float h, std::ptrdiff_t W, std::size_t first,
                                         std::size_t last) {
    for (std::ptrdiff_t y = std::ptrdiff_t(first); y < std::ptrdiff_t(last); ++y) {
        float* br = B + y * W;
        const float* ur = U + y * W;
        const float* vr = V + y * W;
        // This is v(x, y-1), one row earlier; rows start at 1, so it never reads before the grid.
        const float* vd = vr - W;
        const float* sr = WithSource ? S + y * W : nullptr;
#pragma omp simd
        // Columns 0 and W-1 belong to the ring, which negDivergenceOver has already set to 0.
        for (std::ptrdiff_t x = 1; x < W - 1; ++x) {
            const float d = ur[x - 1] - ur[x] + vd[x] - vr[x];
            if constexpr (WithSource)
                br[x] = h * sr[x] + d;
            else
                br[x] = d;
        }
    }
}

// The border of b to 0 and negDivergenceRows on every interior row; `S` has b's shape.
template <bool WithSource>
void negDivergenceOver(FloatGrid& b, const FloatGrid& u, const FloatGrid& v, const float* S,
                       float h) {
    const std::ptrdiff_t W = b.nx;
    const std::ptrdiff_t H = b.ny;
    if (W == 0 || H == 0) return;
    // The ring is zeroed before the shape check, so on a mismatch b's ring is already 0 when the
    // int 0 is thrown.
    setBorder(b, 0.0f);
    if (!b.sameShape(u) || !b.sameShape(v)) throw 0;
    // Below 3 columns there is no interior cell to write.
    if (W < 3) return;
    float* B = b.data;
    const float* U = u.data;
    const float* V = v.data;
    forRows(1, H - 1, std::size_t(W), [=](std::size_t first, std::size_t last) {
        negDivergenceRows<WithSource>(B, U, V, S, h, W, first, last);
    });
}

// computeNegDivergence, then h * source added on the interior (the projection's
// right-hand side); source has b's shape.
void negDivergenceWithSource(FloatGrid& b, const FloatGrid& u, const FloatGrid& v,
                             const FloatGrid& source, float h) {
    // Only u and v are checked against b's shape, so the caller must make sure source matches;
    // project does this with sameShape.
    negDivergenceOver<true>(b, u, v, source.data, h);
}

}  // namespace

void computeNegDivergence(FloatGrid& b, const FloatGrid& u, const FloatGrid& v) {
    // With WithSource false, S and h are never read.
    negDivergenceOver<false>(b, u, v, nullptr, 0.0f);
}

void subtractPressureGradient(FloatGrid& u, FloatGrid& v, const FloatGrid& p) {
    // The shape check comes before any write, so a mismatch leaves u and v unchanged.
    if (!p.sameShape(u) || !p.sameShape(v)) throw 0;
    const std::ptrdiff_t W = p.nx;
    const std::ptrdiff_t H = p.ny;
    if (W < 3 || H < 3) return;
    float* U = u.data;
    float* V = v.data;
    const float* P = p.data;
    forRows(1, H - 1, std::size_t(W), [=](std::size_t first, std::size_t last) {
        for (std::ptrdiff_t y = std::ptrdiff_t(first); y < std::ptrdiff_t(last); ++y) {
            float* ur = U + y * W;
            float* vr = V + y * W;
            const float* pr = P + y * W;
            // This is p(x, y+1); interior rows end at H-2, so the row below is at most the ring
            // row.
            const float* pu = pr + W;
            // u, v and p are three grids: the rows never overlap.
#pragma omp simd
            for (std::ptrdiff_t x = 1; x < W - 1; ++x) {
                // For W = 5, x runs 1..3 and pr[x + 1] reaches column 4, the ring, so the ring
                // pressure takes part in the last face.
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
    // The obstacleChanged flag is ignored on both paths.
    if (device) {
        projectOnDevice(*device, parameters, solverIterations, solverSeconds);
        return;
    }

    if (!u.empty()) setBorder(u, 0.0f);
    if (!v.empty()) setBorder(v, 0.0f);
    const double start = wallSeconds();

    // An empty mask counts as no mask, so no obstacle step runs.
    FloatGrid* mask = (obstacleMask && !obstacleMask->empty()) ? obstacleMask : nullptr;
    // Absent obstacle velocity layers mean still obstacles.
    if (mask) setSolidVelocities(u, v, *mask, obstacleVelocityX, obstacleVelocityY);

    // This runs after the solid velocities, so the ring copies already include the imposed
    // obstacle values that the edge divergence reads.
    extendIntoGhostRing(u);
    extendIntoGhostRing(v);

    const float h = static_cast<float>(parameters.cellSize);
    // The fused pass needs source in rhs's shape; otherwise there are two passes, and
    // addSourceOnInterior clips to the common shape.
    if (divergenceSource.sameShape(rhs)) {
        negDivergenceWithSource(rhs, u, v, divergenceSource, h);
    } else {
        computeNegDivergence(rhs, u, v);
        addSourceOnInterior(rhs, divergenceSource, h);
    }
    // This comes after the source is added, so it also covers the source term.
    if (mask) zeroInSolids(*mask, rhs);

    const float tolerance = static_cast<float>(parameters.solverTolerance);
    float result;
    // Multigrid is used only when domainType is exactly 0 and a multigrid is given, with at most
    // 10 cycles; pressureSolverUsed records 4 for multigrid and 1 for SOR.
    if (parameters.domainType == 0.0 && multigrid) {
        parameters.pressureSolverUsed = 4;
        result = multigrid->solve(pressure, rhs, solverIterations, 10, tolerance, receiver);
    } else {
        parameters.pressureSolverUsed = 1;
        result = solvePoissonSOR(parameters.sorMaxIterations, solverIterations, tolerance, pressure,
                                 rhs, residual, nullptr, static_cast<float>(parameters.domainType));
    }

    // The gradient and borders are applied even when result is NaN, and the time is recorded
    // before the check.
    subtractPressureGradient(u, v, pressure);
    applyOutflowBorderU(u);
    applyOutflowBorderV(v);

    if (solverSeconds) *solverSeconds += wallSeconds() - start;

    // When this throws, u and v already hold the projected values.
    if (std::isnan(result))
        throw SolverDivergenceException("Floating point error during linear solving", "");

    // The obstacle velocities are imposed again because the gradient step also changed faces
    // inside solids.
    if (mask) setSolidVelocities(u, v, *mask, obstacleVelocityX, obstacleVelocityY);
}

}  // namespace fmr

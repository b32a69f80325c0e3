/*
 * Tests the red-black SOR Poisson solver and the 2D projection step. The SOR tests compare
 * sweepRedBlackSOR and solvePoissonSOR bit for bit with plain reimplementations (naiveSweep,
 * naiveSolve) across grid shapes and loop-thread counts, and also check them against a dense
 * reference solve and for iteration schedule, optimal omega, NaN propagation and a GPU request
 * without kernels. The projection tests put the grids in a Fields bundle with a one-cell ring, run
 * FluidKernels2D::project through runProjection, and check the remaining divergence, the solver
 * chosen, the sign rule on ring velocities, obstacle face velocities and the errors raised. Tests
 * that change the loop-thread count restore the saved value at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "PressureTestSupport.h"
#include "fluid/FieldOperations.h"
#include "fluid/FluidKernels2D.h"
#include "fluid/Multigrid.h"
#include "fluid/Projection.h"
#include "fluid/ProjectionDeviceGrids.h"
#include "fluid/RedBlackSOR.h"
#include "gpu/CUDAFloatGrid.h"
#include "runtime/Exception.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"

namespace fmr {
namespace {

using testing::denseReferenceSolve;
using testing::fillRandom;
using testing::maxResidual;

// ---------------------------------------------------------------- red-black SOR

// Straightforward sweep written from the equations: red cells (x + y even) first,
// then black, each p := (sum of neighbours + b) * omega / D + (1 - omega) p.
void naiveSweep(FloatGrid& p, const FloatGrid& b, float omega, float D) {
    // The red pass finishes before the black one, so black cells read red neighbours already
    // updated in this sweep; order within one colour does not matter because same-coloured cells
    // are never neighbours.
    for (int colour = 0; colour < 2; ++colour)
        for (std::uint32_t y = 1; y + 1 < p.ny; ++y)
            for (std::uint32_t x = 1; x + 1 < p.nx; ++x)
                if (int((x + y) % 2) == colour)
                    p(x, y) = (p(x - 1, y) + b(x, y) + p(x + 1, y) + p(x, y - 1) + p(x, y + 1)) *
                                  (omega / D) +
                              (1.0f - omega) * p(x, y);
}

// Shapes above and below the parallel threshold, with interiors that are not a
// multiple of the vector width, and teams that get one, two or three rows each.
constexpr std::uint32_t kSweepShapes[][2] = {{260, 140}, {4099, 10}, {2051, 19}, {3001, 26},
                                             {37, 23},   {12, 5},    {3, 9}};

// Three sweeps from the same start must give identical bits for 1, 3 and 8 threads, so splitting
// rows across threads must not change the float operations done for any cell.
TEST(RedBlackSOR, SweepMatchesNaiveSweepForAnyThreadCount) {
    const int saved = fmr::loopThreads();
    for (auto& shape : kSweepShapes) {
        const std::uint32_t W = shape[0], H = shape[1];
        SCOPED_TRACE(::testing::Message() << W << "x" << H);
        FloatGrid b(W, H), start(W, H), ref(W, H), p(W, H);
        fillRandom(b, 3u + W);
        fillRandom(start, 4u + H);
        ref.copyFrom(start);
        for (int s = 0; s < 3; ++s) naiveSweep(ref, b, 1.7f, 5.0f);
        for (int threads : {1, 3, 8}) {
            fmr::setLoopThreads(threads);
            p.copyFrom(start);
            sweepRedBlackSOR(p, b, 3, 1.7f, 5.0f);
            // memcmp compares raw bits, so a difference of one ulp in any cell fails the test.
            EXPECT_EQ(0, std::memcmp(p.data, ref.data, p.size() * sizeof(float))) << threads;
        }
    }
    fmr::setLoopThreads(saved);
}

// The whole solve written out from its definition: the relaxation factor, the initial
// guess, the batches and the omega ramp, the residual grid and its maximum.
float naiveSolve(std::int32_t maxIterations, std::int32_t* iterations, float tolerance,
                 FloatGrid& p, const FloatGrid& b, FloatGrid& r, float domainType) {
    const std::uint32_t W = p.nx, H = p.ny;
    const double pi = 3.14159265358979323846;
    // Averages cos(pi / (H + 1)) and cos(pi / (W + 1)); for W = H = 66 that gives rho = cos(pi /
    // 67) ≈ 0.99890, so 1 - rho² ≈ 0.0021974 and omegaOpt = 2 / (1 + 0.046876) ≈ 1.9105.
    const float rho = 0.5f * float(std::cos(pi / (H + 1.0)) + std::cos(pi / (W + 1.0)));
    const float oneMinus = 1.0f - rho * rho;
    const float omegaOpt = float(2.0 / (1.0 + std::sqrt(double(oneMinus))));
    // Diagonal of the stencil: domainType 2, 1 and 0 give D = 6, 5 and 4.
    const float D = 4.0f + domainType;
    const float g = 1.4f / D;
    float residual = 0.0f;
    // The initial guess (1.4 / D) b covers the whole grid, ring included, and the starting
    // residual is max |b| over the whole grid, ring included.
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = g * b[i];
        residual = std::max(residual, std::fabs(b[i]));
    }
    *iterations = 0;
    // Returns before any sweep, with iterations 0, when max |b| is within tolerance or no
    // iterations are allowed; the negated comparison also returns here when the residual is NaN.
    if (!(residual > tolerance) || maxIterations == 0) return residual;
    float omega = 1.4f;
    int batch = 4;
    do {
        const int n = *iterations;
        // Batch size grows by one whenever the sweep count is a multiple of 4 * batch: counts 4, 8
        // and 12 keep batch 4, at 16 it becomes 5, and 16 + 5k is never a multiple of 20, so it
        // stays 5. From 10 sweeps omega ramps linearly from 1.4 and reaches omegaOpt at 60.
        if (n > 0) {
            if (n % (4 * batch) == 0) ++batch;
            if (n >= 10) omega = 1.4f + std::min(1.0f, 0.02f * float(n - 10)) * (omegaOpt - 1.4f);
        }
        for (int s = 0; s < batch; ++s) naiveSweep(p, b, omega, D);
        residual = 0.0f;
        bool nan = false;
        // The residual b + neighbours - D p is formed on the interior only; ring cells of r are
        // written as 0.
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x) {
                const bool ring = x == 0 || y == 0 || x + 1 == W || y + 1 == H;
                const float v = ring ? 0.0f
                                     : b(x, y) + p(x - 1, y) + p(x + 1, y) + p(x, y - 1) +
                                           p(x, y + 1) - D * p(x, y);
                r(x, y) = v;
                nan = nan || std::isnan(v);
                residual = std::max(residual, std::fabs(v));
            }
        // std::max(residual, NaN) returns residual, so without this flag a NaN cell would be
        // dropped from the maximum.
        if (nan) residual = std::numeric_limits<float>::quiet_NaN();
        *iterations += batch;
    } while (residual > tolerance && *iterations < maxIterations);
    return residual;
}

TEST(RedBlackSOR, SolveMatchesItsDefinitionBitForBit) {
    const int saved = fmr::loopThreads();
    for (auto& shape : kSweepShapes) {
        const std::uint32_t W = shape[0], H = shape[1];
        for (float domainType : {2.0f, 1.0f, 0.0f}) {
            SCOPED_TRACE(::testing::Message() << W << "x" << H << " domain " << domainType);
            FloatGrid b(W, H), pRef(W, H), rRef(W, H), p(W, H), r(W, H);
            fillRandom(b, 7u + W + H);
            std::int32_t itRef = 0;
            // 70 sweeps: batches of 4 and 5, omega ramping up to its optimum.
            const float resRef = naiveSolve(70, &itRef, 0.0f, pRef, b, rRef, domainType);
            for (int threads : {1, 8}) {
                fmr::setLoopThreads(threads);
                // Filling p and r with 9 first checks that the solver overwrites every cell, ring
                // included, as the reference does.
                p.fill(9.0f);
                r.fill(9.0f);
                std::int32_t it = 0;
                // No device grids are passed; iteration count, returned residual, pressure and
                // residual bits must all match the reference at each thread count.
                const float res = solvePoissonSOR(70, &it, 0.0f, p, b, r, nullptr, domainType);
                EXPECT_EQ(it, itRef) << threads;
                EXPECT_EQ(res, resRef) << threads;
                EXPECT_EQ(0, std::memcmp(p.data, pRef.data, p.size() * sizeof(float))) << threads;
                EXPECT_EQ(0, std::memcmp(r.data, rRef.data, r.size() * sizeof(float))) << threads;
            }
        }
    }
    fmr::setLoopThreads(saved);
}

TEST(RedBlackSOR, NotANumberAnywhereReachesTheResidual) {
    // One NaN in the right-hand side, in the vector part of a row or in its tail.
    for (std::uint32_t x : {5u, 18u, 19u}) {
        FloatGrid b(21, 40), p(21, 40), r(21, 40);
        fillRandom(b, 61u);
        b(x, 20) = std::numeric_limits<float>::quiet_NaN();
        std::int32_t it = 0;
        // A tolerance of 0.01 with 8 iterations: the NaN must show in the returned value and not
        // be hidden by a residual that looks converged.
        EXPECT_TRUE(std::isnan(solvePoissonSOR(8, &it, 0.01f, p, b, r, nullptr, 2.0f))) << x;
    }
}

// Against a dense solve with the ring fixed at the initial guess (1.4 / D) b.
TEST(RedBlackSOR, MatchesDenseReferenceForEachDomainType) {
    for (float domainType : {2.0f, 1.0f, 0.0f}) {
        SCOPED_TRACE(domainType);
        const std::uint32_t W = 11, H = 9;
        FloatGrid b(W, H), p(W, H), r(W, H);
        fillRandom(b, 21u);
        const float D = 4.0f + domainType;
        FloatGrid boundary(W, H);
        // Only the ring of this grid is read by denseReferenceSolve, as the fixed values the SOR
        // sweeps leave untouched.
        scale(boundary, 1.4f / D, b);
        const std::vector<double> ref = denseReferenceSolve(b, boundary, D);
        std::int32_t it = 0;
        const float res = solvePoissonSOR(1000, &it, 1e-6f, p, b, r, nullptr, domainType);
        EXPECT_LE(res, 1e-6f);
        EXPECT_GT(it, 0);
        // The returned residual agrees with a separate double-precision recomputation from p and
        // b.
        EXPECT_NEAR(res, maxResidual(p, b, D), 1e-6);
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x) EXPECT_NEAR(p(x, y), ref[y * W + x], 1e-4);
        // The residual grid's ring stays 0 for every domain type.
        EXPECT_TRUE(testing::ringIsZero(r));
    }
}

TEST(RedBlackSOR, IterationSchedule) {
    const std::uint32_t W = 66, H = 66;
    FloatGrid b(W, H), p(W, H), r(W, H);
    fillRandom(b, 9u);
    std::int32_t it = 0;
    // Tolerance 0 never converges: batches 4, 4, 4, 4, then 5 up to the limit.
    solvePoissonSOR(1000, &it, 0.0f, p, b, r, nullptr, 2.0f);
    // 16 sweeps in batches of 4, then batches of 5: 16 + 5 × 197 = 1001 is the first count not
    // below 1000.
    EXPECT_EQ(it, 1001);
    solvePoissonSOR(10, &it, 0.0f, p, b, r, nullptr, 2.0f);
    // Counts 4, 8, 12: the limit of 10 is overshot, since a batch always runs to its end.
    EXPECT_EQ(it, 12);
    // No sweeps allowed: the residual is max |b|.
    EXPECT_EQ(solvePoissonSOR(0, &it, 0.0f, p, b, r, nullptr, 2.0f), absMax(b));
    EXPECT_EQ(it, 0);
    // b = 0: nothing to do, p = 0.
    FloatGrid zero(W, H);
    p.fill(5.0f);
    // With b = 0 the initial guess writes 0 over the 5s, and the residual 0 is within tolerance,
    // so no sweeps run.
    EXPECT_EQ(solvePoissonSOR(1000, &it, 0.01f, p, zero, r, nullptr, 2.0f), 0.0f);
    EXPECT_EQ(it, 0);
    EXPECT_EQ(absMax(p), 0.0f);
}

TEST(RedBlackSOR, OptimalOmega) {
    const double rho = std::cos(3.14159265358979323846 / 67.0);
    // Same formula as naiveSolve with both sides 66, so rho = cos(pi / 67).
    EXPECT_NEAR(sorOptimalOmega(66, 66), 2.0 / (1.0 + std::sqrt(1.0 - rho * rho)), 1e-5);
    EXPECT_NEAR(sorOptimalOmega(66, 66), 1.9105, 1e-4);
    // A large non-square grid still stays below 2, the bound of 0 < omega < 2 for convergent SOR.
    EXPECT_LT(sorOptimalOmega(1922, 1082), 2.0f);
}

// Default-constructed device grids with no kernels available: the solve is expected to return NaN
// and reset the iteration count from 3 to 0.
TEST(RedBlackSOR, GpuRequestWithoutKernelsReportsFailure) {
    FloatGrid b(6, 6), p(6, 6), r(6, 6);
    fmr::CUDAFloatGrid dp, db, dr, scratch;
    fmr::ProjectionDeviceGrids device;
    device.pressure = &dp;
    device.rhs = &db;
    device.residual = &dr;
    device.reductionScratch = &scratch;
    std::int32_t it = 3;
    EXPECT_TRUE(std::isnan(solvePoissonSOR(100, &it, 0.01f, p, b, r, &device, 2.0f)));
    EXPECT_EQ(it, 0);
}

// ------------------------------------------------------------------- projection

struct Fields {
    std::uint32_t W, H;
    FloatGrid u, v, source, residual, rhs, pressure;
    Fields(std::uint32_t nx, std::uint32_t ny)
        : W(nx + 2),
          H(ny + 2),
          u(W, H),
          v(W, H),
          source(W, H),
          residual(W, H),
          rhs(W, H),
          pressure(W, H) {}

    // Divergence of cell (x, y) from its right and left u faces and its top and bottom v faces;
    // the opposite sign of what computeNegDivergence writes.
    float divergence(std::uint32_t x, std::uint32_t y) const {
        return u(x, y) - u(x - 1, y) + v(x, y) - v(x, y - 1);
    }
};

void runProjection(Fields& f, SimulationParameters& params, Multigrid* mg,
                   FloatGrid* mask = nullptr, FloatGrid* solidU = nullptr,
                   FloatGrid* solidV = nullptr, std::int32_t* iterations = nullptr,
                   double* seconds = nullptr) {
    // Fallback outputs so callers may leave iterations and seconds null.
    std::int32_t it = 1;
    double secs = 0.0;
    FluidKernels2D::project(mg, mask, solidU, solidV, f.u, f.v, f.source, f.residual, f.rhs,
                            f.pressure, nullptr, params, true, iterations ? iterations : &it,
                            seconds ? seconds : &secs, nullptr);
}

// True when the 3x3 block around (x, y) holds any nonzero mask cell, which keeps cells next to
// obstacles out of the divergence check; it reads x ± 1 and y ± 1, so callers keep x and y at
// least 1 from the edge.
bool solidNear(const FloatGrid* mask, std::uint32_t x, std::uint32_t y) {
    if (!mask) return false;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if ((*mask)(x + dx, y + dy) != 0.0f) return true;
    return false;
}

// Interior cells away from the ring and from obstacles reach div = h * source
// (closed domain) or h * source - domainType * p (open domains) within the
// tolerance.
void expectProjectedDivergence(const Fields& f, const SimulationParameters& params,
                               const FloatGrid* mask) {
    const float h = static_cast<float>(params.cellSize);
    const float tol = static_cast<float>(params.solverTolerance);
    int checked = 0;
    // Bounds keep two cells from each edge, skipping cells whose faces touch the ring.
    for (std::uint32_t y = 2; y + 2 < f.H; ++y)
        for (std::uint32_t x = 2; x + 2 < f.W; ++x) {
            if (solidNear(mask, x, y)) continue;
            // For example h = 0.5 and source 0.4 in a closed domain (domainType 0) give a target
            // divergence of 0.2.
            const float expected =
                h * f.source(x, y) - static_cast<float>(params.domainType) * f.pressure(x, y);
            // The extra 1% and 1e-5 over the solver tolerance absorb float rounding in the
            // divergence.
            ASSERT_NEAR(f.divergence(x, y), expected, tol * 1.01f + 1e-5f) << x << "," << y;
            ++checked;
        }
    // Guards against the check passing without testing any cell, as when a mask covers every
    // candidate.
    EXPECT_GT(checked, 0);
}

// Ring velocities may only point outward: the left and bottom faces are expected to be ≤ 0, the
// right and top ≥ 0, and every corner 0.
void expectBorderRule(const Fields& f) {
    for (std::uint32_t y = 0; y < f.H; ++y) {
        EXPECT_LE(f.u(0, y), 0.0f);
        EXPECT_GE(f.u(f.W - 1, y), 0.0f);
    }
    for (std::uint32_t x = 0; x < f.W; ++x) {
        EXPECT_LE(f.v(x, 0), 0.0f);
        EXPECT_GE(f.v(x, f.H - 1), 0.0f);
    }
    for (const FloatGrid* g : {&f.u, &f.v}) {
        EXPECT_EQ((*g)(0, 0), 0.0f);
        EXPECT_EQ((*g)(f.W - 1, 0), 0.0f);
        EXPECT_EQ((*g)(0, f.H - 1), 0.0f);
        EXPECT_EQ((*g)(f.W - 1, f.H - 1), 0.0f);
    }
}

TEST(Projection, ClosedDomainUsesMultigridAndRemovesDivergence) {
    Fields f(48, 40);
    fillRandom(f.u, 1u);
    fillRandom(f.v, 2u);
    fillRandom(f.source, 3u, 0.0f, 0.5f);
    SimulationParameters params;
    params.domainType = 0.0;
    params.cellSize = 0.5;
    Multigrid mg;
    mg.resize(48, 40);
    std::int32_t it = 1;
    double secs = 0.0;
    runProjection(f, params, &mg, nullptr, nullptr, nullptr, &it, &secs);
    // With a Multigrid and a closed domain the solver reported is 4, converging within 10 cycles.
    EXPECT_EQ(params.pressureSolverUsed, 4);
    EXPECT_GT(it, 0);
    EXPECT_LE(it, 10);
    EXPECT_GE(secs, 0.0);
    EXPECT_TRUE(testing::ringIsZero(f.pressure));  // boundary values are not set
    expectProjectedDivergence(f, params, nullptr);
    expectBorderRule(f);
}

TEST(Projection, SORForOpenDomainsAndClosedWithoutMultigrid) {
    for (double domainType : {2.0, 1.0, 0.0}) {
        SCOPED_TRACE(domainType);
        Fields f(30, 20);
        fillRandom(f.u, 11u);
        fillRandom(f.v, 12u);
        fillRandom(f.source, 13u, 0.0f, 0.5f);
        SimulationParameters params;
        params.domainType = domainType;
        // Preset to 4, but with no Multigrid the run is expected to report 1 for every domain
        // type, the closed one included.
        params.pressureSolverUsed = 4;
        runProjection(f, params, nullptr);
        EXPECT_EQ(params.pressureSolverUsed, 1);
        expectProjectedDivergence(f, params, nullptr);
        expectBorderRule(f);
    }
}

TEST(Projection, DivergenceSourceRingDoesNotReachThePressureBoundary) {
    Fields f(20, 20);
    // With a source of 3 on the ring as well, the rhs and pressure rings must still stay 0.
    f.source.fill(3.0f);  // ring included
    SimulationParameters params;
    runProjection(f, params, nullptr);
    EXPECT_TRUE(testing::ringIsZero(f.rhs));
    EXPECT_TRUE(testing::ringIsZero(f.pressure));
}

TEST(Projection, DivergenceFreeOpenFieldOnlyGetsTheBorderRule) {
    Fields f(16, 12);
    f.u.fill(0.75f);
    f.v.fill(-0.5f);
    SimulationParameters params;
    std::int32_t it = 9;
    // Constant u and v have zero interior divergence, so no iterations run (it goes from 9 to 0)
    // and pressure stays 0; of the ring faces only the inflowing ones are cleared: left u (0.75)
    // and top v (-0.5), while right u and bottom v keep their values.
    runProjection(f, params, nullptr, nullptr, nullptr, nullptr, &it);
    EXPECT_EQ(it, 0);
    EXPECT_EQ(absMax(f.pressure), 0.0f);
    for (std::uint32_t y = 1; y + 1 < f.H; ++y) {
        EXPECT_EQ(f.u(0, y), 0.0f);
        EXPECT_EQ(f.u(f.W - 1, y), 0.75f);
        for (std::uint32_t x = 1; x + 1 < f.W; ++x) {
            EXPECT_EQ(f.u(x, y), 0.75f);
            EXPECT_EQ(f.v(x, y), -0.5f);
        }
    }
    for (std::uint32_t x = 1; x + 1 < f.W; ++x) {
        EXPECT_EQ(f.v(x, 0), -0.5f);
        EXPECT_EQ(f.v(x, f.H - 1), 0.0f);
    }
    expectBorderRule(f);
}

TEST(Projection, ObstaclesGetTheirVelocityOnFluidSolidFaces) {
    for (bool moving : {false, true}) {
        SCOPED_TRACE(moving);
        Fields f(32, 24);
        fillRandom(f.u, 31u);
        fillRandom(f.v, 32u);
        FloatGrid mask(f.W, f.H), su(f.W, f.H), sv(f.W, f.H);
        // The obstacle fills x 10..16, y 8..13, so u(9, y) and u(16, y) are its left and right
        // faces and v(x, 7) and v(x, 13) its bottom and top faces.
        for (std::uint32_t y = 8; y < 14; ++y)
            for (std::uint32_t x = 10; x < 17; ++x) mask(x, y) = 1.0f;
        su.fill(0.25f);
        sv.fill(-0.125f);
        SimulationParameters params;
        params.domainType = 0.0;
        Multigrid mg;
        mg.resize(32, 24);
        runProjection(f, params, &mg, &mask, moving ? &su : nullptr, moving ? &sv : nullptr);
        // Still obstacles expect 0 on those faces; moving ones expect the values of the solid
        // velocity layers.
        const float eu = moving ? 0.25f : 0.0f, ev = moving ? -0.125f : 0.0f;
        for (std::uint32_t y = 8; y < 14; ++y) {
            EXPECT_EQ(f.u(9, y), eu);   // fluid | solid
            EXPECT_EQ(f.u(16, y), eu);  // solid | fluid
        }
        for (std::uint32_t x = 10; x < 17; ++x) {
            EXPECT_EQ(f.v(x, 7), ev);
            EXPECT_EQ(f.v(x, 13), ev);
        }
        expectProjectedDivergence(f, params, &mask);
    }
}

TEST(Projection, AbsentObstacleVelocityMeansStillObstacle) {
    Fields f(12, 12);
    fillRandom(f.u, 41u);
    fillRandom(f.v, 42u);
    FloatGrid mask(f.W, f.H), su(f.W, f.H);
    mask(6, 6) = 1.0f;
    su.fill(1.0f);
    SimulationParameters params;
    // With su given but sv null, the u faces of the obstacle cell are still expected to be 0 even
    // though su is 1, so the solid velocity is applied only when both layers are given.
    runProjection(f, params, nullptr, &mask, &su, nullptr);  // y layer absent
    EXPECT_EQ(f.u(5, 6), 0.0f);
    EXPECT_EQ(f.u(6, 6), 0.0f);
    EXPECT_EQ(f.v(6, 5), 0.0f);
    EXPECT_EQ(f.v(6, 6), 0.0f);
}

TEST(Projection, NotANumberResidualThrows) {
    Fields f(10, 10);
    f.u(4, 4) = std::numeric_limits<float>::quiet_NaN();
    // Domain type 2 goes through SOR and 0 through the multigrid; both are expected to throw with
    // an empty location.
    for (double domainType : {2.0, 0.0}) {
        SimulationParameters params;
        params.domainType = domainType;
        Multigrid mg;
        mg.resize(10, 10);
        try {
            runProjection(f, params, &mg);
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.message, "Floating point error during linear solving");
            EXPECT_STREQ(e.location, "");
        }
    }
}

TEST(Projection, GpuRequestWithoutKernelsThrows) {
    Fields f(6, 6);
    SimulationParameters params;
    std::int32_t it = 0;
    double secs = 0.0;
    fmr::ProjectionDeviceGrids device;  // no driver, no kernels
    // Unlike solvePoissonSOR, which returns NaN for the same kind of device request, the
    // projection is expected to throw.
    EXPECT_THROW(
        FluidKernels2D::project(nullptr, nullptr, nullptr, nullptr, f.u, f.v, f.source, f.residual,
                                f.rhs, f.pressure, &device, params, false, &it, &secs, nullptr),
        Exception);
}

TEST(Projection, NegDivergenceAndGradientStencils) {
    // A 5x4 grid has a 3x2 interior.
    FloatGrid u(5, 4), v(5, 4), b(5, 4), p(5, 4);
    fillRandom(u, 51u);
    fillRandom(v, 52u);
    fillRandom(p, 53u);
    // b starts at 9 to show that computeNegDivergence writes 0 over the ring.
    b.fill(9.0f);
    computeNegDivergence(b, u, v);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) {
            const bool ring = x == 0 || y == 0 || x == 4 || y == 3;
            EXPECT_EQ(b(x, y), ring ? 0.0f : u(x - 1, y) - u(x, y) + v(x, y - 1) - v(x, y));
        }
    FloatGrid u0, v0;
    u0.copyFrom(u);
    v0.copyFrom(v);
    subtractPressureGradient(u, v, p);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) {
            const bool ring = x == 0 || y == 0 || x == 4 || y == 3;
            // Forward differences p(x + 1) - p(x) and p(y + 1) - p(y) act on interior faces only;
            // the ring of u and v is left at its old values.
            EXPECT_EQ(u(x, y), ring ? u0(x, y) : u0(x, y) - (p(x + 1, y) - p(x, y)));
            EXPECT_EQ(v(x, y), ring ? v0(x, y) : v0(x, y) - (p(x, y + 1) - p(x, y)));
        }
}

}  // namespace
}  // namespace fmr

// The multigrid V-cycle and the solve that repeats it until the level-0 residual is
// small enough, stalls at the float round-off floor, or keeps growing.

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <vector>

#include "fluid/Multigrid.h"
#include "fluid/MultigridResidual.h"
#include "runtime/Exception.h"
#include "runtime/GridMath.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/SimdMax.h"

namespace fmr {

namespace {

// In float the residual stalls at a few ulps of the solution (4 to 8 times
// FLT_EPSILON * max|x| in practice, whatever the tolerance). A residual at this floor
// is as converged as the arithmetic allows; growth is counted as divergence only well
// above it, where it cannot be rounding noise.
constexpr float kRoundoffFactor = 8.0f * FLT_EPSILON;
constexpr float kGrowthMargin = 4.0f;

// Sum of squares in double, in fixed row blocks added in order, so the result does
// not depend on the thread count.
double sumSquaresOrdered(const FloatGrid& g) {
    constexpr int kBlocks = 64;
    std::array<double, kBlocks> partial{};
    const std::size_t H = g.ny;
    const std::size_t W = g.nx;
    forRows(0, kBlocks, W * H / kBlocks + 1,
            [=, &g, &partial](std::size_t first, std::size_t last) {
                for (int blk = int(first); blk < int(last); ++blk) {
                    const std::size_t y0 = H * blk / kBlocks;
                    const std::size_t y1 = H * (blk + 1) / kBlocks;
                    double s = 0.0;
                    for (std::size_t i = y0 * W; i < y1 * W; ++i) {
                        const double v = g.data[i];
                        s += v * v;
                    }
                    partial[blk] = s;
                }
            });
    double total = 0.0;
    for (double s : partial) total += s;
    return total;
}

// Largest |a| and |b| over two grids of one size, NaN kept visible.
void absMaxPair(const FloatGrid& a, const FloatGrid& b, float* aMax, float* bMax) {
    float ma = 0.0f, mb = 0.0f;
    std::mutex merge;
    forRows(0, std::ptrdiff_t(a.size()), 1,
            [=, &a, &b, &ma, &mb, &merge](std::size_t first, std::size_t last) {
                float la = 0.0f, lb = 0.0f;
                for (std::size_t i = first; i < last; ++i) {
                    la = maxKeepNaN(la, std::fabs(a.data[i]));
                    lb = maxKeepNaN(lb, std::fabs(b.data[i]));
                }
                std::lock_guard<std::mutex> lock(merge);
                ma = maxKeepNaN(ma, la);
                mb = maxKeepNaN(mb, lb);
            });
    *aMax = ma;
    *bMax = mb;
}

void zeroRing(FloatGrid& g) {
    const std::size_t W = g.nx;
    const std::size_t H = g.ny;
    if (W == 0 || H == 0) return;
    std::fill(g.data, g.data + W, 0.0f);
    std::fill(g.data + (H - 1) * W, g.data + H * W, 0.0f);
    for (std::size_t y = 1; y + 1 < H; ++y) {
        g.data[y * W] = 0.0f;
        g.data[y * W + W - 1] = 0.0f;
    }
}

// The first guess on a level that has none yet: x = b / 4 on the interior.
void firstGuess(FloatGrid& x, const FloatGrid& b) {
    const std::size_t W = x.nx;
    const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(x.ny) - 2;
    forRows(1, rows + 1, W, [=, &x, &b](std::size_t first, std::size_t last) {
        for (std::ptrdiff_t yy = std::ptrdiff_t(first); yy < std::ptrdiff_t(last); ++yy) {
            const std::size_t y = static_cast<std::size_t>(yy);
            for (std::size_t xi = 1; xi + 1 < W; ++xi)
                x.data[y * W + xi] = 0.25f * b.data[y * W + xi];
        }
    });
}

// x += the prolongated correction, over the whole grid.
void addCorrection(FloatGrid& x, const FloatGrid& correction) {
    float* xd = x.data;
    const float* rd = correction.data;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(x.size());
    forRows(0, n, 1, [=](std::size_t first, std::size_t last) {
        for (std::ptrdiff_t i = std::ptrdiff_t(first); i < std::ptrdiff_t(last); ++i)
            xd[i] = 1.0f * rd[i] + xd[i];
    });
}

}  // namespace

using multigrid::Coefficients;
using multigrid::coefficientsFor;
using multigrid::isotropicResidual;
using multigrid::ResidualStats;

// What a solve watches from cycle to cycle to decide whether to go on.
struct Multigrid::Convergence {
    float res = 0.0f;            // largest |residual| (of b before the first cycle)
    float bMax = 0.0f;           // largest |b|
    float ePrev = 0.0f;          // 2-norm of the residual before the latest cycle
    float lastNorm = 0.0f;       // 2-norm of the latest level-0 residual
    float roundoffFloor = 0.0f;  // residual at which float rounding stalls the solve
    int growth = 0;              // cycles whose norm grew above the floor

    // Before the first cycle: b's norm (only needed with more than one cycle) and
    // its largest magnitude.
    static Convergence of(const FloatGrid& b, std::int32_t maxCycles) {
        Convergence w;
        w.ePrev = static_cast<std::uint32_t>(maxCycles) > 1u
                      ? static_cast<float>(std::sqrt(sumSquaresOrdered(b)))
                      : 0.0f;
        absMaxPair(b, b, &w.bMax, &w.res);
        return w;
    }

    // Counts a cycle whose residual norm grew while well above the round-off floor
    // (growth at the floor is float noise, not divergence); the third ends the solve
    // with SolverDivergenceException, count set to the cycles done.
    void countGrowth(std::int32_t cycle, std::int32_t& count) {
        const float e = lastNorm;
        if (e > ePrev && res > kGrowthMargin * roundoffFloor) {
            logLine(logError, "MG #", cycle, " err = ", double(res), " rho = ", double(e / ePrev));
            ++growth;
            if (growth > 2) {
                logLine(logDebug, "MG: bad convergence, aborting");
                count = cycle;
                throw SolverDivergenceException("Solver aborted: divergent solution", "");
            }
        }
        ePrev = e;
    }

    // The level-0 residual r = b - A x after a cycle, its maxima and norm in one pass.
    void measure(const Coefficients& levelZero, FloatGrid& r, const FloatGrid& b,
                 const FloatGrid& x, std::vector<double>& rowSums) {
        ResidualStats stats;
        stats.rowSums = &rowSums;
        isotropicResidual(levelZero, r, b, x, false, &stats);
        res = stats.rMax;
        const float xMax = stats.xMax;
        lastNorm = static_cast<float>(std::sqrt(stats.sumSquares));
        roundoffFloor = kRoundoffFactor * std::max(xMax, bMax);
    }

    bool converged(float tolerance) const {
        return res <= tolerance || res <= roundoffFloor || std::isnan(res);
    }
};

void Multigrid::vcycle(bool first, std::uint32_t k, int gamma, int preSmooth, int postSmooth) {
    if (!keepGoing(cycle, std::max(cycle + 1, progressTotal))) return;

    FloatGrid& x = *solutions_[k];
    FloatGrid& b = *rightHandSides_[k];
    if (k + 1 >= levels_.size()) {
        smooth(k, 1, x, b);
        return;
    }
    if (first) {
        firstGuess(x, b);
        smooth(k, preSmooth - 1, x, b);
    } else {
        smooth(k, preSmooth, x, b);
    }

    const Level& lv = levels_[k];
    FloatGrid& r = *residuals_[k];
    // Full coarsening needs only the red residuals; a line kept one-to-one needs all.
    residual(k, r, b, x, lv.halveX && lv.halveY);
    restrictResidual(k);

    FloatGrid& xc = *solutions_[k + 1];
    for (int g = 0; g < gamma; ++g) {
        fmr::fill(xc, 0.0f);  // on the row team: the coarse grid is a quarter of the fine one
        vcycle(false, k + 1, gamma, preSmooth, postSmooth);
    }

    prolongate(k, xc, r);
    addCorrection(x, r);
    smooth(k, postSmooth, x, b);
}

void Multigrid::requireLevelZeroShape(const FloatGrid& x, const FloatGrid& b) const {
    if (levels_.empty()) throw 0;
    const FloatGrid& r0 = *residuals_[0];
    if (r0.nx != x.nx || r0.ny != x.ny || r0.nx != b.nx || r0.ny != b.ny) throw 0;
}

void Multigrid::attach(FloatGrid& x, FloatGrid& b, ProgressReceiver* progressReceiver) {
    receiver = progressReceiver;
    solutions_[0] = &x;
    rightHandSides_[0] = &b;
}

void Multigrid::runCycles(FloatGrid& x, const FloatGrid& b, std::int32_t maxCycles, float tolerance,
                          Convergence& watch, std::int32_t& count) {
    FloatGrid& r = *residuals_[0];
    const Coefficients levelZero =
        coefficientsFor(levels_[0].hx, levels_[0].hy, spacing_[0].sx, spacing_[0].sy);
    for (;;) {
        if (cycle > 0) watch.countGrowth(cycle, count);
        vcycle(cycle == 0, 0, 1, 2, 2);
        watch.measure(levelZero, r, b, x, rowSums_);
        if (!keepGoing(cycle, std::max(cycle + 1, progressTotal))) {
            logLine(logDebug, "Solver aborted!");
            return;
        }
        ++cycle;
        if (watch.converged(tolerance) || cycle >= maxCycles) return;
    }
}

float Multigrid::solve(FloatGrid& x, FloatGrid& b, std::int32_t* iterations, std::int32_t maxCycles,
                       float tolerance, ProgressReceiver* progressReceiver) {
    requireLevelZeroShape(x, b);
    // The caller's grids are attached for this solve only; whatever way the solve
    // ends, level 0 points at nothing of the caller's afterwards.
    struct Detach {
        Multigrid* mg;
        ~Detach() { mg->detach(); }
    } detachOnExit{this};
    attach(x, b, progressReceiver);
    for (FloatGrid* g : residuals_) zeroRing(*g);

    std::int32_t dummy = 0;
    std::int32_t& count = iterations ? *iterations : dummy;
    Convergence watch = Convergence::of(b, maxCycles);
    cycle = 0;
    progressTotal = count;
    if (watch.res > tolerance && maxCycles > 0) runCycles(x, b, maxCycles, tolerance, watch, count);

    if (cycle > 0) {
        count = cycle;
        return watch.res;
    }
    // Nothing to solve, or stopped during the first cycle: no usable iterate.
    x.fill(0.0f);
    count = 0;
    return watch.res;
}

}  // namespace fmr

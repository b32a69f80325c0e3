#include "fluid/RedBlackSOR.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <numbers>

#include <emmintrin.h>

#include "fluid/ProjectionGPU.h"
#include "fluid/RedBlackRows.h"
#include "runtime/GridMath.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/SimdMax.h"

namespace fmr {

namespace {

// r := b + (sum of neighbours) - D p for the interior cells of rows y0..y1 and 0 in
// their ring columns; returns the largest |r| of those rows (NaN kept). Four cells at
// a time, the scalar expression lane by lane.
float residualRows(FloatGrid& r, const FloatGrid& p, const FloatGrid& b, float D, std::size_t y0,
                   std::size_t y1) {
    const std::size_t W = p.nx;
    const __m128 vD = _mm_set1_ps(D);
    AbsMaxLanes lanes;
    float local = 0.0f;
    for (std::size_t y = y0; y <= y1; ++y) {
        const float* pr = p.data + y * W;
        const float* pu = pr - W;
        const float* pd = pr + W;
        const float* br = b.data + y * W;
        float* rr = r.data + y * W;
        rr[0] = 0.0f;
        rr[W - 1] = 0.0f;
        std::size_t x = 1;
        for (; x + 4 < W; x += 4) {
            const __m128 sum = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(br + x), _mm_loadu_ps(pr + x - 1)),
                                      _mm_loadu_ps(pr + x + 1)),
                           _mm_loadu_ps(pu + x)),
                _mm_loadu_ps(pd + x));
            const __m128 v = _mm_sub_ps(sum, _mm_mul_ps(vD, _mm_loadu_ps(pr + x)));
            _mm_storeu_ps(rr + x, v);
            lanes.add(v);
        }
        for (; x + 1 < W; ++x) {
            const float v = br[x] + pr[x - 1] + pr[x + 1] + pu[x] + pd[x] - D * pr[x];
            rr[x] = v;
            local = maxKeepNaN(local, std::fabs(v));
        }
    }
    return lanes.merge(local);
}

// p := g b over the whole grid; returns max |b| (NaN when b holds one).
float initialGuess(FloatGrid& p, const FloatGrid& b, float g) {
    const std::size_t groups = b.size() / 4;
    const float* bd = b.data;
    float* pd = p.data;
    const __m128 vg = _mm_set1_ps(g);
    float result = 0.0f;
    std::mutex merge;
    forRows(0, std::ptrdiff_t(groups), 4,
            [=, &merge, &result](std::size_t first, std::size_t last) {
                AbsMaxLanes lanes;
                for (std::size_t i = first; i < last; ++i) {
                    const __m128 v = _mm_loadu_ps(bd + 4 * i);
                    _mm_storeu_ps(pd + 4 * i, _mm_mul_ps(vg, v));
                    lanes.add(v);
                }
                const float local = lanes.merge(0.0f);
                std::lock_guard<std::mutex> lock(merge);
                result = maxKeepNaN(result, local);
            });
    for (std::size_t i = 4 * static_cast<std::size_t>(groups); i < b.size(); ++i) {
        pd[i] = g * bd[i];
        result = maxKeepNaN(result, std::fabs(bd[i]));
    }
    return result;
}

}  // namespace

float sorOptimalOmega(unsigned W, unsigned H) {
    // The cosines and their sum in double, the sum rounded to single before halving.
    const float rho = 0.5f * static_cast<float>(std::cos(std::numbers::pi / (double(H) + 1.0)) +
                                                std::cos(std::numbers::pi / (double(W) + 1.0)));
    const float oneMinusRho2 = 1.0f - rho * rho;
    return static_cast<float>(2.0 / (1.0 + std::sqrt(static_cast<double>(oneMinusRho2))));
}

namespace {

// Runs `sweeps` sweeps with relaxation omega and diagonal D, then after(y0, y1) over
// ranges of rows covering the interior once (see redblack::sweeps).
template <class AfterFn>
void runSweeps(FloatGrid& p, const FloatGrid& b, int sweeps, float omega, float diagonal,
               AfterFn&& after) {
    const std::size_t W = p.nx;
    const std::size_t H = p.ny;
    const float omegaOverD = omega / diagonal;
    const float keep = 1.0f - omega;
    const __m128 vOmegaOverD = _mm_set1_ps(omegaOverD);
    const __m128 vKeep = _mm_set1_ps(keep);
    float* pd = p.data;
    const float* bd = b.data;
    auto f = [=](float sum, float centre) { return sum * omegaOverD + keep * centre; };
    auto fv = [=](__m128 sum, __m128 centre) {
        return _mm_add_ps(_mm_mul_ps(sum, vOmegaOverD), _mm_mul_ps(vKeep, centre));
    };
    redblack::sweeps(
        H, sweeps, worthThreads(p),
        [&](std::size_t y, unsigned colour, redblack::Reach reach) {
            float* row = pd + y * W;
            const std::size_t x0 = ((y + colour) & 1u) ? 1 : 2;
            redblack::relaxColour(row, row - W, row + W, bd + y * W, x0, W - 1, f, fv, reach);
        },
        after);
}

// `sweeps` red-black sweeps, then r := b + (sum of neighbours) - D p on the interior
// with its ring 0; returns max |r|.
float sweepsAndResidual(FloatGrid& p, const FloatGrid& b, FloatGrid& r, int sweeps, float omega,
                        float diagonal) {
    const std::size_t W = p.nx;
    const std::size_t H = p.ny;
    float result = 0.0f;
    std::mutex merge;
    runSweeps(p, b, sweeps, omega, diagonal, [&](std::size_t y0, std::size_t y1) {
        const float local = y0 <= y1 ? residualRows(r, p, b, diagonal, y0, y1) : 0.0f;
        std::lock_guard<std::mutex> lock(merge);
        result = maxKeepNaN(result, local);
    });
    std::fill(r.data, r.data + W, 0.0f);
    std::fill(r.data + (H - 1) * W, r.data + H * W, 0.0f);
    return result;
}

}  // namespace

void sweepRedBlackSOR(FloatGrid& p, const FloatGrid& b, int sweeps, float omega, float diagonal) {
    if (p.nx < 3 || p.ny < 3 || sweeps <= 0) return;
    runSweeps(p, b, sweeps, omega, diagonal, [](std::size_t, std::size_t) {});
}

float solvePoissonSOR(std::int32_t maxIterations, std::int32_t* iterations, float tolerance,
                      FloatGrid& p, FloatGrid& b, FloatGrid& r, const ProjectionDeviceGrids* device,
                      float domainType) {
    if (device)
        return solvePoissonSORDevice(maxIterations, iterations, tolerance, *device, domainType);
    if (!p.sameShape(b) || !p.sameShape(r)) throw 0;

    std::int32_t dummy = 0;
    std::int32_t& count = iterations ? *iterations : dummy;

    const unsigned W = p.nx;
    const unsigned H = p.ny;
    const float omegaOpt = sorOptimalOmega(W, H);

    const float D = 4.0f + domainType;
    // The initial guess and max |b| in one parallel pass.
    float residual = initialGuess(p, b, 1.4f / D);
    count = 0;
    if (!(residual > tolerance) || maxIterations == 0) return residual;
    if (W < 3 || H < 3) {
        // No interior: nothing to relax, and the residual cannot change.
        return residual;
    }

    SORSchedule schedule(omegaOpt);
    do {
        schedule.beforeBatch(count);
        residual = sweepsAndResidual(p, b, r, schedule.batch, schedule.omega, D);
        count += schedule.batch;
    } while (residual > tolerance && count < maxIterations);
    return residual;
}

}  // namespace fmr

#include "fluid/RedBlackSOR.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include <emmintrin.h>

#include "fluid/RedBlackRows.h"
#include "runtime/GridMath.h"
#include "runtime/Log.h"

namespace fmr {

namespace {

constexpr std::size_t kParallelCells = 32768;

// Larger of two magnitudes, keeping a NaN visible.
inline float maxKeepNaN(float a, float b) { return (b > a || std::isnan(b)) ? b : a; }

// r := b + (sum of neighbours) - D p on the interior, ring 0; returns max |r|.
float residualMax(FloatGrid& r, const FloatGrid& p, const FloatGrid& b, float D) {
    const std::size_t W = p.nx;
    const std::size_t H = p.ny;
    float result = 0.0f;
    const std::ptrdiff_t lastRow = static_cast<std::ptrdiff_t>(H) - 2;
#pragma omp parallel if (p.size() >= kParallelCells)
    {
        // Four cells at a time, the scalar expression lane by lane; NaNs are
        // tracked apart because the SSE maximum drops them.
        const __m128 vD = _mm_set1_ps(D);
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 vMax = _mm_setzero_ps();
        __m128 vNaN = _mm_setzero_ps();
        float local = 0.0f;
#pragma omp for schedule(static) nowait
        for (std::ptrdiff_t yy = 1; yy <= lastRow; ++yy) {
            const std::size_t y = static_cast<std::size_t>(yy);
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
                vMax = _mm_max_ps(vMax, _mm_and_ps(v, absMask));
                vNaN = _mm_or_ps(vNaN, _mm_cmpunord_ps(v, v));
            }
            for (; x + 1 < W; ++x) {
                const float v = br[x] + pr[x - 1] + pr[x + 1] + pu[x] + pd[x] - D * pr[x];
                rr[x] = v;
                local = maxKeepNaN(local, std::fabs(v));
            }
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, vMax);
        for (float l : lanes) local = maxKeepNaN(local, l);
        if (_mm_movemask_ps(vNaN) != 0) local = std::numeric_limits<float>::quiet_NaN();
#pragma omp critical(fmr_sor_residual)
        result = maxKeepNaN(result, local);
    }
    std::fill(r.data, r.data + W, 0.0f);
    std::fill(r.data + (H - 1) * W, r.data + H * W, 0.0f);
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

void sweepRedBlackSOR(FloatGrid& p, const FloatGrid& b, int sweeps, float omega, float diagonal) {
    const std::size_t W = p.nx;
    const std::size_t H = p.ny;
    if (W < 3 || H < 3 || sweeps <= 0) return;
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
    redblack::sweeps(H, sweeps, p.size() >= kParallelCells, [&](std::size_t y, unsigned colour) {
        float* row = pd + y * W;
        const std::size_t x0 = ((y + colour) & 1u) ? 1 : 2;
        redblack::relaxColour(row, row - W, row + W, bd + y * W, x0, W - 1, f, fv);
    });
}

float solvePoissonSOR(std::int32_t maxIterations, std::int32_t* iterations, float tolerance,
                      FloatGrid& p, FloatGrid& b, FloatGrid& r, bool gpu, CUDAFloatGrid* pDevice,
                      CUDAFloatGrid* bDevice, CUDAFloatGrid* rDevice, float domainType) {
    (void)pDevice;
    (void)bDevice;
    (void)rDevice;
    if (gpu) {
        // The device solve needs the GPU field kernels, which this build lacks.
        logLine(logError, "solvePoissonSOR: GPU pressure solve not available");
        if (iterations) *iterations = 0;
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (!p.sameShape(b) || !p.sameShape(r)) throw 0;

    std::int32_t dummy = 0;
    std::int32_t& count = iterations ? *iterations : dummy;

    const unsigned W = p.nx;
    const unsigned H = p.ny;
    const float omegaOpt = sorOptimalOmega(W, H);

    const float D = 4.0f + domainType;
    scale(p, 1.4f / D, b);
    float residual = absMax(b);
    count = 0;
    if (!(residual > tolerance) || maxIterations == 0) return residual;
    if (W < 3 || H < 3) {
        // No interior: nothing to relax, and the residual cannot change.
        return residual;
    }

    float omega = 1.4f;
    int batch = 4;
    do {
        const std::int32_t n = count;
        if (n > 0) {
            if (n % (4 * batch) == 0) ++batch;
            if (n >= 10) {
                omega = 1.4f + std::min(1.0f, 0.02f * static_cast<float>(n - 10)) * (omegaOpt - 1.4f);
            }
        }
        sweepRedBlackSOR(p, b, batch, omega, D);
        residual = residualMax(r, p, b, D);
        count += batch;
    } while (residual > tolerance && count < maxIterations);
    return residual;
}

}  // namespace fmr

// As in the other solver steps (see QUICKAdvection.cpp): the arithmetic is unchanged.
#pragma GCC optimize("no-trapping-math")

#include "fluid/VorticityConfinement.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstddef>

#include "fluid/FieldOperations.h"
#include "fluid/ReciprocalSqrt.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

using Index = std::ptrdiff_t;

// The rows of every pass go out in chunks claimed as threads come free: the cost per
// row is far from even (subnormal velocities at the edge of the flow take the
// processor's slow path), and fixed blocks left most threads waiting for the one
// holding that edge. W x H is the velocity's shape; c is 0.5 / h.

// The curl of the cell-centred velocity into the interior of w.
void curlOfCellVelocity(const FloatGrid& u, const FloatGrid& v, FloatGrid& w, Index W, Index H,
                        float c) {
    const float* U = u.data;
    const float* V = v.data;
    float* Wv = w.data;
    forRows(1, H - 1, W, [=](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y) {
            const float* un = U + (y + 1) * W;
            const float* us = U + (y - 1) * W;
            const float* vs = V + (y - 1) * W;
            const float* v0 = V + y * W;
            float* row = Wv + y * W;
#pragma omp simd
            for (Index x = 1; x <= W - 2; ++x) {
                float ucN = (un[x - 1] + un[x]) * 0.5f;
                float ucS = (us[x - 1] + us[x]) * 0.5f;
                float vcE = (vs[x + 1] + v0[x + 1]) * 0.5f;
                float vcW = (vs[x - 1] + v0[x - 1]) * 0.5f;
                row[x] = c * ((vcE - vcW) - (ucN - ucS));
            }
        }
    });
}

// The confinement force on the interior: the normalised gradient of |w| crossed with
// w, four cells at a time, the scalar expression lane by lane.
void confinementForce(const FloatGrid& w, FloatGrid& fx, FloatGrid& fy, Index W, Index H, float c) {
    const float* Wv = w.data;
    float* FX = fx.data;
    float* FY = fy.data;
    const __m128 cc = _mm_set1_ps(c);
    const __m128 tiny = _mm_set1_ps(1e-30f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(int(0x80000000u)));
    forRows(1, H - 1, W, [=](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y) {
            const float* w0 = Wv + y * W;
            const float* wn = w0 + W;
            const float* ws = w0 - W;
            float* rowX = FX + y * W;
            float* rowY = FY + y * W;
            Index x = 1;
            for (; x + 4 <= W - 1; x += 4) {
                __m128 east = _mm_and_ps(_mm_loadu_ps(w0 + x + 1), absMask);
                __m128 west = _mm_and_ps(_mm_loadu_ps(w0 + x - 1), absMask);
                __m128 north = _mm_and_ps(_mm_loadu_ps(wn + x), absMask);
                __m128 south = _mm_and_ps(_mm_loadu_ps(ws + x), absMask);
                __m128 gx = _mm_mul_ps(cc, _mm_sub_ps(east, west));
                __m128 gy = _mm_mul_ps(cc, _mm_sub_ps(north, south));
                __m128 len2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gy, gy)), tiny);
                __m128 k = _mm_mul_ps(_mm_loadu_ps(w0 + x), reciprocalSqrt(len2));
                _mm_storeu_ps(rowX + x, _mm_mul_ps(gy, k));
                _mm_storeu_ps(rowY + x, _mm_xor_ps(_mm_mul_ps(gx, k), signMask));
            }
            for (; x <= W - 2; ++x) {
                float gx = c * (std::fabs(w0[x + 1]) - std::fabs(w0[x - 1]));
                float gy = c * (std::fabs(wn[x]) - std::fabs(ws[x]));
                float len2 = (gx * gx + gy * gy) + 1e-30f;
                float k = w0[x] * reciprocalSqrt(len2);
                rowX[x] = gy * k;
                rowY[x] = -(gx * k);
            }
        }
    });
}

// halfS (F of the two cells beside a face) added to each face; the faces next to the
// ghost ring receive no force.
void addForceToFaces(FloatGrid& u, FloatGrid& v, const FloatGrid& fx, const FloatGrid& fy, Index W,
                     Index H, float halfS) {
    const float* FX = fx.data;
    const float* FY = fy.data;
    float* Uw = u.data;
    float* Vw = v.data;
    forRows(2, H - 2, W, [=](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y) {
            const float* fx0 = FX + y * W;
            const float* fy0 = FY + y * W;
            const float* fyn = fy0 + W;
            float* urow = Uw + y * W;
            float* vrow = Vw + y * W;
#pragma omp simd
            for (Index x = 2; x <= W - 3; ++x) {
                urow[x] += halfS * (fx0[x] + fx0[x + 1]);
                vrow[x] += halfS * (fy0[x] + fyn[x]);
            }
        }
    });
}

}  // namespace

void vorticityConfinement(FloatGrid& u, FloatGrid& v, FloatGrid& w, FloatGrid& fx, FloatGrid& fy,
                          float h, float s) {
    const Index W = u.nx;
    const Index H = u.ny;
    if (W < 3 || H < 3) return;
    const float c = 0.5f / h;
    curlOfCellVelocity(u, v, w, W, H, c);
    extendIntoGhostRing(w);
    confinementForce(w, fx, fy, W, H, c);
    // No force in the ghost ring.
    setBorder(fx, 0.0f);
    setBorder(fy, 0.0f);
    addForceToFaces(u, v, fx, fy, W, H, 0.5f * s);
}

}  // namespace fmr

#pragma once
// The vorticity confinement's work on one row, for its own passes
// (VorticityConfinement.cpp) and for the velocity step's fused pass, which takes the
// curl, the force and the faces of rows as soon as the rows they read are ready.
// Grids are W wide, element y * W + x, u on the east and v on the north faces; c is
// 0.5 / h. Each function reads the rows named and writes row y of its output only
// (curlRingOfRow: the ghost cells of w that row y gives). Pure, no allocation.
//
// Compile with "no-trapping-math" as the callers are (see QUICKAdvection.cpp).

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstddef>

#include "fluid/ReciprocalSqrt.h"
#include "runtime/Parallel.h"

namespace fmr::vorticityrows {

using Index = std::ptrdiff_t;

// The curl of the cell-centred velocity on interior row y of w: reads u rows y - 1 and
// y + 1, v rows y - 1 and y (ghost columns included).
FMR_ALWAYS_INLINE void curlRow(const float* U, const float* V, float* Wv, Index W, Index y,
                               float c) {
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

// The ghost cells of w that row y (interior) gives: its two ghost columns copy their
// neighbours, and the first and last interior rows are copied whole into the ghost
// rows. The same values as extendIntoGhostRing once every row has had its turn.
FMR_ALWAYS_INLINE void curlRingOfRow(float* Wv, Index W, Index H, Index y) {
    float* row = Wv + y * W;
    row[0] = row[1];
    row[W - 1] = row[W - 2];
    if (y == 1)
        for (Index x = 0; x < W; ++x) Wv[x] = row[x];
    if (y == H - 2)
        for (Index x = 0; x < W; ++x) Wv[(H - 1) * W + x] = row[x];
}

// The confinement force on interior row y: the normalised gradient of |w| crossed with
// w, four cells at a time, the scalar expression lane by lane; reads w rows y - 1 to
// y + 1 (ghost ring included).
FMR_ALWAYS_INLINE void forceRow(const float* Wv, float* FX, float* FY, Index W, Index y, float c) {
    const __m128 cc = _mm_set1_ps(c);
    const __m128 tiny = _mm_set1_ps(1e-30f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 signMask = _mm_castsi128_ps(_mm_set1_epi32(int(0x80000000u)));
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

// halfS (F of the two cells beside a face) added to the faces of row y (2 <= y <=
// H - 3) two cells or more from the ghost ring; reads fx row y, fy rows y and y + 1.
FMR_ALWAYS_INLINE void addForceRow(float* Uw, float* Vw, const float* FX, const float* FY, Index W,
                                   Index y, float halfS) {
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

}  // namespace fmr::vorticityrows

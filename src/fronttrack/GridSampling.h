#pragma once

// Point samples of a W x H grid at fractional index coordinates (x, y), shared by
// the semi-Lagrangian advection of cell fields and of face velocities. Inline: they
// sit in the innermost loops.
//
// bilinear: the coordinate is clamped to [0, W-1] x [0, H-1] (NaN counts as below
// 0) and the usual blend of the four surrounding values is returned; the last
// column/row is reached with fraction 1 from the cell before it. Needs W, H >= 2.
//
// limitedCubic: inside [1, W-2] x [1, H-2] a Catmull-Rom sample in x and a cubic
// Hermite with central slopes in y, limited to the range of the four nearest values
// (so advection creates no new extrema); elsewhere, and on grids too small for the
// 4 x 4 stencil (W or H below 4), the bilinear sample.

#include <xmmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "runtime/FloatGrid.h"

namespace fmr::sampling {

inline float clampCoordinate(float s, std::uint32_t n) {
    const float top = float(n - 1);
    return s >= 0.0f ? (s < top ? s : top) : 0.0f;
}

inline float bilinear(const float* g, std::uint32_t W, std::uint32_t H, float sx, float sy) {
    const float x = clampCoordinate(sx, W);
    const float y = clampCoordinate(sy, H);
    std::uint32_t i = std::uint32_t(x);
    std::uint32_t j = std::uint32_t(y);
    if (i == W - 1) i = W - 2;
    if (j == H - 1) j = H - 2;
    const float fx = x - float(i);
    const float fy = y - float(j);
    const float* r0 = g + std::size_t(j) * W + i;
    const float* r1 = r0 + W;
    const float a = r0[0] + (r0[1] - r0[0]) * fx;
    const float b = r1[0] + (r1[1] - r1[0]) * fx;
    return a + (b - a) * fy;
}

inline float bilinear(const FloatGrid& g, float sx, float sy) {
    return bilinear(g.data, g.nx, g.ny, sx, sy);
}

inline float limitedCubic(const float* g, std::uint32_t W, std::uint32_t H, float X, float Y) {
    if (!(X >= 1.0f && X <= float(W - 2) && Y >= 1.0f && Y <= float(H - 2)) || W < 4 || H < 4)
        return bilinear(g, W, H, X, Y);
    std::uint32_t i = std::uint32_t(X);
    std::uint32_t j = std::uint32_t(Y);
    if (i == W - 2) i = W - 3;
    if (j == H - 2) j = H - 3;
    // The limit: the range of the four nearest values. Where they are all equal the
    // limited sample is that value whatever the cubic gives, so it is not formed.
    const float* c = g + std::size_t(j) * W + i;
    const float a = c[0], b = c[1], e = c[W], f = c[W + 1];
    const float lo = std::min(std::min(a, b), std::min(e, f));
    const float hi = std::max(std::max(a, b), std::max(e, f));
    if (lo == hi) return lo;
    const float t = X - float(i);
    const float s = Y - float(j);
    const float t2 = t * t;
    const float m1 = (1.0f - 0.5f * t) * t2 - 0.5f * t;
    const float p0 = (1.5f * t - 2.5f) * t2 + 1.0f;
    const float p1 = (2.0f - 1.5f * t) * t2 + 0.5f * t;
    const float p2 = (0.5f * t - 0.5f) * t2;
    // The four rows' Catmull-Rom values at once: load the 4 x 4 block row by row,
    // transpose to columns, and sum weight times column in the scalar order
    // ((m1 a + p0 b) + p1 c) + p2 d, so every lane has the scalar result's bits.
    __m128 colA = _mm_loadu_ps(c - W - 1);
    __m128 colB = _mm_loadu_ps(c - 1);
    __m128 colC = _mm_loadu_ps(c + W - 1);
    __m128 colD = _mm_loadu_ps(c + 2 * std::size_t(W) - 1);
    _MM_TRANSPOSE4_PS(colA, colB, colC, colD);
    __m128 rows = _mm_mul_ps(_mm_set1_ps(m1), colA);
    rows = _mm_add_ps(rows, _mm_mul_ps(_mm_set1_ps(p0), colB));
    rows = _mm_add_ps(rows, _mm_mul_ps(_mm_set1_ps(p1), colC));
    rows = _mm_add_ps(rows, _mm_mul_ps(_mm_set1_ps(p2), colD));
    alignas(16) float r[4];
    _mm_store_ps(r, rows);
    const float rm = r[0], r0 = r[1], r1 = r[2], r2 = r[3];
    const float g0 = 0.5f * (r1 - rm);
    const float g1 = 0.5f * (r2 - r0);
    const float d = r1 - r0;
    const float value =
        (((-2.0f * g0 + 3.0f * d - g1) + (-2.0f * d + g0 + g1) * s) * s + g0) * s + r0;
    return lo > value ? lo : std::min(hi, value);
}

inline float limitedCubic(const FloatGrid& g, float X, float Y) {
    return limitedCubic(g.data, g.nx, g.ny, X, Y);
}

}  // namespace fmr::sampling

#pragma once
// The row kernels of the scalar QUICK advection (QUICKAdvection.h), for its own loop
// and for the fused passes of the scalar step, which advect a row of one field and go
// on with the rows of the next stage while the row is in the cache. A row's cells are
// computed by the same operations whichever loop calls them.
//
// Include after "#pragma GCC optimize("no-trapping-math")", as QUICKAdvection.cpp
// does: it lets the compiler turn the upwind selects into blends, the arithmetic
// unchanged. Pure functions on the rows they are given; no allocation.

#include <cstddef>
#include <type_traits>

#include "fluid/QUICKAdvection.h"
#include "runtime/Parallel.h"

namespace fmr::quickrows {

using Index = std::ptrdiff_t;

// Row pointers of one interior row y. Rows beyond the grid are never read: the
// y-direction QUICK branch is only taken for 1 < y < H-2, and for the other rows
// the far pointers alias the near ones.
struct ScalarRow {
    const float* qm2;
    const float* qm1;
    const float* q0;
    const float* qp1;
    const float* qp2;
    const float* u0;   // u of row y: u0[x-1] west face, u0[x] east face
    const float* vm1;  // v of row y-1: south faces
    const float* v0;   // v of row y: north faces
    const float* src;  // source row or null
    float* out;
    float* prev;
};

struct ScalarConstants {
    float invH;
    float a, b, c;
    float dissipation;
    float upper;
};

template <bool NonConservative, bool QX, bool QY>
FMR_ALWAYS_INLINE float advectionRate(const ScalarRow r, Index x, float invH) {
    const float* q = r.q0;
    float uE = r.u0[x];
    float uW = r.u0[x - 1];
    float vN = r.v0[x];
    float vS = r.vm1[x];
    float X, Y;
    if constexpr (!NonConservative) {
        if constexpr (QX) {
            float qE = quickFaceValue(uE, q[x - 1], q[x], q[x + 1], q[x + 2]);
            float qW = quickFaceValue(uW, q[x - 2], q[x - 1], q[x], q[x + 1]);
            X = uE * qE - uW * qW;
        } else {
            float forward = uE * q[x] - uW * q[x - 1];
            float backward = uE * q[x + 1] - uW * q[x];
            X = (uE + uW >= 0.0f) ? forward : backward;
        }
        if constexpr (QY) {
            float qN = quickFaceValue(vN, r.qm1[x], q[x], r.qp1[x], r.qp2[x]);
            float qS = quickFaceValue(vS, r.qm2[x], r.qm1[x], q[x], r.qp1[x]);
            Y = vN * qN - vS * qS;
        } else {
            float forward = vN * q[x] - vS * r.qm1[x];
            float backward = vN * r.qp1[x] - vS * q[x];
            Y = (vN + vS >= 0.0f) ? forward : backward;
        }
    } else {
        float uC = (uW + uE) * 0.5f;
        float vC = (vS + vN) * 0.5f;
        if constexpr (QX) {
            float qE = quickFaceValue(uE, q[x - 1], q[x], q[x + 1], q[x + 2]);
            float qW = quickFaceValue(uW, q[x - 2], q[x - 1], q[x], q[x + 1]);
            X = uC * (qE - qW);
        } else {
            float forward = uC * (q[x] - q[x - 1]);
            float backward = uC * (q[x + 1] - q[x]);
            X = (uC >= 0.0f) ? forward : backward;
        }
        if constexpr (QY) {
            float qN = quickFaceValue(vN, r.qm1[x], q[x], r.qp1[x], r.qp2[x]);
            float qS = quickFaceValue(vS, r.qm2[x], r.qm1[x], q[x], r.qp1[x]);
            Y = vC * (qN - qS);
        } else {
            float forward = vC * (q[x] - r.qm1[x]);
            float backward = vC * (r.qp1[x] - q[x]);
            Y = (vC >= 0.0f) ? forward : backward;
        }
    }
    return -(X + Y) * invH;
}

template <class Range>
FMR_ALWAYS_INLINE float clampToRange(float value, float upper) {
    if constexpr (std::is_same_v<Range, quick::positive>) {
        return value > 0.0f ? value : 0.0f;  // NaN becomes 0
    } else if constexpr (std::is_same_v<Range, quick::temperature>) {
        float limited = upper < value ? upper : value;
        return value >= -273.0f ? limited : -273.0f;  // NaN becomes -273
    } else {
        float limited = upper < value ? upper : value;
        return limited > 0.0f ? limited : 0.0f;
    }
}

template <class Range>
constexpr float fixedUpper() {
    if constexpr (std::is_same_v<Range, quick::smoke>) return 1.5f;
    return 1.0f;
}

template <class Range, class Term, bool QX, bool QY>
FMR_ALWAYS_INLINE void updateCell(const ScalarRow r, Index x, const ScalarConstants k) {
    constexpr bool nonConservative = std::is_same_v<Term, quick::nonConservative>;
    float rate = advectionRate<nonConservative, QX, QY>(r, x, k.invH);
    float q = r.q0[x];
    if constexpr (std::is_same_v<Term, quick::source>) rate = rate + r.src[x];
    if constexpr (std::is_same_v<Range, quick::smoke>) rate = rate - k.dissipation * q;
    float value = q + k.a * (k.b * rate - k.c * r.prev[x]);
    r.out[x] = clampToRange<Range>(value, k.upper);
    r.prev[x] = rate;
}

template <class Range, class Term, bool QY>
inline void plainRow(const ScalarRow r, Index W, const ScalarConstants k) {
    updateCell<Range, Term, false, QY>(r, 1, k);
    const Index last = W - 2;
#pragma omp simd
    for (Index x = 2; x < last; ++x) updateCell<Range, Term, true, QY>(r, x, k);
    if (last > 1) updateCell<Range, Term, false, QY>(r, last, k);
}

template <class Range, class Term>
inline void obstacleRow(const ScalarRow r, Index y, Index W, Index H, const float* mask,
                        const ScalarConstants k) {
    const float* m0 = mask + y * W;
    for (Index x = 1; x <= W - 2; ++x) {
        if (m0[x] != 0.0f) continue;
        bool qx = x > 1 && x < W - 2 && m0[x - 2] == 0.0f && m0[x - 1] == 0.0f &&
                  m0[x + 1] == 0.0f && m0[x + 2] == 0.0f;
        bool qy = y > 1 && y < H - 2 && m0[x - 2 * W] == 0.0f && m0[x - W] == 0.0f &&
                  m0[x + W] == 0.0f && m0[x + 2 * W] == 0.0f;
        if (qx) {
            if (qy)
                updateCell<Range, Term, true, true>(r, x, k);
            else
                updateCell<Range, Term, true, false>(r, x, k);
        } else {
            if (qy)
                updateCell<Range, Term, false, true>(r, x, k);
            else
                updateCell<Range, Term, false, false>(r, x, k);
        }
    }
}

// The row pointers of interior row y (0 < y < H - 1) of a field q and its grids; src
// may be null. The far rows alias the near ones where the y stencil is upwind.
FMR_ALWAYS_INLINE ScalarRow scalarRowAt(const float* q, const float* u, const float* v,
                                        const float* src, float* out, float* prev, Index y, Index W,
                                        Index H) {
    const Index o = y * W;
    const bool qy = y > 1 && y < H - 2;
    ScalarRow r;
    r.q0 = q + o;
    r.qm1 = r.q0 - W;
    r.qp1 = r.q0 + W;
    r.qm2 = qy ? r.q0 - 2 * W : r.qm1;
    r.qp2 = qy ? r.q0 + 2 * W : r.qp1;
    r.u0 = u + o;
    r.vm1 = v + o - W;
    r.v0 = v + o;
    r.src = src ? src + o : nullptr;
    r.out = out + o;
    r.prev = prev + o;
    return r;
}

// The constants of one field's sub-step.
template <class Range>
ScalarConstants scalarConstants(const ScalarAdvectionFields& fields, float inverseCellSize,
                                float dt, float dtPrev) {
    AdamsBashforthCoefficients ab = scalarAdamsBashforthCoefficients(dt, dtPrev);
    ScalarConstants k;
    k.invH = inverseCellSize;
    k.a = ab.a;
    k.b = ab.b;
    k.c = ab.c;
    k.dissipation = fields.densityDissipation;
    k.upper = std::is_same_v<Range, quick::temperature> ? fields.heatCreation : fixedUpper<Range>();
    return k;
}

// Interior row y of a field without obstacles (grids W x H, W >= 3).
template <class Range, class Term>
FMR_ALWAYS_INLINE void advectRow(const ScalarRow r, Index y, Index W, Index H,
                                 const ScalarConstants k) {
    if (y > 1 && y < H - 2)
        plainRow<Range, Term, true>(r, W, k);
    else
        plainRow<Range, Term, false>(r, W, k);
}

}  // namespace fmr::quickrows

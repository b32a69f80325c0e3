#pragma once

// Maxima over floats that keep a NaN visible, scalar and four SSE lanes at a time.
// The solver and the grid arithmetic look at maxima (of a residual, a speed, a field)
// to see a field blow up, and a NaN is how it shows: it must never be dropped. The
// SSE maximum drops it (maxps returns its second operand when either is NaN), so the
// lanes collect NaNs apart in a flag, and a merge reports NaN when the flag is set.
//
// Without a NaN the lane maxima do not depend on the order of the values, so a
// four-lane maximum equals the scalar one. Header-only, inline, for inner loops; no
// state beyond the caller's objects, so any thread may use its own.

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace fmr {

// The larger of a and b, or b when it is NaN: once a NaN is in, the result stays NaN
// (nothing compares above a NaN a).
inline float maxKeepNaN(float a, float b) { return (b > a || std::isnan(b)) ? b : a; }

// Whether any lane of any vector seen held a NaN.
struct NaNLanes {
    __m128 flag = _mm_setzero_ps();

    void see(__m128 v) { flag = _mm_or_ps(flag, _mm_cmpunord_ps(v, v)); }
    // Either of a's or b's lane is NaN.
    void seeEither(__m128 a, __m128 b) { flag = _mm_or_ps(flag, _mm_cmpunord_ps(a, b)); }
    bool any() const { return _mm_movemask_ps(flag) != 0; }
};

// max(|l0|..|l3|, ...) lane by lane over the vectors added, their NaNs collected apart.
struct AbsMaxLanes {
    __m128 max = _mm_setzero_ps();
    NaNLanes nan;

    void add(__m128 v) {
        max = _mm_max_ps(max, _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))));
        nan.see(v);
    }
    // The four lanes folded into a scalar maximum (maxKeepNaN, lane 0 first); NaN when
    // any vector added held one.
    float merge(float scalar) const {
        if (nan.any()) return std::numeric_limits<float>::quiet_NaN();
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, max);
        for (float l : lanes) scalar = maxKeepNaN(scalar, l);
        return scalar;
    }
};

// The largest of four lanes that hold no NaN, folded pairwise.
inline float maxOfLanes(__m128 v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
}

}  // namespace fmr

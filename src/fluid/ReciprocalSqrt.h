#pragma once
// The solver's reciprocal square root (the vorticity confinement's normalisation and
// the step limit): 1 / sqrt(x), both operations rounded in IEEE single precision.
//
// The processors' own approximation (rsqrtss / rsqrtps, about 12 bits) is faster,
// but its low bits come from a table that differs between processor vendors: a
// simulation would then take another course on another machine, and a cache
// simulated on one workstation would not match what a render node simulates from
// the same project. This value is within that approximation's error bound (it is
// exact to the float) and the same on every processor.
//
// reciprocalSqrt(0) is +infinity, of a negative number or NaN a NaN. Pure functions.

#include <xmmintrin.h>

#include <cmath>

#include "runtime/Parallel.h"

namespace fmr {

FMR_ALWAYS_INLINE float reciprocalSqrt(float x) { return 1.0f / std::sqrt(x); }

FMR_ALWAYS_INLINE __m128 reciprocalSqrt(__m128 x) {
    return _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(x));
}

}  // namespace fmr

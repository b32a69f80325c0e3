#pragma once

#include "runtime/FloatGrid.h"
#include "runtime/Parallel.h"

// Scalar QUICK advection of the QUICK solver: one fused pass per field and sub-step
// that computes the advection rate, adds the member's source or decay term, applies
// the variable-step Adams-Bashforth update and clamps the result.
//
// Grids are (nx+2) x (ny+2) with a one-cell ghost ring, element y * W + x; u[y][x]
// lies on the east face of cell (x, y), v[y][x] on its north face (the y axis points
// down the image rows). The kernels read the ghost ring and write interior cells
// only; with an obstacle mask they also skip solid cells (mask value != 0).
namespace fmr {

namespace quick {
// Value range of the advected field (selects the clamp).
struct positive {};     // at least 0 (fuel)
struct smoke {};        // 0 to 1.5, with density decay (smoke density)
struct unit {};         // 0 to 1 (colour, texture coordinates)
struct temperature {};  // -273 to heatCreation; NaN becomes -273
// Extra rate term / form.
struct plain {};            // none
struct source {};           // + source
struct decay {};            // - densityDissipation * q (smoke only)
struct nonConservative {};  // advective form (texture coordinates)
}  // namespace quick

// The grids and constants of one advected field.
struct ScalarAdvectionFields {
    const FloatGrid* q = nullptr;  // the field, read
    FloatGrid* out = nullptr;      // receives the new values (the solver's back buffer)
    const FloatGrid* source = nullptr;
    float densityDissipation = 0.0f;  // smoke members
    float heatCreation = 0.0f;        // temperature members: upper clamp
};

// qNew = q + a * (b * rate - c * prevRate): variable-step second-order
// Adams-Bashforth, forward Euler (a = 1, b = dt, c = 0) when dtPrev <= 0.
struct AdamsBashforthCoefficients {
    float a;
    float b;
    float c;
};
AdamsBashforthCoefficients scalarAdamsBashforthCoefficients(float dt, float dtPrev);

// One sub-step of one scalar field. prevRate holds the previous sub-step's rate and
// receives the new (unclamped) rate. obstacle may be null (plain kernel).
// Members (Range, Term): (positive, source), (positive, plain), (smoke, source),
// (smoke, decay), (unit, nonConservative), (unit, source), (unit, plain),
// (temperature, plain), (temperature, source).
template <class Range, class Term = quick::plain>
void advectScalarQUICK(const ScalarAdvectionFields& fields, FloatGrid& prevRate, const FloatGrid& u,
                       const FloatGrid& v, const FloatGrid* obstacle, float inverseCellSize,
                       float dt, float dtPrev);

extern template void advectScalarQUICK<quick::positive, quick::source>(const ScalarAdvectionFields&,
                                                                       FloatGrid&, const FloatGrid&,
                                                                       const FloatGrid&,
                                                                       const FloatGrid*, float,
                                                                       float, float);
extern template void advectScalarQUICK<quick::positive, quick::plain>(const ScalarAdvectionFields&,
                                                                      FloatGrid&, const FloatGrid&,
                                                                      const FloatGrid&,
                                                                      const FloatGrid*, float,
                                                                      float, float);
extern template void advectScalarQUICK<quick::smoke, quick::source>(const ScalarAdvectionFields&,
                                                                    FloatGrid&, const FloatGrid&,
                                                                    const FloatGrid&,
                                                                    const FloatGrid*, float, float,
                                                                    float);
extern template void advectScalarQUICK<quick::smoke, quick::decay>(const ScalarAdvectionFields&,
                                                                   FloatGrid&, const FloatGrid&,
                                                                   const FloatGrid&,
                                                                   const FloatGrid*, float, float,
                                                                   float);
extern template void advectScalarQUICK<quick::unit, quick::nonConservative>(
    const ScalarAdvectionFields&, FloatGrid&, const FloatGrid&, const FloatGrid&, const FloatGrid*,
    float, float, float);
extern template void advectScalarQUICK<quick::unit, quick::source>(const ScalarAdvectionFields&,
                                                                   FloatGrid&, const FloatGrid&,
                                                                   const FloatGrid&,
                                                                   const FloatGrid*, float, float,
                                                                   float);
extern template void advectScalarQUICK<quick::unit, quick::plain>(const ScalarAdvectionFields&,
                                                                  FloatGrid&, const FloatGrid&,
                                                                  const FloatGrid&,
                                                                  const FloatGrid*, float, float,
                                                                  float);
extern template void advectScalarQUICK<quick::temperature, quick::plain>(
    const ScalarAdvectionFields&, FloatGrid&, const FloatGrid&, const FloatGrid&, const FloatGrid*,
    float, float, float);
extern template void advectScalarQUICK<quick::temperature, quick::source>(
    const ScalarAdvectionFields&, FloatGrid&, const FloatGrid&, const FloatGrid&, const FloatGrid*,
    float, float, float);

// The QUICK face value between L and R (LL beyond L, RR beyond R) for a face
// velocity w; a zero velocity counts as positive.
FMR_ALWAYS_INLINE float quickFaceValue(float w, float LL, float L, float R, float RR) {
    float forward = (-0.125f * LL + 0.75f * L) + 0.375f * R;
    float backward = (-0.125f * RR + 0.75f * R) + 0.375f * L;
    return w >= 0.0f ? forward : backward;
}

}  // namespace fmr

#pragma once

// Semi-Lagrangian advection of cell fields on the staggered grid: the departure
// point of every interior cell centre traced back through the face velocities, and
// the sampling of a cell field there (limited bicubic, see GridSampling.h).
//
// Cell grids are W x H; u-face grids (W+1) x H, v-face grids W x (H+1). Cell (i, j)
// sits at (i, j), u-face (i, j) at (i - 0.5, j), v-face (i, j) at (i, j - 0.5).
// Every pass writes the interior cells of its output only; the caller sets the
// ring. Wherever a pass tests the level set, NaN counts as outside (> 0). Passes share
// the interior rows out on the row team; the caller guarantees
// that every grid has the shape stated for it.

#include "runtime/FloatGrid.h"

namespace fmr {

// A velocity pair: u-face and v-face grids.
struct FaceVelocity {
    const FloatGrid* u;
    const FloatGrid* v;
};

// Step constants in single precision, from dt and h rounded to float.
struct DepartureConstants {
    float c, q;                // dt/h, dt/(4h)
    float c1, c2, w1, w2, w3;  // three stages: 0.5c, 0.75c, 2/9 c, 1/3 c, 4/9 c
    bool threeStages;          // CFL number above 2
    DepartureConstants(float dt, float h, bool threeStages);
};

// Writes the departure point of every interior cell into X and Y (cell grids).
// With `inside` set, cells whose levelSet is <= 0 are traced with `inside` and the
// others with `outside`; otherwise every cell uses `outside`.
void departurePoints(FloatGrid& X, FloatGrid& Y, const DepartureConstants& k, FaceVelocity outside,
                     const FaceVelocity* inside, const FloatGrid* levelSet);

// out := F sampled at each interior cell's departure point.
void advectField(FloatGrid& out, const FloatGrid& F, const FloatGrid& X, const FloatGrid& Y);

// side := F where levelSet > 0 (or NaN), insideValue elsewhere (every cell).
void substituteInside(FloatGrid& side, const FloatGrid& F, const FloatGrid& levelSet,
                      float insideValue);

// out := F sampled where the cell's level set is <= 0, `side` sampled elsewhere, so
// outside cells never interpolate inside values of F.
void advectTwoSided(FloatGrid& out, const FloatGrid& F, const FloatGrid& side,
                    const FloatGrid& levelSet, const FloatGrid& X, const FloatGrid& Y);

// out := phi sampled at departure points traced through `velocity` (not stored).
void advectLevelSet(FloatGrid& out, const FloatGrid& phi, FaceVelocity velocity,
                    const DepartureConstants& k);

}  // namespace fmr

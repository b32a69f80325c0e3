#pragma once

// Semi-Lagrangian advection of the staggered face velocities themselves: every
// interior face is traced back through an advecting velocity pair, in u-face or
// v-face index units, and the input grid is sampled there (limited bicubic, see
// GridSampling.h). Two schemes: the midpoint rule (two stages) and Ralston's
// third-order Runge-Kutta (three stages).
//
// Interior faces are rows 1..height-2 and columns 1..width-2 of a face grid; only
// they are written, the rest of the output keeps its contents. Single precision
// throughout; the coefficients are formed once per launch. Rows are shared out on
// the row team.

#include "fronttrack/SemiLagrangian.h"
#include "runtime/FloatGrid.h"

namespace fmr {

struct FaceAdvectionCoefficients {
    FaceVelocity velocity;  // the advecting u-face and v-face grids
    float c;                // dt/h
    bool threeStages;
    FaceAdvectionCoefficients(FaceVelocity velocity, float dt, float h, bool threeStages);
};

// out (u faces) := in traced back from every interior u face.
void advectFacesU(const FaceAdvectionCoefficients& k, FloatGrid& out, const FloatGrid& in);
// out (v faces) := in traced back from every interior v face.
void advectFacesV(const FaceAdvectionCoefficients& k, FloatGrid& out, const FloatGrid& in);

}  // namespace fmr

#pragma once

// The source grids a solver reads during one frame, by name. A null grid switches
// that source off; every grid has (nx+2) x (ny+2) cells and stays owned by the
// caller (the simulation driver, a test or a benchmark) for as long as the solver
// may read it. The record itself is copied freely: it holds pointers only.
//
// Callers name the sources they use and leave the rest null, e.g.
//     solver.setSources({.temperature = &heat, .temperatureMask = &mask});
// (designated initialisers must follow the order below).

#include "runtime/FloatGrid.h"

namespace fmr {

struct SolverSources {
    FloatGrid* velocityX = nullptr;
    FloatGrid* velocityY = nullptr;
    FloatGrid* velocityMask = nullptr;
    FloatGrid* temperature = nullptr;
    FloatGrid* temperatureMask = nullptr;
    FloatGrid* density = nullptr;
    FloatGrid* fuel = nullptr;
    FloatGrid* front = nullptr;
    FloatGrid* divergence = nullptr;
    FloatGrid* obstacleMask = nullptr;
    FloatGrid* obstacleVelocityX = nullptr;
    FloatGrid* obstacleVelocityY = nullptr;
    FloatGrid* colorRed = nullptr;
    FloatGrid* colorGreen = nullptr;
    FloatGrid* colorBlue = nullptr;
    FloatGrid* colorAlpha = nullptr;
};

}  // namespace fmr

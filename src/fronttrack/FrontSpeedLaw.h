#pragma once

// The detonation-shock-dynamics laws for the front's normal speed D.
//
// First order: D = D_CJ - c kappa in every cell.
// Third order: at the front cells, an equation for the second time derivative of D,
//     D'' = -a alpha^2 (D - D_CJ) - alpha b D' - c alpha^2 ln|kappa s / alpha + 1|
//           - e dkappa/dt,    alpha = clamp(exp(|D - D_CJ| k), 1e-6, 1e6),
// integrated by one explicit step (D' first, then D with the new D'), and extended
// off the front by fast marching. kappa is the front curvature of computeCurvature
// (grid units, smoothed, clamped to [-1, 1]).
//
// Numerical trouble (NaN or infinite intermediates, huge D') is logged at debug
// level, a few lines and a count per call (RateLimitedLog), and the values are
// stored as computed.

#include "fluid/SimulationParameters.h"
#include "runtime/FloatGrid.h"

namespace fmr {

// a, b, c, e, k, s of the law and D_CJ, from the parameter record.
struct DsdLaw {
    float a, b, c, e, k, s;
    float Dcj;
    static DsdLaw from(const SimulationParameters& p) noexcept;
};

// A cell is on the front when its level set is 0 or NaN, or changes sign to a
// 4-neighbour. Interior cells only.
bool isFrontCell(const FloatGrid& phi, std::uint32_t x, std::uint32_t y) noexcept;
// Whether any interior cell is on the front.
bool hasFrontCells(const FloatGrid& phi);

// D := D_CJ - c kappa over the whole grid.
void firstOrderFrontSpeed(FloatGrid& D, const FloatGrid& kappa, const DsdLaw& law);

// The third-order update at every front cell (kappaNew the curvature now, kappaOld
// the previous step's, advected); every other cell and the ring of D and Dr become
// +inf, for the caller to extend by fast marching. dt must be positive (the caller
// refuses other steps). With no front cell at all the caller keeps D and Dr.
void thirdOrderFrontSpeed(FloatGrid& D, FloatGrid& Dr, const FloatGrid& phi,
                          const FloatGrid& kappaOld, const FloatGrid& kappaNew, const DsdLaw& law,
                          float dt);

}  // namespace fmr

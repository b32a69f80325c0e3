#pragma once

#include "runtime/FloatGrid.h"

// Level-set and front operations of the front-tracking solver. Its layout: cell
// grids (level set phi, front speed q, v faces) have S values per row, u-face grids
// S + 1. c below is 0.5 * the factor f.
namespace fmr {

// Border ring := max(adjacent interior value + c, c).
void setBorderSections(FloatGrid& grid, float c);

// One-sided face velocities of a burning front: with the jump across every interior
// face, dx c (q(x-1, y) + q(x, y)) / |grad phi| for u faces (dy ... for v faces), the
// positive side (A) and the negative side (B) of the front get
//     phi(left) + phi(right) > 0:  A := g, B := g - jump   (u faces; v: B := g - jump)
//     otherwise:                   A := g + jump, B := g
// where g is the face velocity (gu, gv).
void splitFaceVelocitiesAtFront(FloatGrid& au, FloatGrid& av, FloatGrid& bu, FloatGrid& bv,
                                const FloatGrid& gu, const FloatGrid& gv, const FloatGrid& phi,
                                const FloatGrid& q, float f);

// uOut := uIn - jump on u faces, vOut := vIn + jump on v faces, then the outflow
// border rule on uOut and vOut.
void applyFrontJump(const FloatGrid& uIn, const FloatGrid& vIn, FloatGrid& uOut, FloatGrid& vOut,
                    const FloatGrid& phi, const FloatGrid& q, float f);

// out := the negative Laplacian of phi (grid units) on the interior, ring 0, smoothed
// with [1/4, 1/2, 1/4] in x and y and clamped to [-1, 1]. out is resized only when
// its shape differs from phi's, so a view keeps writing into its storage. scratch:
// any grid, resized to phi's shape when it holds too few elements.
void computeCurvature(FloatGrid& out, const FloatGrid& phi, FloatGrid& scratch);

}  // namespace fmr

#pragma once
// The heat-diffusion kernel of the QUICK solver: the taps of a sampled Gaussian that
// the temperature is convolved with, row by row and column by column, once per
// sub-step.
//
// The caller owns the taps grid, which is resized here (an allocation failure
// throws std::bad_alloc). Pure function of its arguments: safe from any thread on
// distinct grids.

#include "runtime/FloatGrid.h"

namespace fmr {

// Weights of a normalised, sampled 1-D Gaussian of variance 2 D dt for a grid of
// spacing h: taps[0] the centre, taps[k] the weight at distance k; at least 2 taps,
// as many as reach threshold times the peak of the 3-D heat kernel. With no time to
// diffuse over (D dt 0) the taps are the identity {1, 0}.
void makeGaussianKernel1D(FloatGrid& taps, double h, double D, double dt, double threshold);

}  // namespace fmr

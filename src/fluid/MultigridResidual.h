#pragma once

// r = b - A x on a multigrid level of square cells (see Multigrid.h), the rows shared
// out over the row team; optionally gathering, in the same pass, what the solve
// watches of the level-0 residual. The results have the same bits for any team size.

#include <vector>

#include "fluid/MultigridCoefficients.h"
#include "runtime/FloatGrid.h"

namespace fmr::multigrid {

// Maxima and sum of squares gathered while the level-0 residual is formed, so a
// cycle reads the grids once instead of three times.
struct ResidualStats {
    float rMax = 0.0f;                       // max |r|
    float xMax = 0.0f;                       // max |x|, ring included
    double sumSquares = 0.0;                 // of r, rows added in order
    std::vector<double>* rowSums = nullptr;  // scratch, one entry per row
};

// Row by row: the uniform stencil, the last column's and the last row's own weights
// and the corner. With redOnly only red cells (and always the corner). Cells not
// computed keep their values. With stats, also the maxima (NaN kept) and the sum of
// squares, rows added in order.
void isotropicResidual(const Coefficients& c, FloatGrid& rGrid, const FloatGrid& bGrid,
                       const FloatGrid& xGrid, bool redOnly, ResidualStats* stats);

}  // namespace fmr::multigrid

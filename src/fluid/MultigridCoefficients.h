#pragma once

// The five-point weights of one multigrid level (see Multigrid.h): a level of square
// cells has the isotropic weight cI and its own weights for the last interior column
// and row, which see their far neighbour at the level's spacing; a level whose cells
// are not square (one direction down to a single cell) has uniform weights per
// direction. Shared by the smoothing, the residual and the solve; plain values.

namespace fmr::multigrid {

// Five-point coefficients of a level; the last interior column and row see their far
// neighbour at the spacing (sx, sy) instead of the cell size.
struct Coefficients {
    float cI;  // 1 / h^2 (isotropic levels)
    float cXfar, cXnear, cYfar, cYnear;
    float dRow, dCol, dCorner;
    float h2;
    // Anisotropic levels (hx != hy): uniform weights per direction.
    float cX, cY;
};

inline Coefficients coefficientsFor(float hx, float hy, float sx, float sy) {
    Coefficients c{};
    const float h = hx;
    c.cI = 1.0f / (h * h);
    c.cX = 1.0f / (hx * hx);
    c.cY = 1.0f / (hy * hy);
    c.cXfar = 2.0f / (sx * (hx + sx));
    c.cXnear = 2.0f / ((hx + sx) * hx);
    c.cYfar = 2.0f / (sy * (hy + sy));
    c.cYnear = 2.0f / ((hy + sy) * hy);
    c.dRow = 1.0f / (2.0f * c.cI + c.cYfar + c.cYnear);
    c.dCol = 1.0f / (c.cXnear + c.cXfar + 2.0f * c.cI);
    c.dCorner = 1.0f / (c.cXnear + c.cXfar + c.cYfar + c.cYnear);
    c.h2 = h * h;
    return c;
}

}  // namespace fmr::multigrid

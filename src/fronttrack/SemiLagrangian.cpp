/*
 * Traces each interior cell centre back through staggered face velocities to a departure point,
 * then samples a cell field there with limited cubic interpolation. departurePoints fills the X
 * and Y grids that advectField and advectTwoSided read. substituteInside builds the `side` grid
 * that advectTwoSided samples for outside cells. advectLevelSet traces and samples in one pass
 * without storing points. Every pass spreads interior rows over forEachRow, writes only interior
 * cells, and counts a level set value <= 0 as inside.
 */
#include "fronttrack/SemiLagrangian.h"

#include <cstddef>

#include "fronttrack/GridSampling.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

using sampling::bilinear;
using sampling::limitedCubic;

// Velocity at cell coordinates: U(x, y) samples the u faces at (x + 0.5, y),
// V(x, y) the v faces at (x, y + 0.5).
struct CellVelocity {
    // References, not copies: the grids must outlive the CellVelocity.
    const FloatGrid& u;
    const FloatGrid& v;
    float U(float x, float y) const { return bilinear(u, x + 0.5f, y); }
    float V(float x, float y) const { return bilinear(v, x, y + 0.5f); }
};

inline void trace(const CellVelocity& w, const DepartureConstants& k, std::uint32_t W,
                  std::uint32_t H, std::uint32_t x, std::uint32_t y, float& X, float& Y) {
    // su is the sum of the two u faces bounding cell (x, y), so twice the cell-centre velocity; sv
    // likewise from the v faces below and above.
    const float su =
        w.u.data[std::size_t(y) * w.u.nx + x] + w.u.data[std::size_t(y) * w.u.nx + x + 1];
    const float sv =
        w.v.data[std::size_t(y) * w.v.nx + x] + w.v.data[std::size_t(y + 1) * w.v.nx + x];
    const float fx = float(x), fy = float(y);
    if (!k.threeStages) {
        // su * q equals the mean face velocity times dt/(2h), a half step back. Example: dt = 0.1,
        // h = 0.05 gives c = 2 and q = 0.5; faces 1 and 3 give su = 4, so xm = x - 2. The full
        // step then uses the velocity sampled at that midpoint.
        const float xm = fx - su * k.q, ym = fy - sv * k.q;
        X = fx - w.U(xm, ym) * k.c;
        Y = fy - w.V(xm, ym) * k.c;
    } else {
        // u1 is the cell-centre velocity. Stages sample at 0.5c and 0.75c back, and w1 + w2 + w3
        // sum to c, so a constant velocity lands exactly c * velocity back.
        const float u1 = 0.5f * su, v1 = 0.5f * sv;
        const float x2 = fx - u1 * k.c1, y2 = fy - v1 * k.c1;
        const float u2 = w.U(x2, y2), v2 = w.V(x2, y2);
        const float x3 = fx - u2 * k.c2, y3 = fy - v2 * k.c2;
        const float u3 = w.U(x3, y3), v3 = w.V(x3, y3);
        X = fx - u1 * k.w1 - u2 * k.w2 - u3 * k.w3;
        Y = fy - v1 * k.w1 - v2 * k.w2 - v3 * k.w3;
    }
    // Keeps the departure point within the W x H grid bounds so later sampling stays in range.
    X = sampling::clampCoordinate(X, W);
    Y = sampling::clampCoordinate(Y, H);
}

// Any comparison with NaN is false, so NaN counts as outside.
inline bool inside(float phi) { return phi <= 0.0f; }  // NaN: outside

// Interior rows 1..H-2 on the row team; body(y) handles one row.
template <class Row>
void forInteriorRows(std::uint32_t H, std::size_t cells, Row body) {
    // Signed, so the row range [1, H-1) is computed without unsigned wrap; callers have already
    // returned when H < 3. cells / H is the row width, and max guards H == 0.
    const std::ptrdiff_t last = std::ptrdiff_t(H) - 2;
    fmr::forEachRow(1, last + 1, cells / std::max<std::size_t>(H, 1),
                    [=](std::int64_t y) { body(std::uint32_t(y)); });
}

}  // namespace

// Rounds dt/h and the derived products to float once, so every cell uses identical constants.
DepartureConstants::DepartureConstants(float dt, float h, bool threeStages_)
    : c(dt / h),
      q(dt / (4.0f * h)),
      c1(0.5f * c),
      c2(0.75f * c),
      w1(0.22222222f * c),
      w2(0.33333334f * c),
      w3(0.44444445f * c),
      threeStages(threeStages_) {}

void departurePoints(FloatGrid& X, FloatGrid& Y, const DepartureConstants& k, FaceVelocity outside,
                     const FaceVelocity* insideVelocity, const FloatGrid* levelSet) {
    const std::uint32_t W = X.nx, H = X.ny;
    // Grids under 3 x 3 have no interior, and the outputs are left untouched.
    if (W < 3 || H < 3) return;
    const CellVelocity out{*outside.u, *outside.v};
    // Needs both pointers; if either is null, every cell uses the outside pair.
    const bool twoPairs = insideVelocity && levelSet;
    const CellVelocity in = twoPairs ? CellVelocity{*insideVelocity->u, *insideVelocity->v} : out;
    forInteriorRows(H, X.size(), [&](std::uint32_t y) {
        float* xr = X.data + std::size_t(y) * W;
        float* yr = Y.data + std::size_t(y) * W;
        const float* phi = twoPairs ? levelSet->data + std::size_t(y) * W : nullptr;
        for (std::uint32_t x = 1; x + 1 < W; ++x) {
            // The pair is chosen by the destination cell's own level set and used for the whole
            // trace, even where the path crosses the interface.
            const CellVelocity& w = (twoPairs && inside(phi[x])) ? in : out;
            trace(w, k, W, H, x, y, xr[x], yr[x]);
        }
    });
}

// out must not alias F: rows run concurrently and each samples F around neighbouring rows.
void advectField(FloatGrid& out, const FloatGrid& F, const FloatGrid& X, const FloatGrid& Y) {
    const std::uint32_t W = out.nx, H = out.ny;
    if (W < 3 || H < 3) return;
    forInteriorRows(H, out.size(), [&](std::uint32_t y) {
        const std::size_t row = std::size_t(y) * W;
        for (std::uint32_t x = 1; x + 1 < W; ++x)
            out.data[row + x] = limitedCubic(F, X.data[row + x], Y.data[row + x]);
    });
}

void substituteInside(FloatGrid& side, const FloatGrid& F, const FloatGrid& levelSet,
                      float insideValue) {
    // Covers every cell, ring included, unlike the interior-only passes.
    const std::ptrdiff_t n = std::ptrdiff_t(side.size());
    float* s = side.data;
    const float* f = F.data;
    const float* phi = levelSet.data;
    fmr::forEachRow(0, n, 1, [=](std::int64_t i) { s[i] = inside(phi[i]) ? insideValue : f[i]; });
}

void advectTwoSided(FloatGrid& out, const FloatGrid& F, const FloatGrid& side,
                    const FloatGrid& levelSet, const FloatGrid& X, const FloatGrid& Y) {
    const std::uint32_t W = out.nx, H = out.ny;
    if (W < 3 || H < 3) return;
    forInteriorRows(H, out.size(), [&](std::uint32_t y) {
        const std::size_t row = std::size_t(y) * W;
        for (std::uint32_t x = 1; x + 1 < W; ++x) {
            // The destination cell's sign picks the source: inside cells read F, outside cells
            // read side.
            const FloatGrid& source = inside(levelSet.data[row + x]) ? F : side;
            out.data[row + x] = limitedCubic(source, X.data[row + x], Y.data[row + x]);
        }
    });
}

void advectLevelSet(FloatGrid& out, const FloatGrid& phi, FaceVelocity velocity,
                    const DepartureConstants& k) {
    const std::uint32_t W = out.nx, H = out.ny;
    if (W < 3 || H < 3) return;
    // out must not alias phi, because other rows sample phi while this one writes.
    const CellVelocity w{*velocity.u, *velocity.v};
    forInteriorRows(H, out.size(), [&](std::uint32_t y) {
        const std::size_t row = std::size_t(y) * W;
        for (std::uint32_t x = 1; x + 1 < W; ++x) {
            float X, Y;
            trace(w, k, W, H, x, y, X, Y);
            out.data[row + x] = limitedCubic(phi, X, Y);
        }
    });
}

}  // namespace fmr

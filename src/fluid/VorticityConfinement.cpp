// As in the other solver steps (see QUICKAdvection.cpp): the arithmetic is unchanged.
#pragma GCC optimize("no-trapping-math")

#include "fluid/VorticityConfinement.h"

#include <cstddef>

#include "fluid/FieldOperations.h"
#include "fluid/RowBands.h"
#include "fluid/VorticityRows.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

using Index = std::ptrdiff_t;

// The rows of every pass go out in chunks claimed as threads come free: the cost per
// row is far from even (subnormal velocities at the edge of the flow take the
// processor's slow path), and fixed blocks left most threads waiting for the one
// holding that edge. W x H is the velocity's shape; c is 0.5 / h.

// The curl of the cell-centred velocity into the interior of w.
void curlOfCellVelocity(const FloatGrid& u, const FloatGrid& v, FloatGrid& w, Index W, Index H,
                        float c) {
    const float* U = u.data;
    const float* V = v.data;
    float* Wv = w.data;
    forRows(1, H - 1, W, [=](std::size_t first, std::size_t last) {
        for (Index y = Index(first); y < Index(last); ++y)
            vorticityrows::curlRow(U, V, Wv, W, y, c);
    });
}

// The confinement force on the interior, then halfS (F of the two cells beside a face)
// added to each face; the faces next to the ghost ring receive no force. On a banded
// grid the force of a row and the faces of the row above go together, while that row
// is in the cache; a band's last faces wait for the next band's first force row.
void forceAndFaces(FloatGrid& u, FloatGrid& v, const FloatGrid& w, FloatGrid& fx, FloatGrid& fy,
                   Index W, Index H, float c, float halfS) {
    const float* Wv = w.data;
    float* FX = fx.data;
    float* FY = fy.data;
    float* Uw = u.data;
    float* Vw = v.data;
    const RowBands bands(1, H - 1);
    if (!bands.banded()) {
        forRows(1, H - 1, W, [=](std::size_t first, std::size_t last) {
            for (Index y = Index(first); y < Index(last); ++y)
                vorticityrows::forceRow(Wv, FX, FY, W, y, c);
        });
        forRows(2, H - 2, W, [=](std::size_t first, std::size_t last) {
            for (Index y = Index(first); y < Index(last); ++y)
                vorticityrows::addForceRow(Uw, Vw, FX, FY, W, y, halfS);
        });
        return;
    }
    forBands(bands, std::size_t(W), [=](Index b0, Index b1) {
        for (Index y = b0; y < b1; ++y) {
            vorticityrows::forceRow(Wv, FX, FY, W, y, c);
            const Index r = y - 1;
            if (r >= b0 && r >= 2 && r <= H - 3)
                vorticityrows::addForceRow(Uw, Vw, FX, FY, W, r, halfS);
        }
    });
    forBandBoundaries(bands, std::size_t(W), [=](Index b) {
        const Index r = b - 1;
        if (b > bands.first && r >= 2 && r <= H - 3)
            vorticityrows::addForceRow(Uw, Vw, FX, FY, W, r, halfS);
    });
}

}  // namespace

void vorticityConfinement(FloatGrid& u, FloatGrid& v, FloatGrid& w, FloatGrid& fx, FloatGrid& fy,
                          float h, float s) {
    const Index W = u.nx;
    const Index H = u.ny;
    if (W < 3 || H < 3) return;
    const float c = 0.5f / h;
    curlOfCellVelocity(u, v, w, W, H, c);
    extendIntoGhostRing(w);
    // No force in the ghost ring (the faces never read it, so it may come first).
    setBorder(fx, 0.0f);
    setBorder(fy, 0.0f);
    forceAndFaces(u, v, w, fx, fy, W, H, c, 0.5f * s);
}

}  // namespace fmr

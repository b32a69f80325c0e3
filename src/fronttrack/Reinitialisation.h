#pragma once

// Level-set reinitialisation by a sweeping vector distance transform: after the
// front step has moved the level set phi, phi becomes the signed distance to its
// zero set again.
//
// 1. computeNormals seeds the cells next to the front with a sub-cell estimate of
//    the vector from the cell centre to the front, -phi grad(phi) / |grad(phi)|
//    (signed phi, so the vector points at the front on both sides), and marks
//    every other cell +inf.
// 2. distanceTransform carries the nearest-point vectors over the grid in two
//    raster sweeps (forward and backward, eight neighbours).
// 3. reinitialise sets phi = sign(phi) |vector|.
//
// The normal grid is owned by the solver and reused: it is reallocated only when
// the level set's shape changes. computeNormals and reinitialise run on the row team;
// the transform runs on the calling thread (each record depends on records updated
// before it in the same sweep). Linear in the number of cells, no allocation once
// sized.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/FloatGrid.h"

namespace fmr {

// One record per cell: the vector (dx, dy) to the nearest front point found so far,
// in cells, and its squared length d2 (0: a cell on the front, +inf: none yet).
struct alignas(16) NormalRecord {
    float dx, dy, d2, unused;
};

// W x H records, 16-byte aligned, one record of room beyond the last cell.
class NormalGrid {
public:
    // Keeps the storage when the shape is unchanged.
    void resize(std::uint32_t W, std::uint32_t H);
    NormalRecord* data() noexcept { return records_.get(); }
    const NormalRecord* data() const noexcept { return records_.get(); }
    NormalRecord& at(std::uint32_t x, std::uint32_t y) noexcept {
        return records_[std::size_t(y) * width_ + x];
    }
    std::uint32_t nx() const noexcept { return width_; }
    std::uint32_t ny() const noexcept { return height_; }

private:
    std::unique_ptr<NormalRecord[]> records_;
    std::uint32_t width_ = 0, height_ = 0;
};

// Seeds: a cell with phi = 0 or NaN is on the front (vector 0). A cell with a sign
// change to a 4-neighbour gets the gradient seed above with d2 = phi^2; when both
// central differences are 0 (no gradient direction) it takes the vector along the
// first axis with a sign change (right, left, lower, upper neighbour) to the linear
// zero crossing, and d2 is that vector's squared length. Every other record, and the
// whole ring, is +inf.
void computeNormals(NormalGrid& normals, const FloatGrid& phi);

// Improves every record with d2 != 0 from its neighbours' vectors (a candidate
// replaces the record when its squared length is strictly smaller).
void distanceTransform(NormalGrid& normals);

// phi := sign(phi) sqrt(d2) over every cell, ring included. A NaN cell, seeded as on
// the front, becomes 0.
void reinitialise(FloatGrid& phi, const NormalGrid& normals);

}  // namespace fmr

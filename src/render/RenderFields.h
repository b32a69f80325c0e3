#pragma once

// The fields of one cached frame as the renderer reads them: one grid pointer per
// grid type, and the frame's cell geometry.
//
// Geometry: the cell grid is NX × NY cells with a one-cell ring that is not shown, so
// the field image is (NX − 2) × (NY − 2) pixels and pixel (x, y) reads cell
// (x + 1, y + 1). NX × NY comes from density when present; else from the velocity
// pair (the v grid's width and the u grid's height: both solvers store every cell
// field at that size, while their u grid may be a column wider); else from the first
// present of temperature, fuel, colour red and texture u.
//
// A frame from a user's cache may hold grids of any shape. A grid counts as present
// only when its own width and height cover every cell the renderer reads of it
// (field image plus one cell; the v grid one column more, for refraction); a grid
// that does not is logged and left out. Every grid is read with its own row stride.
//
// The record borrows the frame's grids: it is valid while the frame is held. It
// knows grids by type id only; the caller hands it a frame's grids as a table
// (the first usable grid of each type), so rendering needs nothing of the cache.

#include <cstdint>

#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"

struct RenderFields {
    static constexpr int kTableSize = 24;

    // Indexed by fmr::GridType; null when absent or too small.
    const fmr::FloatGrid* grids[kTableSize] = {};
    // Cells of the frame, border ring included (0 × 0 for no usable grid).
    std::uint32_t cellsX = 0;
    std::uint32_t cellsY = 0;

    // Size of the field image; 0 when the frame has no interior cells.
    std::uint32_t width() const noexcept { return cellsX >= 2 ? cellsX - 2 : 0; }
    std::uint32_t height() const noexcept { return cellsY >= 2 ? cellsY - 2 : 0; }

    const fmr::FloatGrid* get(fmr::GridType::Id id) const noexcept { return grids[id]; }
    bool has(fmr::GridType::Id id) const noexcept { return grids[id] != nullptr; }

    // The table of a frame whose grids are `byType` (indexed by fmr::GridType, null
    // for a type the frame does not hold; types the renderer does not read are
    // ignored). Grids that do not cover the geometry are logged at error level and
    // left out.
    static RenderFields fromGrids(const fmr::FloatGrid* const (&byType)[kTableSize]);
};

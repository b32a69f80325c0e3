#include "render/RenderFields.h"

#include "runtime/Log.h"

namespace {

namespace GT = fmr::GridType;

// Scalar grids that may give the geometry when density and the velocity pair are
// absent, in order.
constexpr GT::Id kGeometryFallbacks[] = {GT::Temperature, GT::Fuel, GT::ColorR, GT::TextureU};

// Grid types the renderer reads; the rest of a frame's table is ignored.
constexpr GT::Id kRead[] = {GT::Density,   GT::Temperature, GT::Fuel,     GT::VelocityU,
                            GT::VelocityV, GT::TextureU,    GT::TextureV, GT::ColorR,
                            GT::ColorG,    GT::ColorB,      GT::ColorA};

void chooseGeometry(const fmr::FloatGrid* const* all, std::uint32_t& nx, std::uint32_t& ny) {
    if (const fmr::FloatGrid* d = all[GT::Density]) {
        nx = d->nx;
        ny = d->ny;
        return;
    }
    if (all[GT::VelocityU] && all[GT::VelocityV]) {
        nx = all[GT::VelocityV]->nx;
        ny = all[GT::VelocityU]->ny;
        return;
    }
    for (GT::Id id : kGeometryFallbacks) {
        if (const fmr::FloatGrid* g = all[id]) {
            nx = g->nx;
            ny = g->ny;
            return;
        }
    }
    nx = ny = 0;
}

// Columns and rows of a grid that the render passes read: cells 1 … w of rows
// 1 … h, and for the v grid one column further (refraction reads x + 2).
void needed(GT::Id id, std::uint32_t w, std::uint32_t h, std::uint64_t& columns,
            std::uint64_t& rows) {
    columns = std::uint64_t(w) + (id == GT::VelocityV ? 2 : 1);
    rows = std::uint64_t(h) + 1;
}

}  // namespace

RenderFields RenderFields::fromGrids(const fmr::FloatGrid* const (&all)[kTableSize]) {
    RenderFields fields;
    chooseGeometry(all, fields.cellsX, fields.cellsY);
    const std::uint32_t w = fields.width();
    const std::uint32_t h = fields.height();
    for (GT::Id id : kRead) {
        const fmr::FloatGrid* grid = all[id];
        if (!grid) continue;
        std::uint64_t columns = 0, rows = 0;
        needed(id, w, h, columns, rows);
        if (grid->nx < columns || grid->ny < rows) {
            fmr::logLine(fmr::logError, "Render: grid of type ", id, " is ", grid->nx, " x ",
                         grid->ny, ", too small for a frame of ", fields.cellsX, " x ",
                         fields.cellsY, " cells; left out");
            continue;
        }
        fields.grids[id] = grid;
    }
    return fields;
}

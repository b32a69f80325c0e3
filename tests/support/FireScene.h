#pragma once

// The fire scene the solver tests and benchmarks run: the host's values for the
// effect's default fire, and discs of source cells near the bottom of the grid
// (the y axis points down the image rows).

#include <algorithm>
#include <cstdint>

#include "fluid/SimulationParameters.h"
#include "runtime/FloatGrid.h"

namespace fmrtest {

// The host's values for the effect's default fire, with some vorticity, in an open
// domain. Values the host passes as float are rounded through float first.
inline void fireParameters(fmr::SimulationParameters& p) {
    p.densityDissipation = double(float(0.1));
    p.burnRate = 0.5;
    p.expansion = 2.0;
    p.heatCreation = 1000.0;
    p.sootCreation = 1.0;
    p.cooling = 1000.0;
    p.gravity = double(9.7f);
    p.buoyancy = double(-0.0274f);
    p.heatDiffusion = 20.0;
    p.vorticity = double(float(20.0 / 40.0));
    p.burnModel = 1;
    p.domainType = 2.0;
}

// Calls `inside(x, y)` for every interior cell (1..nx, 1..ny) of a grid with one
// cell of border whose position lies strictly within the disc at (cx, cy) of radius r.
template <class Inside>
void forEachCellInDisc(std::uint32_t nx, std::uint32_t ny, float cx, float cy, float r,
                       Inside&& inside) {
    for (std::uint32_t y = 1; y <= ny; ++y)
        for (std::uint32_t x = 1; x <= nx; ++x) {
            const float dx = float(x) - cx, dy = float(y) - cy;
            if (dx * dx + dy * dy < r * r) inside(x, y);
        }
}

// The source grids of the fire scene for an nx x ny interior (one cell of border):
// a disc centred at (nx / 2, 0.85 ny) with radius 0.08 min(nx, ny), where fuel is 1,
// smoke density 0.5, temperature 500 and the temperature mask 1; 0 elsewhere.
struct FireSources {
    fmr::FloatGrid fuel, density, temperature, temperatureMask;

    FireSources(std::uint32_t nx, std::uint32_t ny) {
        for (fmr::FloatGrid* g : {&fuel, &density, &temperature, &temperatureMask}) {
            g->resize(nx + 2, ny + 2);
            g->fill(0.0f);
        }
        const float r = 0.08f * float(std::min(nx, ny));
        forEachCellInDisc(nx, ny, 0.5f * float(nx), 0.85f * float(ny), r,
                          [&](std::uint32_t x, std::uint32_t y) {
                              fuel(x, y) = 1.0f;
                              density(x, y) = 0.5f;
                              temperature(x, y) = 500.0f;
                              temperatureMask(x, y) = 1.0f;
                          });
    }
};

}  // namespace fmrtest

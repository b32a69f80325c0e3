#pragma once

// The fire scene the solver tests and benchmarks run: the host's values for the
// effect's default fire, and discs of source cells near the bottom of the grid
// (the y axis points down the image rows).

#include <cstdint>

#include "fluid/SimulationParameters.h"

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

}  // namespace fmrtest

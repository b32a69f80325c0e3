#pragma once
// The two scenes of the solver benchmarks, driven sub-step by sub-step with no host
// and no frame cache: a fire in an open domain (SOR) and a smoke plume in a closed
// domain (multigrid), both from a disc of sources near the bottom of the grid.
// One scene per benchmark; it runs on the thread that calls subStep, its OpenMP
// loops on that thread's team.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "fluid/QUICKKernels2D.h"
#include "runtime/WallClock.h"
#include "support/FireScene.h"

namespace fluidbench {

struct Size {
    std::uint32_t nx, ny;
};

enum Scenario { Fire = 0, ClosedPlume = 1 };

// The host's values for the effect's default parameters, with some vorticity.
inline void hostParameters(fmr::SimulationParameters& p, Scenario scenario) {
    fmrtest::fireParameters(p);
    p.domainType = scenario == Fire ? 2.0 : 0.0;
}

struct Run {
    std::unique_ptr<fmr::QUICKKernels2D> solver;
    fmr::FloatGrid fuel, density, temperature, temperatureMask;
    Scenario scenario;
    double dt = 0.5;

    Run(Size s, Scenario sc) : solver(std::make_unique<fmr::QUICKKernels2D>()), scenario(sc) {
        for (fmr::FloatGrid* g : {&fuel, &density, &temperature, &temperatureMask}) {
            g->resize(s.nx + 2, s.ny + 2);
            g->fill(0.0f);
        }
        // A disc near the bottom (the y axis points down the image rows).
        const float cx = 0.5f * float(s.nx), cy = 0.85f * float(s.ny);
        const float r = 0.08f * float(std::min(s.nx, s.ny));
        fmrtest::forEachCellInDisc(s.nx, s.ny, cx, cy, r, [&](std::uint32_t x, std::uint32_t y) {
            fuel(x, y) = 1.0f;
            density(x, y) = 0.5f;
            temperature(x, y) = 500.0f;
            temperatureMask(x, y) = 1.0f;
        });
        solver->reset();
        solver->resize(s.nx, s.ny);
        hostParameters(solver->parameters, scenario);
    }

    void sources() {
        if (scenario == Fire) {
            solver->setSources({.fuel = &fuel});
        } else {
            solver->setSources({.temperature = &temperature,
                                .temperatureMask = &temperatureMask,
                                .density = &density});
        }
    }

    // One sub-step; returns the seconds of the scalar step.
    double subStep() {
        solver->beginStep(dt, 1.0 / 25.0);
        double t0 = fmr::wallSeconds();
        solver->stepScalars(dt, false);
        double scalar = fmr::wallSeconds() - t0;
        double limit = solver->stepVelocity(dt, nullptr);
        dt = std::min(0.5, 0.9 * limit);
        return scalar;
    }
};

}  // namespace fluidbench

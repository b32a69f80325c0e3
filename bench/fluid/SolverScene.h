#pragma once
// The two scenes of the solver benchmarks, driven sub-step by sub-step with no host
// and no frame cache: a fire in an open domain (SOR) and a smoke plume in a closed
// domain (multigrid), both from a disc of sources near the bottom of the grid.
// One scene per benchmark; it runs on the thread that calls subStep, its loops on
// the row team as wide as that thread's loop threads (runtime/Parallel.h).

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
    fmrtest::FireSources src;
    Scenario scenario;
    double dt = 0.5;

    Run(Size s, Scenario sc)
        : solver(std::make_unique<fmr::QUICKKernels2D>()), src(s.nx, s.ny), scenario(sc) {
        solver->reset();
        solver->resize(s.nx, s.ny);
        hostParameters(solver->parameters, scenario);
    }

    void sources() {
        if (scenario == Fire) {
            solver->setSources({.fuel = &src.fuel});
        } else {
            solver->setSources({.temperature = &src.temperature,
                                .temperatureMask = &src.temperatureMask,
                                .density = &src.density});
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

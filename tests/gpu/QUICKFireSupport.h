#pragma once

// A small fire for the QUICK solver's GPU tests, run frame by frame the way the
// simulation driver runs it (sources, sub-steps and endStep inside one context
// guard), with the differences between the device and the host by design switched
// off (cooling 0, an open domain, vorticity 0, no heat diffusion, a heat creation at
// the device's temperature clamp and a positive density dissipation), so that a run
// on the device and one on the host can be compared within a tolerance.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "runtime/FloatGrid.h"

namespace gputest {

// Device and host runs round differently (single-precision coefficients, the
// buoyancy's double on the CPU, the residual's sums, the momentum rate's -1/h); the
// fields agree to a few units in the last place of their largest value.
inline constexpr double kDeviceTolerance = 1e-5;

// Fuel, a hot masked source and smoke in a block of the lower middle.
struct Fire {
    fmr::FloatGrid fuel, temperature, temperatureMask, density;
    Fire(std::uint32_t nx, std::uint32_t ny) {
        for (fmr::FloatGrid* g : {&fuel, &temperature, &temperatureMask, &density})
            g->resize(nx + 2, ny + 2);
        for (std::uint32_t y = ny / 2; y < ny - 3; ++y)
            for (std::uint32_t x = nx / 3; x < 2 * nx / 3; ++x) {
                fuel(x, y) = 1.0f;
                temperature(x, y) = 600.0f;
                temperatureMask(x, y) = 1.0f;
                density(x, y) = 0.3f;
            }
    }
    fmr::SolverSources sources() {
        return {.temperature = &temperature,
                .temperatureMask = &temperatureMask,
                .density = &density,
                .fuel = &fuel};
    }
};

inline void comparableParameters(fmr::SimulationParameters& p) {
    p.burnRate = 0.5;
    p.vorticity = 0.0;
    p.cooling = 0.0;
    p.domainType = 2.0;
    p.heatDiffusion = 0.0;
    p.heatCreation = 3000.0;      // the device clamps the temperature there
    p.densityDissipation = 0.05;  // the device decays only for a positive value
}

// A solver of nx x ny cells set up inside a guard, as the driver creates one.
inline std::unique_ptr<fmr::QUICKKernels2D> makeSolver(std::uint32_t nx, std::uint32_t ny) {
    auto solver = std::make_unique<fmr::QUICKKernels2D>();
    fmr::CUDAContextGuard guard;
    solver->resize(nx, ny);
    comparableParameters(solver->parameters);
    return solver;
}

// Destroys solvers inside a guard, as the driver does.
template <class... Solvers>
void destroyInGuard(Solvers&... solvers) {
    fmr::CUDAContextGuard guard;
    (solvers.reset(), ...);
}

// One frame of subSteps sub-steps of dt, with texture coordinates.
inline void runFrame(fmr::QUICKKernels2D& solver, Fire& fire, int subSteps = 2, double dt = 0.05) {
    fmr::CUDAContextGuard guard;
    solver.setSources(fire.sources());
    for (int i = 0; i < subSteps; ++i) {
        solver.beginStep(dt, 1.0 / 25.0);
        solver.stepScalars(dt, true);
        solver.stepVelocity(dt, nullptr);
    }
    solver.endStep(true);
}

// One frame of `seconds` in as many equal sub-steps as the solver's step limit asks
// for, planned afresh after every sub-step from the limit it returned (as the
// simulation driver plans them; `limit` carries the last one from frame to frame).
// Returns the sub-steps the frame took.
inline int runPlannedFrame(fmr::QUICKKernels2D& solver, Fire& fire, double& limit,
                           double seconds = 0.3) {
    fmr::CUDAContextGuard guard;
    solver.setSources(fire.sources());
    int steps = 0;
    for (double left = seconds; left > 1e-9 * seconds; ++steps) {
        const double dt = left / std::max(1.0, std::ceil(left / limit - 1e-9));
        solver.beginStep(dt, 1.0 / 25.0);
        solver.stepScalars(dt, true);
        limit = solver.stepVelocity(dt, nullptr);
        left -= dt;
    }
    solver.endStep(true);
    return steps;
}

// Largest difference over the interior, relative to the field's largest magnitude.
inline double relativeDifference(const fmr::FloatGrid& a, const fmr::FloatGrid& b) {
    if (!a.sameShape(b)) return HUGE_VAL;
    double diff = 0.0;
    double scale = 1e-30;
    for (std::uint32_t y = 1; y + 1 < a.ny; ++y)
        for (std::uint32_t x = 1; x + 1 < a.nx; ++x) {
            diff = std::max(diff, std::fabs(double(a(x, y)) - double(b(x, y))));
            scale = std::max(scale, std::fabs(double(b(x, y))));
        }
    return diff / scale;
}

// The largest relative difference over the fields the getters hand out.
inline double stateDifference(fmr::QUICKKernels2D& a, fmr::QUICKKernels2D& b) {
    double worst = 0.0;
    for (auto field : {&fmr::QUICKKernels2D::velocityU, &fmr::QUICKKernels2D::velocityV,
                       &fmr::QUICKKernels2D::temperature, &fmr::QUICKKernels2D::density,
                       &fmr::QUICKKernels2D::fuel, &fmr::QUICKKernels2D::textureU,
                       &fmr::QUICKKernels2D::textureV})
        worst = std::max(worst, relativeDifference(*(a.*field)(), *(b.*field)()));
    return worst;
}

}  // namespace gputest

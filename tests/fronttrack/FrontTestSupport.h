#pragma once
// Shared pieces of the front-tracking tests: a solver of a given size with the
// sources a test names, grid fillers, and the lines the log gained during a test.
// Every binary that includes this gets a HOME of its own (the log goes there) and
// runs its shared loops on two threads.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fronttrack/CUSLKernels2D.h"
#include "runtime/FloatGrid.h"
#include "runtime/Parallel.h"
#include "support/LogTail.h"
#include "support/TempHome.h"

namespace fronttest {

using fmr::CUSLKernels2D;
using fmr::FloatGrid;

constexpr float kInf = std::numeric_limits<float>::infinity();

inline const fmrtest::TempHome& testHome() {
    static const fmrtest::TempHome home(
        (std::filesystem::temp_directory_path() / "fmr_fronthome_XXXXXX").string());
    return home;
}

// Before anything logs: HOME of this binary, two threads.
inline const ::testing::Environment* const kEnvironment = [] {
    testHome();
    struct TwoThreads : ::testing::Environment {
        void SetUp() override { fmr::setLoopThreads(2); }
    };
    return ::testing::AddGlobalTestEnvironment(new TwoThreads);
}();

// Lines logged after construction, without their time stamps.
struct LogTail : fmrtest::LogTail {
    LogTail() : fmrtest::LogTail(testHome().logFile()) {}
};

// A W x H grid filled by f(x, y).
template <class F>
FloatGrid makeGrid(unsigned W, unsigned H, F f) {
    FloatGrid g(W, H);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) g(x, y) = f(float(x), float(y));
    return g;
}

template <class F>
void fillGrid(FloatGrid& g, F f) {
    for (unsigned y = 0; y < g.ny; ++y)
        for (unsigned x = 0; x < g.nx; ++x) g(x, y) = f(float(x), float(y));
}

// The sources a test switches on (null = off), in the solver's cell shape.
struct Sources {
    FloatGrid* velocityU = nullptr;
    FloatGrid* velocityV = nullptr;
    FloatGrid* temperature = nullptr;
    FloatGrid* density = nullptr;
    FloatGrid* fuel = nullptr;
    FloatGrid* front = nullptr;
    FloatGrid* divergence = nullptr;
    FloatGrid* obstacle = nullptr;

    void applyTo(CUSLKernels2D& s) const {
        s.setSources({.velocityX = velocityU,
                      .velocityY = velocityV,
                      .temperature = temperature,
                      .density = density,
                      .fuel = fuel,
                      .front = front,
                      .divergence = divergence,
                      .obstacleMask = obstacle});
    }
};

// A solver for an nx x ny interior with no buoyancy and no gravity (a fluid at rest
// stays at rest), the driver's order: parameters, reset, resize.
inline std::unique_ptr<CUSLKernels2D> makeSolver(
    std::uint32_t nx, std::uint32_t ny, void (*adjust)(fmr::SimulationParameters&) = nullptr) {
    auto s = std::make_unique<CUSLKernels2D>();
    s->parameters.gravity = 0.0;
    s->parameters.buoyancy = 0.0;
    if (adjust) adjust(s->parameters);
    s->reset();
    s->resize(nx, ny);
    return s;
}

// One sub-step in the driver's order; returns the step limit.
inline double subStep(CUSLKernels2D& s, double dt) {
    s.beginStep(dt, 1.0 / 25.0);
    s.stepScalars(dt, false);
    return s.stepVelocity(dt, nullptr);
}

// Where a row of phi last crosses zero between cells, by linear interpolation; NaN
// when it does not. (The front step keeps the ring outside, so a row that starts
// inside also crosses at the left edge.)
inline float zeroCrossing(const FloatGrid& phi, unsigned y) {
    for (unsigned x = phi.nx - 1; x-- > 0;) {
        const float a = phi(x, y), b = phi(x + 1, y);
        if ((a <= 0.0f) != (b <= 0.0f)) return float(x) + a / (a - b);
    }
    return std::numeric_limits<float>::quiet_NaN();
}

}  // namespace fronttest

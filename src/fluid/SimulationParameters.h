#pragma once

#include <cstdint>

namespace fmr {

// Every physical and numerical setting of a simulation sub-step. The driver owns the
// master copy and copies it whole into the solver before every sub-step, and back
// after the frame's last one. Floating-point fields are 64-bit; values taken from
// single-precision sliders are rounded to single precision first. Fields are in
// their historical order; on 64-bit targets the record is 264 bytes.
//
// The front-tracking fields nothing in the system sets, and burnModel (written by the
// host before the first step), start at zero so that copying the record never reads
// indeterminate values.
struct SimulationParameters {
    std::int32_t reserved0 = 5;
    std::int32_t multigridMaxCycles = 10;  // front-tracking projection, no divergence source
    std::int32_t multigridMaxCyclesWithSource =
        2;                             // front-tracking projection with a divergence source
    double multigridTolerance = 0.01;  // front-tracking projection
    double reserved1 = 1.0;
    std::int32_t pressureSolverUsed = 1;  // written by the projection: 1 SOR, 4 multigrid
    std::int32_t sorMaxIterations = 1000;
    double ambientTemperature = 20.0;  // front-tracking reset temperature
    double maxTemperature = 3000.0;
    double minTemperature = -273.0;
    double gravity = -0.05;  // buoyancy coefficient on smoke density
    double buoyancy = 0.02;  // buoyancy coefficient on temperature
    double densityDissipation = -0.05;
    double cooling = -1000.0;
    double burnRate = 1.0;
    double heatCreation = 100.0;
    double sootCreation = 1.0;
    double expansion = 1.0;
    double solverTolerance = 0.01;  // QUICK pressure solve (SOR and multigrid)
    double cellSize = 1.0;          // grid spacing h
    double domainType = 2.0;        // 2 open, 1 half-open, 0 closed
    double heatDiffusion = 1.0;
    double vorticity = 0.0;            // confinement runs only when > 0
    double cflNumber = 1.0;            // front-tracking solver
    double frontCoefficients[5] = {};  // front-tracking solver
    std::int32_t solverType = 0;       // 0 QUICK, 3 front tracking
    bool densityAdditive = true;
    bool temperatureAdditive = false;
    bool fuelAdditive = true;
    bool velocityAdditive = true;
    bool colorAdditive = false;
    std::int32_t dsdOrder = 0;      // 1: third-order front-speed update
    float Dcj = 0.0f;               // Chapman-Jouguet front speed
    float dsdCoefficients[6] = {};  // front-speed law
    std::int32_t burnModel = 0;     // 0 oxidized, 1 un-oxidized; set by the host
};

static_assert(sizeof(void*) != 8 || sizeof(SimulationParameters) == 264,
              "parameter record layout changed");

}  // namespace fmr

#pragma once

#include <cstdint>

#include "fluid/SimulationParameters.h"
#include "fluid/SolverSources.h"
#include "runtime/FloatGrid.h"

namespace fmr {

class ProgressReceiver;
class Multigrid;
struct ProjectionDeviceGrids;

// The contract between the simulation driver and a solver back end. The driver
// creates the solver, owns it and deletes it through this base; before every
// sub-step it overwrites `parameters` with its master copy and copies it back after
// the frame's last sub-step (the projection writes pressureSolverUsed).
//
// Calling order: reset, resize at creation; per frame setSources; per sub-step
// beginStep, stepScalars, stepVelocity; after the last sub-step endStep, the getters.
class FluidKernels2D {
public:
    virtual ~FluidKernels2D();

    // (Re)creates every field for an interior of nx x ny cells; false when the
    // fields cannot be allocated.
    virtual bool resize(std::uint32_t nx, std::uint32_t ny) = 0;

    // Stores the source grids without copying (null switches a source off) and
    // zeroes the three timers. Each grid has (nx+2) x (ny+2) cells and stays owned
    // by the caller.
    virtual void setSources(const SolverSources& sources) = 0;

    // Start of a sub-step, after the parameter copy. frameDuration: seconds of one
    // output frame.
    virtual void beginStep(double dt, double frameDuration) = 0;

    // After the frame's last sub-step: leaves every field the getters return
    // current in host memory.
    virtual void endStep(bool textureEnabled) = 0;

    // Advances and projects the velocity; returns the largest stable step for the
    // next sub-step. receiver may be null.
    virtual double stepVelocity(double dt, ProgressReceiver* receiver) = 0;

    // Advances every scalar field; textureEnabled: advect the texture coordinates.
    virtual void stepScalars(double dt, bool textureEnabled) = 0;

    // Field getters: the solver's current grid, or null when it has no such field.
    // Grids have (nx+2) x (ny+2) cells with a one-cell ghost ring.
    virtual FloatGrid* velocityU() = 0;
    virtual FloatGrid* velocityV() = 0;
    virtual FloatGrid* auxVelocityU1() = 0;
    virtual FloatGrid* auxVelocityV1() = 0;
    virtual FloatGrid* auxVelocityU2() = 0;
    virtual FloatGrid* auxVelocityV2() = 0;
    virtual FloatGrid* auxVelocityU3() = 0;
    virtual FloatGrid* auxVelocityV3() = 0;
    virtual FloatGrid* auxScalar() = 0;
    virtual FloatGrid* temperature() = 0;
    virtual FloatGrid* density() = 0;
    virtual FloatGrid* fuel() = 0;
    virtual FloatGrid* levelSet() = 0;
    virtual FloatGrid* frontSpeed() = 0;
    virtual FloatGrid* textureU() = 0;
    virtual FloatGrid* textureV() = 0;
    virtual FloatGrid* colorGrid0() = 0;  // red
    virtual FloatGrid* colorGrid1() = 0;  // green
    virtual FloatGrid* colorGrid2() = 0;  // blue
    virtual FloatGrid* colorGrid3() = 0;  // alpha

    // Returns every field to its initial state without changing the grid size.
    virtual void reset() = 0;

    // After endStep: the frame's fields are the device's, every step of the frame ran
    // there (a back end without a device path: never).
    virtual bool frameRanOnDevice() const noexcept { return false; }
    // Before a frame: its steps are to run on the device (GPU use is on and nothing
    // has turned the solver's device path off); a back end without one: never.
    virtual bool stepsGoToDevice() const { return false; }

    // Pressure projection of a staggered velocity (u, v updated in place), on the
    // device twins in `device` when it is given (null: on the host grids). The
    // obstacle grids and multigrid may be null. Adds its wall-clock time to
    // *solverSeconds and writes parameters.pressureSolverUsed. Throws
    // fmr::SolverDivergenceException "Floating point error during linear solving"
    // when the residual is NaN, and on the device path GPUStepFailure when device
    // work did not happen.
    static void project(Multigrid* multigrid, FloatGrid* obstacleMask, FloatGrid* obstacleVelocityX,
                        FloatGrid* obstacleVelocityY, FloatGrid& u, FloatGrid& v,
                        FloatGrid& divergenceSource, FloatGrid& residual, FloatGrid& rhs,
                        FloatGrid& pressure, const ProjectionDeviceGrids* device,
                        SimulationParameters& parameters, bool obstacleChanged,
                        std::int32_t* solverIterations, double* solverSeconds,
                        ProgressReceiver* receiver);

    SimulationParameters parameters;  // the solver's working copy
    double solverSeconds = 0.0;       // pressure projection, this frame
    double advectionSeconds = 0.0;    // velocity step's advection stage, this frame
    double vorticitySeconds = 0.0;    // vorticity confinement, this frame

protected:
    FluidKernels2D() = default;
    FluidKernels2D(const FluidKernels2D&) = default;
    FluidKernels2D& operator=(const FluidKernels2D&) = default;
};

}  // namespace fmr

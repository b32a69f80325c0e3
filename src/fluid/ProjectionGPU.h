#pragma once

// The pressure projection and the SOR solve on device grids (see
// ProjectionDeviceGrids.h), called by FluidKernels2D::project and solvePoissonSOR
// when they are given a device record. The same sequence as on the host, through
// the GPU kernels, always with SOR; the device is synchronised after the
// right-hand side, after the gradient step and inside the reductions.

#include <cstdint>

#include "fluid/ProjectionDeviceGrids.h"
#include "fluid/SimulationParameters.h"

namespace fmr {

// Throws GPUStepFailure (GPUStepFailure.h) when device work of the projection did
// not happen (after "project: GPU pressure projection not available" when the
// kernels are not loaded), and otherwise fmr::Exception "Floating point error
// during linear solving" for a NaN residual.
void projectOnDevice(const ProjectionDeviceGrids& device, SimulationParameters& parameters,
                     std::int32_t* solverIterations, double* solverSeconds);

// The SOR schedule on the device; NaN (with *iterations 0) when the kernels are not
// available.
float solvePoissonSORDevice(std::int32_t maxIterations, std::int32_t* iterations, float tolerance,
                            const ProjectionDeviceGrids& device, float domainType);

// True when both kernel modules are loaded.
bool gpuKernelsReady();

}  // namespace fmr

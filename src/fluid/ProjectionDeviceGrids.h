#pragma once

namespace fmr {

struct CUDAFloatGrid;

// The device twins the GPU pressure projection and SOR solve work on, in one
// record: a projection or solve given a record runs on the device, one given null
// on the host grids. The pressure must be the grid bound to the fluid kernels'
// pressure texture (initFluidKernels); the reduction scratch is a grid of its own
// that the residual's maximum reduction grows as it needs. The obstacle grids may
// be null (no obstacles; still obstacles without both velocities).
struct ProjectionDeviceGrids {
    CUDAFloatGrid* u = nullptr;
    CUDAFloatGrid* v = nullptr;
    CUDAFloatGrid* pressure = nullptr;
    CUDAFloatGrid* divergenceSource = nullptr;
    CUDAFloatGrid* rhs = nullptr;
    CUDAFloatGrid* residual = nullptr;
    CUDAFloatGrid* reductionScratch = nullptr;
    CUDAFloatGrid* obstacleMask = nullptr;
    CUDAFloatGrid* obstacleVelocityX = nullptr;
    CUDAFloatGrid* obstacleVelocityY = nullptr;
};

}  // namespace fmr

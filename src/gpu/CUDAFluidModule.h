#pragma once

// The fluid-kernel module's process-wide state, shared by its two launcher files.

#include "gpu/CUDAKernel.h"

namespace fmr::fluidmodule {

// The kernels in lookup order.
enum Kernel : int {
    SORRed,
    SORBlack,
    PressureMatrixMul,
    PressureJacobi,
    AdvectVelocity,
    AdvectVelocitySolid,
    AdvectConservative,
    AdvectConservativeSolid,
    AdvectClamp,
    AdvectClampSolid,
    AddPropertyForces,
    Cooling,
    NegDivergence,
    SetSolidVelocity,
    SetMovingSolidVelocity,
    SetSolidProperty,
    SubtractPressureGradient,
    CombustOxidized,
    CombustUnoxidized,
    Vorticity,
    VortConfForce,
    AddVortConf,
    KernelCount
};

struct State {
    CUmodule module = nullptr;
    unsigned contextGeneration = 0;  // of the context the module was loaded in
    CUDAKernel kernels[KernelCount];
    CUtexref texU = nullptr, texV = nullptr, texP = nullptr, texQ = nullptr, texR = nullptr,
             texDivergence = nullptr, texPressure = nullptr;
};

State& state();
inline CUDAKernel& kernel(Kernel k) { return state().kernels[k]; }

// Binds grid to texture; on failure logs "<prefix>: cuTexRefSetAddress failed".
bool bind(const CUDAFloatGrid& grid, CUtexref texture, const char* prefix);

// Parameters (pf, nx, ny) of a grid, the head of every 2-D kernel's block.
void setShape(CUDAKernel& f, const CUDAFloatGrid& g);

// Block shape 16 x 8 and launch over the cells of g.
bool launch2D(CUDAKernel& f, const CUDAFloatGrid& g, const char* prefix);
// Block shape 128 and launch over n elements.
bool launch1D(CUDAKernel& f, std::uint64_t n, const char* prefix);

}  // namespace fmr::fluidmodule

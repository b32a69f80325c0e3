#pragma once

// The fluid-kernel module and its launchers: the QUICK solver's grid operations on
// the GPU. initFluidKernels loads the module once per context (22 kernels, seven
// texture references; a module of a context given up as lost is forgotten, see
// CUDADevice::renewLostContext) and binds the solver's pressure, u and v grids to
// texPressure, texU and texV on every call; each launcher binds the per-launch
// textures its kernel reads (texP, texQ, texR, texDivergence), sets the parameter
// block and block shape (CUDAKernel.h) and launches: 2-D launches run blocks of
// 16 x 8 threads over the cells of a grid, 1-D launches blocks of 128 over the
// padded count.
//
// The velocity kernels read u and v only through texU and texV, and the pressure
// kernels the pressure only through texPressure: they work on the grids last bound
// to them (bindSolverTextures, or initFluidKernels). Those references are
// module-wide, shared by every solver of the process, so a solver binds its own
// grids at the start of every pass that reads them.
//
// Failures: nothing is thrown. A failed binding logs "cuTexRefSetAddress returned
// <code>" or "... offset <n>" (warning) and "<launcher>: cuTexRefSetAddress failed"
// (error) and the launcher returns false without launching; a failed launch logs as
// CUDAKernel.h says and the launcher returns false after finishing its other
// launches. Process-wide state; one thread at a time, inside a context guard.

#include "gpu/CUDAFloatGrid.h"

namespace fmr {

// Loads the module (only while it is not loaded in the current context; a module
// that fails half-way is unloaded, and the next call starts again), then binds
// texPressure, texU and texV. The temperature and density grids are not read. Logs
// "Failed to initialize CUDA kernels" or "cuTexRefSetAddress failed" and returns false
// on failure.
bool initFluidKernels(const CUDAFloatGrid& u, const CUDAFloatGrid& v,
                      const CUDAFloatGrid& temperature, const CUDAFloatGrid& density,
                      const CUDAFloatGrid& pressure);
// Binds texPressure, texU and texV to a solver's grids; logs "cuTexRefSetAddress
// failed" and returns false when a binding fails. The module must be loaded.
bool bindSolverTextures(const CUDAFloatGrid& u, const CUDAFloatGrid& v,
                        const CUDAFloatGrid& pressure);
// Unloads the module and forgets every handle.
void unloadFluidKernels();
// True once the module is loaded in the current context (by initFluidKernels).
bool fluidKernelsLoaded();
// Binds the whole of grid to one of the module's texture references.
bool bindFieldTexture(const CUDAFloatGrid& grid, CUtexref* texture);

// Advection rates (written, not added) at the interior cells, times -1/h (the
// texture coordinates' advective form: -0.5/h on twice the centred velocity).
bool CUDAAdvectQUICKvelocity(const CUDAFloatGrid& u, const CUDAFloatGrid& v, CUDAFloatGrid& rateU,
                             CUDAFloatGrid& rateV, float h);
bool CUDAAdvectQUICKvelocitySolid(const CUDAFloatGrid& u, const CUDAFloatGrid& v,
                                  CUDAFloatGrid& rateU, CUDAFloatGrid& rateV,
                                  const CUDAFloatGrid& obstacle, float h);
bool CUDAAdvectQUICKconservative(CUDAFloatGrid& rate, const CUDAFloatGrid& scalar, float h);
bool CUDAAdvectQUICKconservativeSolid(CUDAFloatGrid& rate, const CUDAFloatGrid& scalar,
                                      const CUDAFloatGrid& obstacle, float h);
bool CUDAAdvectQUICKClamp(CUDAFloatGrid& rate, const CUDAFloatGrid& coordinate, float h);

// Projection: d := u(x-1) - u(x) + v(y-1) - v(y) (0 on the ring); u, v -= the
// pressure gradient; result := (c + 4) p - the four neighbours (0 on the ring).
bool CUDANegDivergence(CUDAFloatGrid& divergence);
bool CUDASubtractPressureGradient(CUDAFloatGrid& u, CUDAFloatGrid& v);
bool CUDAPressureMatrixMul2D(CUDAFloatGrid& result, float c);
// `iterations` red-black sweeps (a red, then a black launch each) of the pressure p
// with right-hand side d, relaxation omega and diagonal c + 4. Both parameter blocks
// are set once; no host synchronisation. iterations < 1 launches nothing.
bool CUDASORsolve2D(CUDAFloatGrid& p, const CUDAFloatGrid& d, int iterations, float omega, float c);

// Forces, combustion, cooling and obstacles.
bool CUDAaddPropertyForces(CUDAFloatGrid& rateV, const CUDAFloatGrid& temperature,
                           const CUDAFloatGrid& density, float buoyancy, float gravity);
// u and v must be the grids bound to texU and texV; w, fx, fy are scratch.
bool CUDAVorticityConfinement(CUDAFloatGrid& u, CUDAFloatGrid& v, CUDAFloatGrid& w,
                              CUDAFloatGrid& fx, CUDAFloatGrid& fy, float h, float strength);
// A burn rate or dt of 0 burns nothing (the divergence becomes 0); no quotient by
// the largest amount per step is formed then.
bool CUDACombustOxidized(CUDAFloatGrid& fuel, CUDAFloatGrid& divergence, CUDAFloatGrid& density,
                         CUDAFloatGrid& temperature, float burnRate, float expansion,
                         float heatCreation, float sootCreation, float dt);
bool CUDACombustUnoxidized(CUDAFloatGrid& fuel, CUDAFloatGrid& divergence, CUDAFloatGrid& density,
                           CUDAFloatGrid& temperature, const CUDAFloatGrid& oxygen, float burnRate,
                           float expansion, float heatCreation, float sootCreation, float dt);
// rate -= min(cooling (T+ / maxT)^4, T+ / dt), T+ = max(T, 0); no cooling when maxT
// (the heat creation) is not positive.
bool CUDACooling(CUDAFloatGrid& rate, CUDAFloatGrid& temperature, float maxTemperature,
                 float cooling, float dt);
bool CUDASetSolidProperty(const CUDAFloatGrid& obstacle, CUDAFloatGrid& property);
// Moving obstacles when both velocity grids are given, still ones otherwise.
bool CUDASetSolidVelocity(CUDAFloatGrid& u, CUDAFloatGrid& v, const CUDAFloatGrid& obstacle,
                          const CUDAFloatGrid* obstacleU, const CUDAFloatGrid* obstacleV);

}  // namespace fmr

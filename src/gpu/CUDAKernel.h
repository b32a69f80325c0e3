#pragma once

// One kernel of a loaded module and the launch protocol every launcher follows:
// reset the running parameter offset, set the parameters in order, set the block
// size, attach the textures, set the block shape (and shared memory), launch.
//
// Parameter blocks have the device layout of a 64-bit process: ints and floats take
// 4 bytes at 4-aligned offsets (cuParamSeti, cuParamSetf), device pointers 8 bytes
// at 8-aligned offsets (cuParamSetv). So daxpy (n, out, a, x, y) sets 0, 8, 16, 24,
// 32 and a block of 40 bytes.
//
// Failures: the results of the parameter, texture, shape and shared-size calls are
// not checked (the launch fails when they went wrong); a failed launch logs
// "cuLaunchGrid returned <code>" (warning) and "<prefix>: Failed to launch CUDA
// kernel" (error) and is counted in failedLaunches() and in deviceFailures()
// (CUDADriver.h), which the solver checks, so a launch that did not happen is never
// taken for one that did. Not thread-safe:
// kernels, their parameter blocks and the texture bindings are process-wide, and
// one thread launches at a time (the one holding the context guard).

#include <cstdint>

#include "gpu/CUDADriver.h"

namespace fmr {

struct CUDAFloatGrid;

struct CUDAKernel {
    CUfunction function = nullptr;
    std::uint32_t paramOffset = 0;  // the running offset while parameters are set

    // Starts a parameter block.
    void begin() { paramOffset = 0; }
    void setInt(std::int32_t value);
    void setFloat(float value);
    void setPointer(CUdeviceptr value);
    // cuParamSetSize with the block's size so far.
    void finishParams();
    void attach(CUtexref texture);
    void shape(int x, int y, int z);
    void sharedBytes(unsigned bytes);
    // Launches; on failure logs with prefix (or the plain text when prefix is empty),
    // counts the failure and returns false.
    bool launch(unsigned gridWidth, unsigned gridHeight, const char* prefix);
};

// Launches that failed since the process started.
long failedLaunches();

// Binds the whole allocation of grid (row padding included) to texture. On a driver
// error logs "cuTexRefSetAddress returned <code>", at a non-zero offset
// "cuTexRefSetAddress returned offset <offset>" (warning); returns false then.
bool bindFieldTexture(const CUDAFloatGrid& grid, CUtexref texture);

// Logs "<prefix>: <text>" at error level ("<text>" alone when prefix is empty).
void logKernelError(const char* prefix, const char* text);

// Launch shapes: 16 x 8 threads a block over the cells of a 2-D grid, 128 threads a
// block over n elements.
inline unsigned blocksX2D(std::uint32_t nx) { return (nx + 15) / 16; }
inline unsigned blocksY2D(std::uint32_t ny) { return (ny + 7) / 8; }
inline unsigned blocks1D(std::uint64_t n) { return unsigned((n + 127) / 128); }

}  // namespace fmr

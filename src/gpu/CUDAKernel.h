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
// Failures: a parameter, texture, shape or shared-size call the driver refuses is
// logged as "<entry> returned <code>" (warning) and counted in deviceFailures()
// (CUDADriver.h), and the kernel's next launch does not go out: the driver would run
// it with what the refused call left in place (the previous launch's pointer, count
// or coefficient, block shape or shared memory), on the wrong memory. That launch,
// like one the driver refuses ("cuLaunchGrid returned <code>", warning), logs
// "<prefix>: Failed to launch CUDA kernel" (error) and is counted in failedLaunches();
// the solver checks deviceFailures(), so a launch that did not happen, or ran on
// stale settings, is never taken for one that did. Not thread-safe:
// kernels, their parameter blocks and the texture bindings are process-wide, and
// one thread launches at a time (the one holding the context guard).

#include <cstdint>

#include "gpu/CUDADriver.h"

namespace fmr {

struct CUDAFloatGrid;

struct CUDAKernel {
    CUfunction function = nullptr;
    std::uint32_t paramOffset = 0;  // the running offset while parameters are set
    bool refused = false;           // a set-up call since begin() was refused

    // Starts a parameter block.
    void begin() {
        paramOffset = 0;
        refused = false;
    }
    void setInt(std::int32_t value);
    void setFloat(float value);
    void setPointer(CUdeviceptr value);
    // cuParamSetSize with the block's size so far.
    void finishParams();
    void attach(CUtexref texture);
    void shape(int x, int y, int z);
    void sharedBytes(unsigned bytes);
    // Launches unless a set-up call since begin() was refused; when the launch does
    // not go out (or the driver refuses it) logs with prefix (or the plain text when
    // prefix is empty), counts the failure and returns false. The settings stay until
    // the next begin(), so one set-up serves several launches.
    bool launch(unsigned gridWidth, unsigned gridHeight, const char* prefix);
    // The same with no error line of its own: a refused set-up call or launch leaves
    // only the driver's warning (the reduction's passes).
    bool launchQuietly(unsigned gridWidth, unsigned gridHeight);
};

// Launches that failed since the process started.
long failedLaunches();

// Binds the whole allocation of grid (row padding included) to texture. On a driver
// error logs "cuTexRefSetAddress returned <code>", at a non-zero offset
// "cuTexRefSetAddress returned offset <offset>" (warning); returns false then.
bool bindFieldTexture(const CUDAFloatGrid& grid, CUtexref texture);

// Makes texture read linear memory as single floats by element index (flags 0, one
// float component); a refused call is logged and counted as above, and false then:
// a texture of another format would read other values than the grid holds.
bool setFloatTextureFormat(CUtexref texture);

// Logs "<prefix>: <text>" at error level ("<text>" alone when prefix is empty).
void logKernelError(const char* prefix, const char* text);

// Launch shapes: 16 x 8 threads a block over the cells of a 2-D grid, 128 threads a
// block over n elements.
inline unsigned blocksX2D(std::uint32_t nx) { return (nx + 15) / 16; }
inline unsigned blocksY2D(std::uint32_t ny) { return (ny + 7) / 8; }
inline unsigned blocks1D(std::uint64_t n) { return unsigned((n + 127) / 128); }

}  // namespace fmr

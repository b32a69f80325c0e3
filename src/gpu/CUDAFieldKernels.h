#pragma once

// Field operations on pitched device grids, run by the field-kernel module: scaled
// copies and sums, border clamps, clamping and maxima, a masked overwrite, a
// separable convolution and a maximum-absolute-value reduction read back to the
// host. The solver's GPU path calls them inside a context guard.
//
// Every operation loads the module on first use (init), and again in the context
// made after a lost one (CUDADevice::renewLostContext). Element-wise kernels run
// over every float slot of the allocation, row padding included; all field grids
// handed to one operation must have the same dimensions and pitch (not checked).
// An operation may take the same grid in more than one argument.
//
// Failures: nothing is thrown. Operations return false (absMax: NaN) when the
// module is not loaded, a texture cannot be bound, a set-up call or a launch was
// refused or the reduction's result did not arrive, after the log lines of
// CUDAKernel.h and: "Failed to load cubin module", "Failed to initialize CUDA field
// kernels" (or "Convolve: ..." / "SetMasked: ..."), "Convolve: cuTexRefSetAddress
// failed", "SetMasked: cuTexRefSetAddress failed", "Failed to download reduction
// result". Each of them is counted in deviceFailures() (CUDADriver.h): a NaN from
// absMax without a new count is the field's own. Process-wide state, one thread at a
// time.

#include "gpu/CUDADriver.h"
#include "gpu/CUDAFloatGrid.h"

namespace fmr {

class CUDAFieldKernels {
public:
    // Loads the module and looks up its 22 kernels and two texture references; true
    // when all are in place in the current context. A module that fails half-way is
    // unloaded, so the next call starts again from the load.
    static bool init();
    // Unloads the module (if loaded) and forgets every handle.
    static void unload();

    // y = a x
    static bool ax(CUDAFloatGrid& y, float a, const CUDAFloatGrid& x);
    // out = a x + y
    static bool axpy(CUDAFloatGrid& out, float a, const CUDAFloatGrid& x, const CUDAFloatGrid& y);
    // z = a x + b y + z
    static bool axpbypz(CUDAFloatGrid& z, float a, const CUDAFloatGrid& x, float b,
                        const CUDAFloatGrid& y);
    // Row 0 := min(., 0), row ny-1 := max(., 0): flow may leave, not enter.
    static bool setYBorders(CUDAFloatGrid& g);
    // Column 0 := min(., 0), column nx-1 := max(., 0).
    static bool setXBorders(CUDAFloatGrid& g);
    // The largest |x| of src, NaN when src holds a NaN or the value cannot be had.
    // scratch receives the partial results of every pass (grown to their count, at
    // most 259 floats); it must be a grid other than src (else NaN and a log line).
    // An empty src gives 0 without a launch.
    static float absMax(const CUDAFloatGrid& src, CUDAFloatGrid& scratch);
    // grid := grid convolved with the symmetric taps (centre first, radius
    // taps.nx - 1) along rows, then columns, through temp (same layout as grid).
    // The window is cut at the edges, not renormalised. Empty taps: nothing happens.
    static bool convolve(const CUDAFloatGrid& taps, CUDAFloatGrid& grid, CUDAFloatGrid& temp);
    // dst := src where mask > threshold; elsewhere dst keeps its value.
    static bool setMasked(CUDAFloatGrid& dst, const CUDAFloatGrid& src, const CUDAFloatGrid& mask,
                          float threshold);
    // g := max(min(g, hi), lo); lo wins when lo > hi.
    static bool clamp(CUDAFloatGrid& g, float lo, float hi);
    // p := max(p, q)
    static bool setMaxField(CUDAFloatGrid& p, const CUDAFloatGrid& q);
    // g := max(g, value)
    static bool setMax(CUDAFloatGrid& g, float value);
};

}  // namespace fmr

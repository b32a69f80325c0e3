#pragma once

#include "model/ColorGradient.h"
#include "platform/hostapi/HostSuites.h"

// A colour parameter's value is a host handle whose block holds one pointer to a heap
// ColorGradient; the handle owns the gradient.

// The gradient a handle holds, or none (no handle, no block, a block too small for a
// pointer, or a null pointer). Locks the handle while reading.
ColorGradient* gradientFromHandle(const PF_HandleSuite1* suite, PF_Handle handle);

// A new handle holding the gradient's address; none when the host has no memory (the
// gradient then stays the caller's).
PF_Handle newGradientHandle(const PF_HandleSuite1* suite, ColorGradient* gradient);

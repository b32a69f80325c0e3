#include "fluid/FluidKernels2D.h"

namespace fmr {

// Defined out of line so the vtable has one home.
FluidKernels2D::~FluidKernels2D() = default;

}  // namespace fmr

#pragma once

// The end of a GPU step whose device work did not all happen: a launch that failed or
// was skipped, a copy, clear or synchronisation the driver refused (every such
// failure is logged where it happens and counted in fmr::deviceFailures() of the
// thread it happens on, the step's own). Thrown by
// the QUICK solver's GPU steps and the device projection, and caught by the solver,
// which turns its GPU path off and goes on on the CPU from the last good state; it
// never leaves the solver.

#include "gpu/CUDADriver.h"
#include "runtime/Exception.h"

namespace fmr {

class GPUStepFailure : public Exception {
public:
    GPUStepFailure() noexcept : Exception("GPU kernel launch failed", "") {}
};

// Throws GPUStepFailure when device work failed since `before`, a deviceFailures()
// value taken at the start of the work.
inline void requireDeviceWork(long before) {
    if (deviceFailures() != before) throw GPUStepFailure();
}

}  // namespace fmr

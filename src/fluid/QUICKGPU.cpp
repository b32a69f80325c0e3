/*
 * Forwards the QUICK solver's device queries, and its request to stop GPU use, to the process-wide
 * CUDADevice instance and its static context calls.
 */
#include "fluid/QUICKGPU.h"

#include "gpu/CUDADevice.h"

namespace fmr::quickgpu {

bool gpuInUse() { return CUDADevice::instance()->inUse(); }

bool hasCurrentContext() { return CUDADevice::hasCurrentContext(); }

void disableGPU() { CUDADevice::instance()->enabled = false; }

unsigned contextGeneration() { return CUDADevice::currentContextGeneration(); }

}  // namespace fmr::quickgpu

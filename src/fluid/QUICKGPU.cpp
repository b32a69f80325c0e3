#include "fluid/QUICKGPU.h"

#include "gpu/CUDADevice.h"

namespace fmr::quickgpu {

bool gpuInUse() { return CUDADevice::instance()->inUse(); }

bool hasCurrentContext() { return CUDADevice::hasCurrentContext(); }

void disableGPU() { CUDADevice::instance()->enabled = false; }

}  // namespace fmr::quickgpu

#include "fluid/QUICKGPU.h"

#if __has_include("gpu/CUDADevice.h")
#include "gpu/CUDADevice.h"
#define FMR_QUICK_HAS_CUDA_DEVICE 1
#endif

namespace fmr::quickgpu {

#ifdef FMR_QUICK_HAS_CUDA_DEVICE

bool gpuInUse() {
    CUDADevice* device = CUDADevice::instance();
    return device->available && device->enabled;
}

bool hasCurrentContext() { return CUDADevice::instance()->hasCurrentContext(); }

void disableGPU() { CUDADevice::instance()->enabled = false; }

#else

// Built without the GPU backend: no device, every step on the CPU.
bool gpuInUse() { return false; }
bool hasCurrentContext() { return false; }
void disableGPU() {}

#endif

}  // namespace fmr::quickgpu

#include "effect/ParamsSetup.h"

#if __has_include("gpu/CUDADevice.h")
#include "gpu/CUDADevice.h"
#define FMR_HAVE_CUDA_DEVICE 1
#endif

bool probeGPUDeviceAvailable() {
#ifdef FMR_HAVE_CUDA_DEVICE
  const fmr::CUDADevice* device = fmr::CUDADevice::instance();
  return device && device->available;
#else
  // The GPU device object is not part of this build yet: no device.
  return false;
#endif
}

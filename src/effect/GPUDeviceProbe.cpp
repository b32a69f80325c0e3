/*
 * True only when the CUDA device instance exists and is marked available.
 */
#include "effect/ParamsSetup.h"

#include "gpu/CUDADevice.h"

bool probeGPUDeviceAvailable() {
    const fmr::CUDADevice* device = fmr::CUDADevice::instance();
    return device && device->available;
}

#pragma once

// What the QUICK solver asks of the process-wide GPU device object. Kept behind
// these calls so the solver's CPU path does not depend on how the device and
// its driver are built.
namespace fmr::quickgpu {

// Creates the device object on first use; true when a device is available and GPU
// use is enabled.
bool gpuInUse();

// True when GPU use is possible and a CUDA context is current on the calling thread.
bool hasCurrentContext();

// Clears the device's GPU-enabled flag: every later step of every solver in the
// process runs on the CPU until the host enables the GPU again.
void disableGPU();

// Which context device memory made now belongs to: it changes when a lost context is
// given up, and memory of an earlier one is gone.
unsigned contextGeneration();

}  // namespace fmr::quickgpu

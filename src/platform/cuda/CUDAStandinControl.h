#pragma once

// Controls of the stand-in CUDA driver, beyond the driver's own entry points. Tests
// look them up with dlsym in the loaded stand-in library.
//
// The same settings can come from the environment, read at the first call into
// the library:
//   FMR_CUDA_STANDIN_DEVICES=n        device count (default 1; 0 = no device)
//   FMR_CUDA_STANDIN_CAPABILITY=M.m   compute capability (default 1.0)
//   FMR_CUDA_STANDIN_FAIL=name[=code],...
//                                     entry points that fail with the code
//                                     (default 999); names without "_v2"
//   FMR_CUDA_STANDIN_MEMORY=bytes     device memory (default: unlimited)

#include <cstddef>

extern "C" {

void fmrCudaStandinSetDeviceCount(int count);
void fmrCudaStandinSetCapability(int major, int minor);
// Makes every later call of the entry point fail with code; 0 lets it work again.
// The name is given without "_v2".
void fmrCudaStandinFailCall(const char* name, int code);
// Calls made to the entry point so far (name without "_v2").
long fmrCudaStandinCallCount(const char* name);
// Contexts on the calling thread's current-context stack.
int fmrCudaStandinCurrentDepth();
// Contexts created and not yet destroyed.
int fmrCudaStandinLiveContexts();
// Allocations not yet freed.
long fmrCudaStandinLiveAllocations();
// Device memory left for allocations; (size_t)-1 = unlimited.
void fmrCudaStandinSetMemoryLimit(std::size_t bytes);

}  // extern "C"

// Row pitches of the stand-in's allocations are multiples of this.
inline constexpr std::size_t kCUDAStandinPitchAlignment = 256;

// The device's name.
inline constexpr const char* kCUDAStandinDeviceName = "FUMORA stand-in device";

#pragma once

// Controls of the stand-in CUDA driver, beyond the driver's own entry points. Tests
// look them up with dlsym in the loaded stand-in library.
//
// The same settings can come from the environment, read at the first call into
// the library:
//   FMR_CUDA_STANDIN_DEVICES=n        device count (default 1; 0 = no device)
//   FMR_CUDA_STANDIN_CAPABILITY=M.m   compute capability (default 1.0)
//   FMR_CUDA_STANDIN_FAIL=name[=code][@k[!]],...
//                                     entry points that fail with the code
//                                     (default 999); names without "_v2"; with
//                                     @k only the k-th call fails, once, and
//                                     with @k! that failure loses the context
//   FMR_CUDA_STANDIN_COUNTS=path      at exit, the calls made to each entry
//                                     point, one "name count" line each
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
// Bytes of device memory allocated and not yet freed.
std::size_t fmrCudaStandinMemoryInUse();
// Device memory left for allocations; (size_t)-1 = unlimited.
void fmrCudaStandinSetMemoryLimit(std::size_t bytes);
// Makes the k-th call of the entry point from now (k = 1: the next) fail once with
// code; k <= 0 or code 0 cancels.
void fmrCudaStandinFailNthCall(const char* name, long k, int code);
// As fmrCudaStandinFailNthCall, and that failure loses the context current on the
// calling thread, as a kernel fault does on a device: from then on every launch,
// copy, memset, allocation and synchronisation in it fails with the same code
// (freeing still works), until it is destroyed (with its memory and modules); a new
// context works.
void fmrCudaStandinLoseContextAtCall(const char* name, long k, int code);
// Starts (afresh) the call log of module, kernel and texture calls, synchronisations
// and downloads: one line a call, e.g. "cuParamSeti daxpy 0 100",
// "cuLaunchGrid daxpy 66 1", "cuTexRefSetAddress texU 33792".
void fmrCudaStandinStartLog();
long fmrCudaStandinLogSize();
// Copies line index into text (NUL-terminated, cut to capacity); returns its length.
std::size_t fmrCudaStandinLogLine(long index, char* text, std::size_t capacity);
// Modules loaded and not unloaded.
int fmrCudaStandinLiveModules();
// Totals since start: launches, threads, an estimate of the kernels' device memory
// traffic (4 bytes per thread for each pointer parameter and texture read) and the
// bytes copied between host and device.
void fmrCudaStandinTraffic(long* launches, std::size_t* threads, std::size_t* kernelBytes,
                           std::size_t* transferBytes);
// A PTX text declaring the texture references and entry points of the named CPU
// kernel module ("fieldKernels", "fluidKernels") with empty bodies: what tests load
// where nvcc is absent. Null for an unknown name.
const char* fmrCudaStandinInterfaceModule(const char* name);

}  // extern "C"

// Row pitches of the stand-in's allocations are multiples of this.
inline constexpr std::size_t kCUDAStandinPitchAlignment = 256;
// Texture bindings start at multiples of this; an address off it binds with an offset.
inline constexpr std::size_t kCUDAStandinTextureAlignment = 256;

// The device's name.
inline constexpr const char* kCUDAStandinDeviceName = "FUMORA stand-in device";

#pragma once

// The kernel modules the plug-in carries: PTX text built from gpu/kernels by nvcc,
// handed to cuModuleLoadData unchanged. A build without nvcc carries none; the GPU
// set-up then fails and the solver runs on the CPU.

namespace fmr {

// The NUL-terminated module texts, or null when the build carries none.
const char* fieldKernelsModule();
const char* fluidKernelsModule();

// Replaces the texts for the rest of the process (null: back to the built-in ones).
// A seam for tests: a damaged module, one lacking a kernel, or the stand-in's
// interface module where nvcc is absent.
void setKernelModulesForTesting(const char* field, const char* fluid);

}  // namespace fmr

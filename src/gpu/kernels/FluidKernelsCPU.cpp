// The fluid-kernel module built for the CPU (see KernelPortability.h).
#include "gpu/kernels/FluidKernels.cu"

// The field-kernel module built for the CPU (see KernelPortability.h).
#include "gpu/kernels/FieldKernels.cu"

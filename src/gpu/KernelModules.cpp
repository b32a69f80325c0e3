/*
 * Returns the kernel-module texts that the GPU set-up loads: a test override while one is set,
 * otherwise the embedded PTX, which is null in a build without nvcc.
 */
#include "gpu/KernelModules.h"

namespace fmr {

namespace embedded {
extern const char* const fieldKernelsPTX;
extern const char* const fluidKernelsPTX;
}  // namespace embedded

namespace {
// Null means no override is set.
const char* fieldOverride = nullptr;
const char* fluidOverride = nullptr;
}  // namespace

const char* fieldKernelsModule() {
    return fieldOverride ? fieldOverride : embedded::fieldKernelsPTX;
}

const char* fluidKernelsModule() {
    return fluidOverride ? fluidOverride : embedded::fluidKernelsPTX;
}

void setKernelModulesForTesting(const char* field, const char* fluid) {
    fieldOverride = field;
    fluidOverride = fluid;
}

}  // namespace fmr

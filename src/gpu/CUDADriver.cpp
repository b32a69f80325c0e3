/*
 * Binds the CUDA driver's entry points at run time with dlopen and dlsym into one process-wide
 * table. A single X-macro list drives both the name array and the lookups, so the two cannot drift
 * apart, and a static_assert ties the list's length to the slot count. Loading is all or nothing:
 * entries go into a local table, which is copied out only when every lookup succeeds. Per-thread
 * counters record failed driver calls, so a caller can compare deviceFailures before and after its
 * own device work.
 */
#include "gpu/CUDADriver.h"

#include <dlfcn.h>

#include <cstdlib>

#include "runtime/Log.h"

// Declared outside the namespace and zero-initialised: every slot stays null until a load
// succeeds.
CUDADriverFunctions CUDADriverTable{};

namespace fmr {

// Slot, then the exported name it is bound to, in slot order.
#define FMR_CUDA_DRIVER_SLOTS(X)                              \
    X(cuInit, "cuInit")                                       \
    X(cuDeviceGetCount, "cuDeviceGetCount")                   \
    X(cuDeviceGet, "cuDeviceGet")                             \
    X(cuDeviceGetName, "cuDeviceGetName")                     \
    X(cuDeviceComputeCapability, "cuDeviceComputeCapability") \
    X(cuCtxCreate, "cuCtxCreate_v2")                          \
    X(cuCtxDestroy, "cuCtxDestroy_v2")                        \
    X(cuCtxPushCurrent, "cuCtxPushCurrent_v2")                \
    X(cuCtxPopCurrent, "cuCtxPopCurrent_v2")                  \
    X(cuCtxAttach, "cuCtxAttach")                             \
    X(cuCtxDetach, "cuCtxDetach")                             \
    X(cuCtxGetDevice, "cuCtxGetDevice")                       \
    X(cuCtxSynchronize, "cuCtxSynchronize")                   \
    X(cuParamSetSize, "cuParamSetSize")                       \
    X(cuParamSeti, "cuParamSeti")                             \
    X(cuParamSetf, "cuParamSetf")                             \
    X(cuParamSetTexRef, "cuParamSetTexRef")                   \
    X(cuModuleGetFunction, "cuModuleGetFunction")             \
    X(cuModuleGetTexRef, "cuModuleGetTexRef")                 \
    X(cuModuleLoadData, "cuModuleLoadData")                   \
    X(cuLaunchGrid, "cuLaunchGrid")                           \
    X(cuMemsetD8, "cuMemsetD8_v2")                            \
    X(cuMemsetD32, "cuMemsetD32_v2")                          \
    X(cuMemsetD2D32, "cuMemsetD2D32_v2")                      \
    X(cuMemAllocPitch, "cuMemAllocPitch_v2")                  \
    X(cuMemFree, "cuMemFree_v2")                              \
    X(cuMemcpyDtoD, "cuMemcpyDtoD_v2")                        \
    X(cuMemcpyDtoH, "cuMemcpyDtoH_v2")                        \
    X(cuMemcpy2D, "cuMemcpy2D_v2")                            \
    X(cuTexRefSetFlags, "cuTexRefSetFlags")                   \
    X(cuTexRefSetAddress, "cuTexRefSetAddress_v2")            \
    X(cuTexRefSetFormat, "cuTexRefSetFormat")                 \
    X(cuFuncSetSharedSize, "cuFuncSetSharedSize")             \
    X(cuFuncSetBlockShape, "cuFuncSetBlockShape")             \
    X(cuParamSetv, "cuParamSetv")                             \
    X(cuModuleUnload, "cuModuleUnload")

// Expands the list into its quoted names, one per slot in order.
#define FMR_CUDA_NAME(slot, name) name,
const char* const kCUDADriverEntryNames[kCUDADriverSlotCount] = {
    FMR_CUDA_DRIVER_SLOTS(FMR_CUDA_NAME)};
#undef FMR_CUDA_NAME

#define FMR_CUDA_COUNT(slot, name) +1
// Expands to 0 +1 +1 ..., one +1 per entry; adding a slot without updating kCUDADriverSlotCount
// stops compilation.
static_assert(0 FMR_CUDA_DRIVER_SLOTS(FMR_CUDA_COUNT) == kCUDADriverSlotCount);
#undef FMR_CUDA_COUNT

namespace {

// Looks one entry point up; returns the loader's error text, or null when found.
template <typename Function>
const char* lookUp(void* library, const char* name, Function& slot) {
    // Clears any earlier error so the dlerror below reports only this dlsym. A symbol can resolve
    // to null, so the error, not the address, decides success.
    dlerror();
    void* address = dlsym(library, name);
    const char* error = dlerror();
    if (error) return error;
    slot = reinterpret_cast<Function>(address);
    return nullptr;
}

}  // namespace

const char* cudaDriverLibraryPath() {
    const char* chosen = std::getenv("FMR_CUDA_DRIVER");
    // An empty value is treated as unset.
    return chosen && *chosen ? chosen : "libcuda.so.1";
}

bool loadCUDADriver() {
    // RTLD_NOW resolves the library's own symbols at open time, so a broken library fails here
    // rather than at a later call.
    void* library = dlopen(cudaDriverLibraryPath(), RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        logLine(logInfo, "No CUDA driver found");
        return false;
    }

    // Lookups go into this copy; the global table changes only after all have succeeded.
    CUDADriverFunctions table{};
    const char* error = nullptr;
#define FMR_CUDA_LOOK_UP(slot, name) \
    if (!error) error = lookUp(library, name, table.slot);
    FMR_CUDA_DRIVER_SLOTS(FMR_CUDA_LOOK_UP)
#undef FMR_CUDA_LOOK_UP

    if (error) {
        // Nothing may call into a library that is about to be closed, so the table
        // stays empty rather than keeping the entry points found so far.
        logLine(logError, "dlopen error: ", error);
        dlclose(library);
        return false;
    }
    // The library stays open for the rest of the process.
    CUDADriverTable = table;
    return true;
}

namespace {
// Per thread: a step's device work runs on its own thread (see deviceFailures).
thread_local long failures = 0;
// Per thread, so one thread's device failures never change another thread's count or last entry.
thread_local DeviceFailure lastFailure;
}  // namespace

void logCUDAResult(const char* entry, CUresult result) noexcept {
    ++failures;
    // entry is stored as a pointer, not copied, so it must stay valid; string literals do.
    lastFailure = {entry, result};
    logLineNoThrow(logWarning, entry, " returned ", static_cast<long long>(result));
}

long deviceFailures() noexcept { return failures; }

// A null entry with CUDA_ERROR_UNKNOWN marks a failure that reached no driver call.
void noteDeviceFailure() noexcept {
    ++failures;
    lastFailure = {nullptr, CUDA_ERROR_UNKNOWN};
}

DeviceFailure lastDeviceFailure() noexcept { return lastFailure; }

void synchronizeDevice() noexcept {
    // A null slot means no driver was loaded: nothing is called and nothing is counted.
    if (!CUDADriverTable.cuCtxSynchronize) return;
    if (const CUresult result = CUDADriverTable.cuCtxSynchronize(); result != CUDA_SUCCESS)
        logCUDAResult("cuCtxSynchronize", result);
}

}  // namespace fmr

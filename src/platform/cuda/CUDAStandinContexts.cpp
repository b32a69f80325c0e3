// The stand-in driver's device and contexts: cuInit, the one simulated device (its
// count, name and compute capability come from the state's settings), and contexts
// with the driver's rules: a per-thread stack of current contexts, a context
// current on at most one thread (it must be floating to be pushed), attach counts,
// destruction only where the context is current or nowhere, taking the memory and
// modules made in it along.

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/cuda/CUDAStandinControl.h"
#include "platform/cuda/CUDAStandinDriver.h"
#include "platform/cuda/CUDAStandinHandles.h"

using namespace fmr::cudastandin;

namespace fmr::cudastandin {

// Frees every allocation and module made in the context, lowering memoryUsed by each freed size,
// then forgets and deletes the context. Callers first take the context off this thread's stack.
void releaseContext(State& s, CUctx_st* context) {
    // The loop advances with the iterator erase returns, so removing entries never skips or
    // invalidates one.
    for (auto it = s.allocations.begin(); it != s.allocations.end();) {
        if (it->second.context != context) {
            ++it;
            continue;
        }
        s.memoryUsed -= it->second.bytes;
        std::free(it->second.memory);
        it = s.allocations.erase(it);
    }
    std::erase_if(s.modules, [context](CUmod_st* module) {
        if (module->context != context) return false;
        delete module;
        return true;
    });
    s.contexts.erase(context);
    delete context;
}

}  // namespace fmr::cudastandin

// Any nonzero result from enter is returned before the flags are checked; only flags 0 marks the
// driver initialized.
FMR_STANDIN_EXPORT CUresult cuInit(unsigned int flags) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const CUresult injected = enter(s, "cuInit")) return injected;
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    s.initialized = true;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuDeviceGetCount(int* count) {
    STANDIN_ENTER("cuDeviceGetCount");
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = s.deviceCount;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    STANDIN_ENTER("cuDeviceGet");
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    if (ordinal < 0 || ordinal >= s.deviceCount) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

// Copies at most length-1 characters and always terminates; with length 8, a longer name gives its
// first 7 characters, and length 1 gives an empty string.
FMR_STANDIN_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
    STANDIN_ENTER("cuDeviceGetName");
    if (!name || length <= 0) return CUDA_ERROR_INVALID_VALUE;
    if (device < 0 || device >= s.deviceCount) return CUDA_ERROR_INVALID_DEVICE;
    std::strncpy(name, kCUDAStandinDeviceName, std::size_t(length) - 1);
    name[length - 1] = '\0';
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice device) {
    STANDIN_ENTER("cuDeviceComputeCapability");
    if (!major || !minor) return CUDA_ERROR_INVALID_VALUE;
    if (device < 0 || device >= s.deviceCount) return CUDA_ERROR_INVALID_DEVICE;
    *major = s.major;
    *minor = s.minor;
    return CUDA_SUCCESS;
}

// The new context starts current on the calling thread with currentOn 1 and sits on top of its
// stack; flags are ignored.
FMR_STANDIN_EXPORT CUresult cuCtxCreate_v2(CUcontext* context, unsigned int /*flags*/,
                                           CUdevice device) {
    STANDIN_ENTER("cuCtxCreate");
    if (!context) return CUDA_ERROR_INVALID_VALUE;
    if (device < 0 || device >= s.deviceCount) return CUDA_ERROR_INVALID_DEVICE;
    CUctx_st* created = new (std::nothrow) CUctx_st;
    if (!created) return CUDA_ERROR_OUT_OF_MEMORY;
    created->device = device;
    created->currentOn = 1;
    s.contexts.insert(created);
    currentStack.push_back(created);
    *context = created;
    return CUDA_SUCCESS;
}

// here counts this thread's stack entries for the context; equality with currentOn means it is
// current on no other thread. Current once here gives 1 and 1, so it is destroyed; pushed only on
// another thread gives 0 and 1, so it is rejected.
FMR_STANDIN_EXPORT CUresult cuCtxDestroy_v2(CUcontext context) {
    STANDIN_ENTER("cuCtxDestroy");
    if (!s.contexts.count(context)) return CUDA_ERROR_INVALID_CONTEXT;
    int here = 0;
    for (CUctx_st* entry : currentStack) here += entry == context;
    if (context->currentOn != here) return CUDA_ERROR_INVALID_CONTEXT;  // current elsewhere
    std::erase(currentStack, context);
    releaseContext(s, context);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext context) {
    STANDIN_ENTER("cuCtxPushCurrent");
    if (!s.contexts.count(context)) return CUDA_ERROR_INVALID_CONTEXT;
    // Only a context with currentOn 0 can be pushed, so push never makes currentOn larger than 1.
    if (context->currentOn > 0) return CUDA_ERROR_INVALID_VALUE;  // not floating
    ++context->currentOn;
    currentStack.push_back(context);
    return CUDA_SUCCESS;
}

// The popped context loses one current count; the output pointer is optional.
FMR_STANDIN_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* context) {
    STANDIN_ENTER_IN_CONTEXT("cuCtxPopCurrent");
    CUctx_st* top = currentStack.back();
    currentStack.pop_back();
    --top->currentOn;
    if (context) *context = top;
    return CUDA_SUCCESS;
}

// Raises the usage count of the top context and returns it.
FMR_STANDIN_EXPORT CUresult cuCtxAttach(CUcontext* context, unsigned int flags) {
    STANDIN_ENTER_IN_CONTEXT("cuCtxAttach");
    if (!context || flags != 0) return CUDA_ERROR_INVALID_VALUE;
    ++current()->usage;
    *context = current();
    return CUDA_SUCCESS;
}

// Only the top context of this thread can be detached; when its usage reaches zero it is popped
// and released.
FMR_STANDIN_EXPORT CUresult cuCtxDetach(CUcontext context) {
    STANDIN_ENTER("cuCtxDetach");
    if (!s.contexts.count(context) || context != current()) return CUDA_ERROR_INVALID_CONTEXT;
    if (--context->usage == 0) {
        currentStack.pop_back();
        releaseContext(s, context);
    }
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxGetDevice(CUdevice* device) {
    STANDIN_ENTER_IN_CONTEXT("cuCtxGetDevice");
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    *device = current()->device;
    return CUDA_SUCCESS;
}

// Does no work beyond passing its name to record.
FMR_STANDIN_EXPORT CUresult cuCtxSynchronize() {
    STANDIN_ENTER_IN_CONTEXT("cuCtxSynchronize");
    record(s, "cuCtxSynchronize");
    return CUDA_SUCCESS;
}

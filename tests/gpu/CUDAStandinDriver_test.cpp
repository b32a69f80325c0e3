// The stand-in driver keeps the driver rules that the GPU tests rely on to catch
// mistakes: these checks make sure it does refuse what a driver refuses.

#include <gtest/gtest.h>

#include <thread>

#include "GPUTestSupport.h"
#include "gpu/CUDADriver.h"

using namespace gputest;

namespace {

// Loads the stand-in into the table directly, without the device object.
bool loadStandin(Checks& checks) { return CHILD_CHECK(checks, fmr::loadCUDADriver()); }

}  // namespace

TEST(CUDAStandinDriver, ContextRules) {
    expectClean(runChild(withStandin(), [](Checks& checks) {
        if (!loadStandin(checks)) return;
        const CUDADriverFunctions& d = CUDADriverTable;
        int count = 0;
        // This query has to come before cuInit, because cuInit is what lifts the NOT_INITIALIZED
        // refusal.
        CHILD_CHECK(checks, d.cuDeviceGetCount(&count) == CUDA_ERROR_NOT_INITIALIZED);
        CHILD_CHECK(checks, d.cuInit(0) == CUDA_SUCCESS);

        CUdevice device = -1;
        // After cuInit no context is current yet, so asking for the device, popping and attaching
        // all fail with INVALID_CONTEXT.
        CHILD_CHECK(checks, d.cuCtxGetDevice(&device) == CUDA_ERROR_INVALID_CONTEXT);
        CUcontext context = nullptr;
        CHILD_CHECK(checks, d.cuCtxPopCurrent(&context) == CUDA_ERROR_INVALID_CONTEXT);
        CHILD_CHECK(checks, d.cuCtxAttach(&context, 0) == CUDA_ERROR_INVALID_CONTEXT);
        // Ordinal 1 is refused as INVALID_DEVICE; ordinal 0 is accepted, and the new context
        // becomes current on this thread, which is why the next line reads device 0.
        CHILD_CHECK(checks, d.cuCtxCreate(&context, 0, 1) == CUDA_ERROR_INVALID_DEVICE);
        CHILD_CHECK(checks, d.cuCtxCreate(&context, 0, 0) == CUDA_SUCCESS);
        CHILD_CHECK(checks, d.cuCtxGetDevice(&device) == CUDA_SUCCESS && device == 0);

        // A context current on one thread cannot be pushed on another.
        CUresult elsewhere = CUDA_SUCCESS;
        // The join comes before elsewhere is read, so the result is settled when the check runs.
        std::thread([&] { elsewhere = d.cuCtxPushCurrent(context); }).join();
        CHILD_CHECK(checks, elsewhere == CUDA_ERROR_INVALID_VALUE);
        // The owning thread cannot push it again either, since it is already current there.
        CHILD_CHECK(checks, d.cuCtxPushCurrent(context) == CUDA_ERROR_INVALID_VALUE);

        // Popped, it floats and any thread may take it.
        CUcontext popped = nullptr;
        // Popping hands back the same handle and leaves this thread with no current context.
        CHILD_CHECK(checks, d.cuCtxPopCurrent(&popped) == CUDA_SUCCESS && popped == context);
        std::thread([&] {
            elsewhere = d.cuCtxPushCurrent(context);
            // The helper pops what it pushed, so the context floats again when the thread ends;
            // otherwise the main thread could not push it at the next step.
            if (elsewhere == CUDA_SUCCESS) elsewhere = d.cuCtxPopCurrent(nullptr);
        }).join();
        CHILD_CHECK(checks, elsewhere == CUDA_SUCCESS);

        // Attach counts a use; the last detach of a current context destroys it.
        CHILD_CHECK(checks, d.cuCtxPushCurrent(context) == CUDA_SUCCESS);
        CUcontext attached = nullptr;
        // Attach returns the context that is already current rather than making a new one.
        CHILD_CHECK(checks, d.cuCtxAttach(&attached, 0) == CUDA_SUCCESS && attached == context);
        // The first detach only drops the use that attach counted, so the context stays on the
        // stack at depth 1.
        CHILD_CHECK(checks, d.cuCtxDetach(attached) == CUDA_SUCCESS && standinDepth() == 1);
        CHILD_CHECK(checks, d.cuCtxDetach(context) == CUDA_SUCCESS);
        CHILD_CHECK(checks, standinDepth() == 0 && standinLiveContexts() == 0);
        // Once destroyed, the handle is stale and is refused as INVALID_CONTEXT rather than
        // INVALID_VALUE.
        CHILD_CHECK(checks, d.cuCtxPushCurrent(context) == CUDA_ERROR_INVALID_CONTEXT);
    }));
}

TEST(CUDAStandinDriver, MemoryRulesModulesAndInjectedFailures) {
    expectClean(runChild(withStandin(), [](Checks& checks) {
        if (!loadStandin(checks)) return;
        const CUDADriverFunctions& d = CUDADriverTable;
        CHILD_CHECK(checks, d.cuInit(0) == CUDA_SUCCESS);
        CUdeviceptr data = 0;
        std::size_t pitch = 0;
        // Allocation needs a current context.
        CHILD_CHECK(checks,
                    d.cuMemAllocPitch(&data, &pitch, 40, 3, 4) == CUDA_ERROR_INVALID_CONTEXT);
        CUcontext context = nullptr;
        CHILD_CHECK(checks, d.cuCtxCreate(&context, 0, 0) == CUDA_SUCCESS);
        // A row of 40 bytes is padded to a pitch of 256, so the allocation spans 3 * 256 = 768
        // bytes.
        CHILD_CHECK(checks,
                    d.cuMemAllocPitch(&data, &pitch, 40, 3, 4) == CUDA_SUCCESS && pitch == 256);

        // Every access stays inside its allocation.
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 3 * 256) == CUDA_SUCCESS);
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 3 * 256 + 1) == CUDA_ERROR_INVALID_VALUE);
        // Bytes 2 to 5 lie inside the allocation, but offset 2 is not a multiple of the 4-byte
        // element, so the call is refused.
        CHILD_CHECK(checks, d.cuMemsetD32(data + 2, 0, 1) == CUDA_ERROR_INVALID_VALUE);
        // Three rows from offset 36 end at byte 36 + 2 * 256 + 4 = 552, inside 768; a fourth row
        // would start at 804, past the end.
        CHILD_CHECK(checks, d.cuMemsetD2D32(data + 36, 256, 0, 1, 3) == CUDA_SUCCESS);
        CHILD_CHECK(checks, d.cuMemsetD2D32(data + 36, 256, 0, 1, 4) == CUDA_ERROR_INVALID_VALUE);
        float host[3] = {};
        // Starting at byte 760, 12 bytes would run to 772, past the 768-byte end.
        CHILD_CHECK(checks,
                    d.cuMemcpyDtoH(host, data + 3 * 256 - 8, 12) == CUDA_ERROR_INVALID_VALUE);
        CHILD_CHECK(checks, d.cuMemcpyDtoD(data, data + 256, 256) == CUDA_SUCCESS);
        // Only the base address frees the allocation; an interior address and a second free are
        // both refused.
        CHILD_CHECK(checks, d.cuMemFree(data + 4) == CUDA_ERROR_INVALID_VALUE);
        CHILD_CHECK(checks, d.cuMemFree(data) == CUDA_SUCCESS);
        CHILD_CHECK(checks, d.cuMemFree(data) == CUDA_ERROR_INVALID_VALUE);

        // No kernels yet.
        CUmodule module = nullptr;
        CHILD_CHECK(checks, d.cuModuleLoadData(&module, "architecture {sm_10}") ==
                                CUDA_ERROR_INVALID_IMAGE);
        // A null function handle is refused before any launch shape is looked at.
        CHILD_CHECK(checks, d.cuLaunchGrid(nullptr, 1, 1) == CUDA_ERROR_INVALID_HANDLE);

        // Injected failures go by the name without "_v2" and can be lifted.
        standinFail("cuCtxSynchronize_v2", 42);
        // The failure set under "cuCtxSynchronize_v2" hits the plain entry; setting code 0 on the
        // next line lifts it.
        CHILD_CHECK(checks, d.cuCtxSynchronize() == 42);
        standinFail("cuCtxSynchronize", 0);
        CHILD_CHECK(checks, d.cuCtxSynchronize() == CUDA_SUCCESS);
        // Refused calls are counted too: synchronize ran twice, and cuMemFree ran three times
        // counting the two refusals, whichever name is asked.
        CHILD_CHECK(checks,
                    standinCalls("cuCtxSynchronize") == 2 && standinCalls("cuMemFree_v2") == 3);
    }));
}

// FMR_CUDA_STANDIN_FAIL: an entry failing on every call, once at its k-th call, or
// once at its k-th call losing the context, after which every call that needs the
// device fails with that code.
TEST(CUDAStandinDriver, FailuresFromTheEnvironment) {
    // Traced below: cuMemsetD32 fails with 5 on every call, cuMemsetD8 fails with 7 only on its
    // second call, and the third cuMemcpyDtoD loses the context with CUDA_ERROR_UNKNOWN, since no
    // code is given.
    const auto environment =
        withStandin({{"FMR_CUDA_STANDIN_FAIL", "cuMemsetD32=5,cuMemsetD8=7@2,cuMemcpyDtoD@3!"}});
    expectClean(runChild(environment, [](Checks& checks) {
        if (!loadStandin(checks)) return;
        const CUDADriverFunctions& d = CUDADriverTable;
        CHILD_CHECK(checks, d.cuInit(0) == CUDA_SUCCESS);
        CUcontext context = nullptr;
        CHILD_CHECK(checks, d.cuCtxCreate(&context, 0, 0) == CUDA_SUCCESS);
        CUdeviceptr data = 0;
        std::size_t pitch = 0;
        CHILD_CHECK(checks, d.cuMemAllocPitch(&data, &pitch, 64, 2, 4) == CUDA_SUCCESS);
        for (int i = 0; i < 2; ++i) CHILD_CHECK(checks, d.cuMemsetD32(data, 0, 4) == 5);
        // These are cuMemsetD8 calls 1, 2 and 3, and only the second fails.
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 4) == CUDA_SUCCESS);
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 4) == 7);
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 4) == CUDA_SUCCESS);
        // The first two copies succeed (0 is CUDA_SUCCESS); the third loses the context.
        for (int i = 0; i < 2; ++i) CHILD_CHECK(checks, d.cuMemcpyDtoD(data, data + 256, 8) == 0);
        CHILD_CHECK(checks, d.cuMemcpyDtoD(data, data + 256, 8) == CUDA_ERROR_UNKNOWN);
        // After the loss, even cuMemsetD8, which the setting never named, fails with the same
        // code.
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 4) == CUDA_ERROR_UNKNOWN);
        CHILD_CHECK(checks, d.cuCtxSynchronize() == CUDA_ERROR_UNKNOWN);
        // Freeing still succeeds in the lost context.
        CHILD_CHECK(checks, d.cuMemFree(data) == CUDA_SUCCESS);
    }));
}

// A context a fault has lost stays lost until it is destroyed, which takes its
// memory and modules along; a new context works.
TEST(CUDAStandinDriver, ALostContextIsGivenUpWithWhatWasMadeInIt) {
    expectClean(runChild(withStandin(), [](Checks& checks) {
        if (!loadStandin(checks)) return;
        const CUDADriverFunctions& d = CUDADriverTable;
        CHILD_CHECK(checks, d.cuInit(0) == CUDA_SUCCESS);
        CUcontext context = nullptr;
        CHILD_CHECK(checks, d.cuCtxCreate(&context, 0, 0) == CUDA_SUCCESS);
        CUdeviceptr data = 0;
        std::size_t pitch = 0;
        CHILD_CHECK(checks, d.cuMemAllocPitch(&data, &pitch, 64, 2, 4) == CUDA_SUCCESS);
        // With the kernel modules enabled, loading the field kernels now succeeds, where test
        // images were refused before.
        useKernelModules();
        CUmodule module = nullptr;
        CHILD_CHECK(checks, d.cuModuleLoadData(&module, fmr::fieldKernelsModule()) == 0);
        // The first cuMemsetD8 loses the context with code 719, and that code sticks to every
        // later device call.
        standinLoseContextAt("cuMemsetD8", 1, 719);
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 4) == 719);
        CHILD_CHECK(checks, d.cuCtxSynchronize() == 719);
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 4) == 719);

        // Destroying a lost context succeeds and releases the allocation and the module made in
        // it.
        CHILD_CHECK(checks, d.cuCtxDestroy(context) == CUDA_SUCCESS);
        CHILD_CHECK(checks, standinLiveAllocations() == 0 && standinLiveModules() == 0);
        CHILD_CHECK(checks, standinMemoryInUse() == 0);
        CHILD_CHECK(checks, d.cuCtxCreate(&context, 0, 0) == CUDA_SUCCESS);
        // The new context does not inherit the loss: it synchronizes cleanly.
        CHILD_CHECK(checks, d.cuCtxSynchronize() == CUDA_SUCCESS);
        CHILD_CHECK(checks, d.cuMemAllocPitch(&data, &pitch, 64, 2, 4) == CUDA_SUCCESS);
        CHILD_CHECK(checks, d.cuMemsetD8(data, 0, 4) == CUDA_SUCCESS);
        CHILD_CHECK(checks, d.cuCtxDestroy(context) == CUDA_SUCCESS);
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    }));
}

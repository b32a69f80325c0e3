// The driver loader: which library it opens, what it logs, and that the table is
// either complete or empty.

#include "gpu/CUDADriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "GPUTestSupport.h"

using namespace gputest;

namespace {

// Counts the table's filled slots through its members, slot by slot.
int filledSlots() {
    // Lists every slot by name, so a slot missing from this list or from the table shows up when
    // the test is compiled.
    const CUDADriverFunctions& t = CUDADriverTable;
    const bool filled[] = {
        t.cuInit != nullptr,
        t.cuDeviceGetCount != nullptr,
        t.cuDeviceGet != nullptr,
        t.cuDeviceGetName != nullptr,
        t.cuDeviceComputeCapability != nullptr,
        t.cuCtxCreate != nullptr,
        t.cuCtxDestroy != nullptr,
        t.cuCtxPushCurrent != nullptr,
        t.cuCtxPopCurrent != nullptr,
        t.cuCtxAttach != nullptr,
        t.cuCtxDetach != nullptr,
        t.cuCtxGetDevice != nullptr,
        t.cuCtxSynchronize != nullptr,
        t.cuParamSetSize != nullptr,
        t.cuParamSeti != nullptr,
        t.cuParamSetf != nullptr,
        t.cuParamSetTexRef != nullptr,
        t.cuModuleGetFunction != nullptr,
        t.cuModuleGetTexRef != nullptr,
        t.cuModuleLoadData != nullptr,
        t.cuLaunchGrid != nullptr,
        t.cuMemsetD8 != nullptr,
        t.cuMemsetD32 != nullptr,
        t.cuMemsetD2D32 != nullptr,
        t.cuMemAllocPitch != nullptr,
        t.cuMemFree != nullptr,
        t.cuMemcpyDtoD != nullptr,
        t.cuMemcpyDtoH != nullptr,
        t.cuMemcpy2D != nullptr,
        t.cuTexRefSetFlags != nullptr,
        t.cuTexRefSetAddress != nullptr,
        t.cuTexRefSetFormat != nullptr,
        t.cuFuncSetSharedSize != nullptr,
        t.cuFuncSetBlockShape != nullptr,
        t.cuParamSetv != nullptr,
        t.cuModuleUnload != nullptr,
    };
    // Ties the list's length to kCUDADriverSlotCount, so a slot added to the table but not listed
    // here stops compilation.
    static_assert(sizeof filled == fmr::kCUDADriverSlotCount);
    int count = 0;
    // Each bool adds 1 when its slot is filled and 0 when it is empty.
    for (bool f : filled) count += f;
    return count;
}

}  // namespace

TEST(CUDADriverLoader, BindsTheSixtyFourBitEntryPointsInSlotOrder) {
    // A few slots that must not fall back to the 32-bit generation's names, and the
    // pointer-parameter slot added for 64-bit device pointers.
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[0], "cuInit");
    // The _v2 names are the entry points that take 64-bit device pointers, which the 8-byte
    // CUdeviceptr check below requires.
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[5], "cuCtxCreate_v2");
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[9], "cuCtxAttach");
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[24], "cuMemAllocPitch_v2");
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[28], "cuMemcpy2D_v2");
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[30], "cuTexRefSetAddress_v2");
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[33], "cuFuncSetBlockShape");
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[34], "cuParamSetv");
    EXPECT_STREQ(fmr::kCUDADriverEntryNames[35], "cuModuleUnload");
    EXPECT_EQ(sizeof(CUdeviceptr), 8u);
}

TEST(CUDADriverLoader, LibraryPathComesFromTheEnvironment) {
    // An empty FMR_CUDA_DRIVER falls back to the default name.
    const ChildRun run = runChild({{"FMR_CUDA_DRIVER", ""}}, [](Checks& checks) {
        CHILD_CHECK(checks, std::strcmp(fmr::cudaDriverLibraryPath(), "libcuda.so.1") == 0);
        ::setenv("FMR_CUDA_DRIVER", "/opt/other/libcuda.so", 1);
        CHILD_CHECK(checks,
                    std::strcmp(fmr::cudaDriverLibraryPath(), "/opt/other/libcuda.so") == 0);
    });
    expectClean(run);
}

TEST(CUDADriverLoader, MissingLibraryLogsOnceAndLeavesTheTableEmpty) {
    const ChildRun run =
        runChild({{"FMR_CUDA_DRIVER", "/nonexistent/libcuda.so.1"}}, [](Checks& checks) {
            CHILD_CHECK(checks, !fmr::loadCUDADriver());
            // On a failed open no slot is filled, and exactly one line is logged.
            CHILD_CHECK(checks, filledSlots() == 0);
        });
    expectClean(run);
    EXPECT_EQ(run.log, std::vector<std::string>{"No CUDA driver found"});
}

TEST(CUDADriverLoader, DefaultLibraryIsAbsentOnThisMachine) {
    // Only probes whether a real driver is present; if so the handle is closed and the test
    // skipped, since the default name would then load.
    if (void* real = dlopen("libcuda.so.1", RTLD_NOW)) {
        dlclose(real);
        GTEST_SKIP() << "a CUDA driver is installed";
    }
    const ChildRun run = runChild({{"FMR_CUDA_DRIVER", ""}}, [](Checks& checks) {
        CHILD_CHECK(checks, !fmr::loadCUDADriver());
    });
    expectClean(run);
    EXPECT_EQ(run.log, std::vector<std::string>{"No CUDA driver found"});
}

TEST(CUDADriverLoader, LibraryLackingAnEntryPointIsRefused) {
    const ChildRun run = runChild({{"FMR_CUDA_DRIVER", kPartialDriverPath}}, [](Checks& checks) {
        CHILD_CHECK(checks, !fmr::loadCUDADriver());
        // The entry points found before the missing one are not kept either: the
        // library they point into has been closed.
        CHILD_CHECK(checks, filledSlots() == 0);
    });
    expectClean(run);
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_EQ(run.log[0].rfind("dlopen error: ", 0), 0u) << run.log[0];
    // The partial library lacks cuDeviceGetName (slot 3), and the dlopen error names it. Slots 0
    // to 2 resolved before it, yet filledSlots is still 0.
    EXPECT_NE(run.log[0].find("cuDeviceGetName"), std::string::npos) << run.log[0];
}

// A library lacking one entry point in the middle of the table: refused as a whole,
// with no slot left filled and none left empty behind a successful load.
TEST(CUDADriverLoader, LibraryLackingAnEntryPointInTheMiddleIsRefused) {
    const ChildRun run = runChild({{"FMR_CUDA_DRIVER", kGappedDriverPath}}, [](Checks& checks) {
        CHILD_CHECK(checks, !fmr::loadCUDADriver());
        CHILD_CHECK(checks, filledSlots() == 0);
        // cuModuleGetFunction is slot 17, the missing one. cuLaunchGrid (slot 20) comes after it
        // and is also empty: no part of the table survives.
        CHILD_CHECK(checks, CUDADriverTable.cuModuleGetFunction == nullptr);
        CHILD_CHECK(checks, CUDADriverTable.cuLaunchGrid == nullptr);
    });
    expectClean(run);
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_EQ(run.log[0].rfind("dlopen error: ", 0), 0u) << run.log[0];
    EXPECT_NE(run.log[0].find("cuModuleGetFunction"), std::string::npos) << run.log[0];
}

TEST(CUDADriverLoader, StandinDriverFillsEverySlot) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        CHILD_CHECK(checks, fmr::loadCUDADriver());
        CHILD_CHECK(checks, filledSlots() == fmr::kCUDADriverSlotCount);
        CHILD_CHECK(checks, CUDADriverTable.cuInit(0) == CUDA_SUCCESS);
        int count = 0;
        CHILD_CHECK(checks, CUDADriverTable.cuDeviceGetCount(&count) == CUDA_SUCCESS && count == 1);
    });
    expectClean(run);
    EXPECT_TRUE(run.log.empty());
}

TEST(CUDADriverLoader, ToolkitStubLoadsButItsInitFails) {
    if (::access(kToolkitStubPath, R_OK) != 0) GTEST_SKIP() << kToolkitStubPath << " is absent";
    const ChildRun run = runChild({{"FMR_CUDA_DRIVER", kToolkitStubPath}}, [](Checks& checks) {
        // Loading checks only that every entry point resolves. The stub passes that check, and its
        // failure shows up first at cuInit.
        CHILD_CHECK(checks, fmr::loadCUDADriver());
        CHILD_CHECK(checks, filledSlots() == fmr::kCUDADriverSlotCount);
        CHILD_CHECK(checks, CUDADriverTable.cuInit(0) != CUDA_SUCCESS);
    });
    expectClean(run);
    EXPECT_TRUE(run.log.empty());
}

// The pitched device grid on the stand-in device: allocation, copies, memsets and
// what failures leave behind.

#include "gpu/CUDAFloatGrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "GPUTestSupport.h"
#include "gpu/CUDADevice.h"
#include "platform/cuda/CUDAStandinControl.h"
#include "runtime/FloatGrid.h"

using namespace gputest;
using fmr::CUDAContextGuard;
using fmr::CUDADevice;
using fmr::CUDAFloatGrid;
using fmr::FloatGrid;

namespace {

// Runs body inside a guard on the enabled stand-in device.
ChildRun inContext(const std::function<void(Checks&)>& body,
                   std::vector<std::pair<std::string, std::string>> environment = {}) {
    return runChild(withStandin(std::move(environment)), [&](Checks& checks) {
        CUDADevice::instance()->enabled = true;
        CUDAContextGuard guard;
        CHILD_CHECK(checks, guard.pushed);
        body(checks);
    });
}

// Each cell holds y * 1000 + x + 0.25, so every value is distinct and shows where it came from;
// for example, cell (3, 2) holds 2003.25. That lets a misplaced row or column be spotted.
FloatGrid pattern(std::uint32_t nx, std::uint32_t ny) {
    FloatGrid grid(nx, ny);
    for (std::uint32_t y = 0; y < ny; ++y)
        for (std::uint32_t x = 0; x < nx; ++x) grid(x, y) = float(y * 1000 + x) + 0.25f;
    return grid;
}

// Cells are compared byte for byte with memcmp rather than with ==. Identical NaN patterns count
// as equal, and 0 and -0 count as different.
bool equal(const FloatGrid& a, const FloatGrid& b) {
    if (!a.sameShape(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(a.data + i, b.data + i, sizeof(float)) != 0) return false;
    return true;
}

}  // namespace

TEST(CUDAFloatGrid, AllocationIsPitchedAndPresetForUploads) {
    expectClean(inContext([](Checks& checks) {
        CUDAFloatGrid grid;
        CHILD_CHECK(checks, grid.empty() && grid.nx == 0 && grid.pitch == 0);
        CHILD_CHECK(checks, grid.resize(70, 3));
        CHILD_CHECK(checks, grid.nx == 70 && grid.ny == 3 && grid.nz == 1);
        // 70 floats take 280 bytes, which round up to two alignment units. The next two checks
        // imply that this pitch is 512 bytes.
        CHILD_CHECK(checks, grid.pitch == 2 * kCUDAStandinPitchAlignment);  // 280 bytes, rounded up
        CHILD_CHECK(checks, grid.data != 0 && grid.data % kCUDAStandinPitchAlignment == 0);
        // A 512-byte pitch holds 128 floats, so three rows give 384 padded floats and 1536 bytes.
        CHILD_CHECK(checks, grid.paddedCount() == 3 * 128u && grid.byteSize() == 3 * 512u);
        CHILD_CHECK(checks, grid.rowAddress(2) == grid.data + 2 * 512);
        // The preset copy moves only the 280 used bytes of each row, writing them at the 512-byte
        // device pitch.
        CHILD_CHECK(checks, grid.uploadCopy.WidthInBytes == 280 && grid.uploadCopy.Height == 3);
        CHILD_CHECK(checks,
                    grid.uploadCopy.dstDevice == grid.data && grid.uploadCopy.dstPitch == 512);

        // Same shape: nothing happens. Another shape: the old memory goes first.
        const CUdeviceptr first = grid.data;
        CHILD_CHECK(checks, grid.resize(70, 3) && grid.data == first);
        // With nz of 3, the copy height is ny * nz, which is 2 * 3 = 6 rows.
        CHILD_CHECK(checks, grid.resize(4, 2, 3) && grid.uploadCopy.Height == 6);
        // One live allocation after two shapes shows that the first block was freed before the
        // second was taken.
        CHILD_CHECK(checks, standinLiveAllocations() == 1);
        // A zero dimension is a failure that frees the memory and zeroes the shape.
        CHILD_CHECK(checks, grid.resize(0, 5) == false && grid.empty() && grid.ny == 0);
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
        {
            CUDAFloatGrid scoped(8, 8);
            CHILD_CHECK(checks, !scoped.empty());
            // Moving hands the allocation over and empties the source. The count stays at one, and
            // leaving the scope frees it exactly once.
            CUDAFloatGrid moved(std::move(scoped));
            CHILD_CHECK(checks, scoped.empty() && !moved.empty() && moved.nx == 8);
            CHILD_CHECK(checks, standinLiveAllocations() == 1);
        }
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    }));
}

TEST(CUDAFloatGrid, UploadDownloadRoundTrip) {
    expectClean(inContext([](Checks& checks) {
        // A 66-float row is 264 bytes, just over one alignment unit. This case exercises a padded
        // pitch that is not the row width.
        for (const auto& [nx, ny] : {std::pair{1u, 1u}, std::pair{7u, 5u}, std::pair{66u, 34u}}) {
            const FloatGrid source = pattern(nx, ny);
            CUDAFloatGrid device(nx, ny);
            CHILD_CHECK(checks, device.upload(source));
            FloatGrid back(nx, ny);
            CHILD_CHECK(checks, device.download(back));
            CHILD_CHECK(checks, equal(source, back));
        }
        // Host rows with padding of their own.
        const float host[2][4] = {{1, 2, 3, -1}, {4, 5, 6, -1}};
        CUDAFloatGrid device(3, 2);
        // The host pitch is 16 bytes, so the -1 in each row's fourth float lies outside the
        // 3-float width and is not uploaded.
        CHILD_CHECK(checks, device.upload(&host[0][0], sizeof host[0]));
        float back[2][5] = {};
        // The 20-byte download pitch writes three floats per row. Columns 3 and 4 keep their
        // zeroes.
        CHILD_CHECK(checks, device.download(&back[0][0], sizeof back[0]));
        CHILD_CHECK(checks,
                    back[1][0] == 4 && back[1][2] == 6 && back[0][3] == 0 && back[1][3] == 0);
    }));
}

TEST(CUDAFloatGrid, MemsetsAndDeviceCopies) {
    expectClean(inContext([](Checks& checks) {
        CUDAFloatGrid device(5, 4);
        FloatGrid host(5, 4);
        // Fresh device memory is garbage until cleared.
        CHILD_CHECK(checks, device.download(host) && std::isnan(host(2, 2)));
        CHILD_CHECK(checks, device.clear());
        CHILD_CHECK(checks, device.download(host));
        CHILD_CHECK(checks, equal(host, FloatGrid(5, 4)));

        CHILD_CHECK(checks, device.fill(2.5f));
        // Rows 0 and 3 are written after the fill. The column-4 fill comes last, so it wins at (4,
        // 0).
        CHILD_CHECK(checks, device.fillRow(0, -1.0f) && device.fillRow(3, 7.0f));
        CHILD_CHECK(checks, device.fillColumn(4, 9.0f));
        CHILD_CHECK(checks, device.download(host));
        CHILD_CHECK(checks, host(0, 0) == -1.0f && host(3, 0) == -1.0f && host(4, 0) == 9.0f);
        CHILD_CHECK(checks, host(1, 1) == 2.5f && host(4, 2) == 9.0f && host(2, 3) == 7.0f);

        CHILD_CHECK(checks, device.upload(pattern(5, 4)));
        // The copies run source to destination: row 1 overwrites row 0, and column 3 overwrites
        // column 4. For example, (4, 2) becomes 2003.25.
        CHILD_CHECK(checks, device.copyRow(1, 0) && device.copyColumn(3, 4));
        CHILD_CHECK(checks, device.download(host));
        CHILD_CHECK(checks, host(0, 0) == 1000.25f && host(2, 0) == 1002.25f);
        CHILD_CHECK(checks,
                    host(4, 2) == 2003.25f && host(4, 0) == 1003.25f && host(3, 2) == 2003.25f);

        // Out-of-range rows and columns are refused before the driver sees them.
        CHILD_CHECK(checks, !device.fillRow(4, 0.0f) && !device.fillColumn(5, 0.0f));
        CHILD_CHECK(checks, !device.copyRow(0, 4) && !device.copyColumn(5, 0));
    }));
}

TEST(CUDAFloatGrid, BorrowedMemoryIsNeverFreed) {
    expectClean(inContext([](Checks& checks) {
        CUDAFloatGrid owner(6, 6);
        {
            CUDAFloatGrid view;
            // The view points at the owner's memory and pitch without allocating. Its resize fails
            // and drops the view without freeing.
            view.borrow(owner.data, owner.pitch, 6, 6);
            CHILD_CHECK(checks, view.borrowed && view.data == owner.data);
            CHILD_CHECK(checks, view.upload(pattern(6, 6)));
            CHILD_CHECK(checks, !view.resize(3, 3) && view.empty());
        }
        // No free call and one live allocation show that the view's destruction did not release
        // the owner's block.
        CHILD_CHECK(checks, standinCalls("cuMemFree") == 0 && standinLiveAllocations() == 1);
        FloatGrid host(6, 6);
        CHILD_CHECK(checks, owner.download(host) && equal(host, pattern(6, 6)));
    }));
}

TEST(CUDAFloatGrid, FailuresAreLoggedAndLeaveAnEmptyRecord) {
    const ChildRun outOfMemory = inContext(
        [](Checks& checks) {
            CUDAFloatGrid small(16, 16);
            CHILD_CHECK(checks, !small.empty());
            CUDAFloatGrid big;
            CHILD_CHECK(checks, !big.resize(1024, 1024));
            CHILD_CHECK(checks,
                        big.empty() && big.nx == 0 && big.ny == 0 && big.nz == 0 && big.pitch == 0);
            // The failed resize left a 0 by 0 grid, so the upload is refused on shape before any
            // copy.
            CHILD_CHECK(checks, !big.upload(pattern(1024, 1024)));
        },
        {{"FMR_CUDA_STANDIN_MEMORY", "100000"}});
    expectClean(outOfMemory);
    // The driver's error line must directly precede the grid's own failure line.
    EXPECT_EQ(outOfMemory.indexOf("cuMemAllocPitch returned 2") + 1,
              outOfMemory.indexOf("Failed to allocate GPU grid"));
    EXPECT_TRUE(outOfMemory.has("Failed to upload GPU grid: shapes differ"));

    const ChildRun copyFails = inContext(
        [](Checks& checks) {
            CUDAFloatGrid device(4, 4);
            CHILD_CHECK(checks, !device.upload(pattern(4, 4)));
            // The 4 by 5 source mismatches the 4 by 4 grid and is refused without a copy, so the
            // copy error is logged once.
            CHILD_CHECK(checks, !device.upload(pattern(4, 5)));
        },
        {{"FMR_CUDA_STANDIN_FAIL", "cuMemcpy2D=1"}});
    expectClean(copyFails);
    EXPECT_EQ(copyFails.count("cuMemcpy2D returned 1"), 1);
    EXPECT_EQ(copyFails.indexOf("cuMemcpy2D returned 1") + 1,
              copyFails.indexOf("Failed to upload GPU grid"));

    // Outside a guard nothing is current: the driver refuses and the record stays whole.
    const ChildRun noContext = runChild(withStandin(), [](Checks& checks) {
        CUDADevice::instance()->enabled = true;
        CUDAFloatGrid device;
        {
            CUDAContextGuard guard;
            CHILD_CHECK(checks, device.resize(4, 4));
        }
        // With the guard gone no context is current. The clear fails, yet the shape and allocation
        // survive for the next guard.
        CHILD_CHECK(checks, !device.clear());
        CHILD_CHECK(checks, device.nx == 4 && !device.empty());
        CUDAContextGuard guard;
        CHILD_CHECK(checks, device.clear());
    });
    expectClean(noContext);
    // The driver's return code is logged ahead of the grid's message.
    EXPECT_TRUE(noContext.has("cuMemsetD8 returned 201"));
    EXPECT_TRUE(noContext.has("Failed to clear GPU grid"));
}

TEST(CUDAFloatGrid, WithoutADriverNothingIsCalled) {
    // No driver library loads from this path, so every operation fails before any driver call.
    const ChildRun run =
        runChild({{"FMR_CUDA_DRIVER", "/nonexistent/libcuda.so.1"}}, [](Checks& checks) {
            CUDAFloatGrid grid;
            CHILD_CHECK(checks, !grid.resize(8, 8) && grid.empty());
            CHILD_CHECK(checks, !grid.clear() && !grid.upload(pattern(8, 8)));
        });
    expectClean(run);
    EXPECT_TRUE(run.has("Failed to allocate GPU grid: no CUDA driver loaded"));
}

/*
 * Builds kernel parameter blocks through the driver's legacy calls: each set call aligns the
 * running offset, writes the value there and advances, finishParams reports the total, and every
 * refused call sets the sticky refused flag until begin(). launchQuietly launches only when
 * nothing was refused and counts each failure in launchFailures, and launch adds a prefixed error
 * line. bindFieldTexture and setFloatTextureFormat prepare texture references, rejecting any
 * binding that lands at a non-zero offset.
 */
#include "gpu/CUDAKernel.h"

#include "gpu/CUDAFloatGrid.h"
#include "runtime/Log.h"

namespace fmr {

namespace {
long launchFailures = 0;

// Rounds offset up to a multiple of size: offset 4 with size 8 gives 8; offset 12 with size 4
// stays 12.
std::uint32_t aligned(std::uint32_t offset, std::uint32_t size) {
    return (offset + size - 1) / size * size;
}

// Logs and counts a refused set-up call; true when the call succeeded.
bool accepted(const char* entry, CUresult result) {
    if (result == CUDA_SUCCESS) return true;
    logCUDAResult(entry, result);
    return false;
}
}  // namespace

void CUDAKernel::setInt(std::int32_t value) {
    paramOffset = aligned(paramOffset, 4);
    // The value goes in as unsigned so its bits carry over unchanged: -1 arrives as 0xFFFFFFFF.
    refused |= !accepted("cuParamSeti", CUDADriverTable.cuParamSeti(function, int(paramOffset),
                                                                    static_cast<unsigned>(value)));
    paramOffset += 4;
}

void CUDAKernel::setFloat(float value) {
    paramOffset = aligned(paramOffset, 4);
    refused |=
        !accepted("cuParamSetf", CUDADriverTable.cuParamSetf(function, int(paramOffset), value));
    paramOffset += 4;
}

void CUDAKernel::setPointer(CUdeviceptr value) {
    paramOffset = aligned(paramOffset, 8);
    // The driver copies 8 bytes from the address of the local copy; an int at 0 followed by a
    // pointer puts the pointer at 8.
    refused |= !accepted("cuParamSetv",
                         CUDADriverTable.cuParamSetv(function, int(paramOffset), &value, 8));
    paramOffset += 8;
}

void CUDAKernel::finishParams() {
    refused |= !accepted("cuParamSetSize", CUDADriverTable.cuParamSetSize(function, paramOffset));
}

void CUDAKernel::attach(CUtexref texture) {
    refused |= !accepted("cuParamSetTexRef",
                         CUDADriverTable.cuParamSetTexRef(function, CU_PARAM_TR_DEFAULT, texture));
}

void CUDAKernel::shape(int x, int y, int z) {
    refused |=
        !accepted("cuFuncSetBlockShape", CUDADriverTable.cuFuncSetBlockShape(function, x, y, z));
}

void CUDAKernel::sharedBytes(unsigned bytes) {
    refused |=
        !accepted("cuFuncSetSharedSize", CUDADriverTable.cuFuncSetSharedSize(function, bytes));
}

bool CUDAKernel::launchQuietly(unsigned gridWidth, unsigned gridHeight) {
    // A refused set-up skips the driver entirely but still counts as a failure.
    if (!refused) {
        const CUresult result =
            CUDADriverTable.cuLaunchGrid(function, int(gridWidth), int(gridHeight));
        if (result == CUDA_SUCCESS) return true;
        logCUDAResult("cuLaunchGrid", result);
    }
    ++launchFailures;
    return false;
}

bool CUDAKernel::launch(unsigned gridWidth, unsigned gridHeight, const char* prefix) {
    if (launchQuietly(gridWidth, gridHeight)) return true;
    logKernelError(prefix, "Failed to launch CUDA kernel");
    return false;
}

long failedLaunches() { return launchFailures; }

bool bindFieldTexture(const CUDAFloatGrid& grid, CUtexref texture) {
    std::size_t offset = 0;
    const CUresult result =
        CUDADriverTable.cuTexRefSetAddress(&offset, texture, grid.data, grid.byteSize());
    if (result != CUDA_SUCCESS) {
        logCUDAResult("cuTexRefSetAddress", result);
        return false;
    }
    // A non-zero offset would shift every element-index read off the grid's start, so the binding
    // is reported as a device failure and refused.
    if (offset != 0) {
        noteDeviceFailure();
        logLine(logWarning, "cuTexRefSetAddress returned offset ",
                static_cast<unsigned long long>(offset));
        return false;
    }
    return true;
}

bool setFloatTextureFormat(CUtexref texture) {
    // The && stops at the first refusal, so the format is not set when the flags were refused.
    return accepted("cuTexRefSetFlags", CUDADriverTable.cuTexRefSetFlags(texture, 0)) &&
           accepted("cuTexRefSetFormat",
                    CUDADriverTable.cuTexRefSetFormat(texture, CU_AD_FORMAT_FLOAT, 1));
}

void logKernelError(const char* prefix, const char* text) {
    if (prefix && *prefix) {
        logLine(logError, prefix, ": ", text);
    } else {
        logLine(logError, text);
    }
}

}  // namespace fmr

#include "gpu/CUDAKernel.h"

#include "gpu/CUDAFloatGrid.h"
#include "runtime/Log.h"

namespace fmr {

namespace {
long launchFailures = 0;

std::uint32_t aligned(std::uint32_t offset, std::uint32_t size) {
    return (offset + size - 1) / size * size;
}
}  // namespace

void CUDAKernel::setInt(std::int32_t value) {
    paramOffset = aligned(paramOffset, 4);
    CUDADriverTable.cuParamSeti(function, int(paramOffset), static_cast<unsigned>(value));
    paramOffset += 4;
}

void CUDAKernel::setFloat(float value) {
    paramOffset = aligned(paramOffset, 4);
    CUDADriverTable.cuParamSetf(function, int(paramOffset), value);
    paramOffset += 4;
}

void CUDAKernel::setPointer(CUdeviceptr value) {
    paramOffset = aligned(paramOffset, 8);
    CUDADriverTable.cuParamSetv(function, int(paramOffset), &value, 8);
    paramOffset += 8;
}

void CUDAKernel::finishParams() { CUDADriverTable.cuParamSetSize(function, paramOffset); }

void CUDAKernel::attach(CUtexref texture) {
    CUDADriverTable.cuParamSetTexRef(function, CU_PARAM_TR_DEFAULT, texture);
}

void CUDAKernel::shape(int x, int y, int z) {
    CUDADriverTable.cuFuncSetBlockShape(function, x, y, z);
}

void CUDAKernel::sharedBytes(unsigned bytes) {
    CUDADriverTable.cuFuncSetSharedSize(function, bytes);
}

bool CUDAKernel::launch(unsigned gridWidth, unsigned gridHeight, const char* prefix) {
    const CUresult result = CUDADriverTable.cuLaunchGrid(function, int(gridWidth), int(gridHeight));
    if (result == CUDA_SUCCESS) return true;
    ++launchFailures;
    logCUDAResult("cuLaunchGrid", result);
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
    if (offset != 0) {
        noteDeviceFailure();
        logLine(logWarning, "cuTexRefSetAddress returned offset ",
                static_cast<unsigned long long>(offset));
        return false;
    }
    return true;
}

void logKernelError(const char* prefix, const char* text) {
    if (prefix && *prefix) {
        logLine(logError, prefix, ": ", text);
    } else {
        logLine(logError, text);
    }
}

}  // namespace fmr

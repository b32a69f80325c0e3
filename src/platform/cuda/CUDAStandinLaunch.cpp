// The stand-in driver's kernel calls: parameters, block shape, shared memory,
// attached textures and the launch. Parameter calls are checked against the
// kernel's layout (offset and kind of every slot, the block size); a launch needs
// every parameter, the size, the block shape and every texture the kernel reads
// attached and bound (to memory still allocated), and runs the kernel's CPU build
// over grid x block at once, on the calling thread. Every launch adds to the
// traffic totals (CUDAStandinControl.h).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/kernels/KernelRuntime.h"
#include "platform/cuda/CUDAStandinDriver.h"
#include "platform/cuda/CUDAStandinHandles.h"

using namespace fmr::cudastandin;

namespace {

// The parameter whose slot starts at offset, if it has the kind; else -1.
int paramAt(CUfunction function, int offset, char kind) {
    const fmr::kernelcpu::KernelEntry& entry = *function->entry;
    for (std::size_t i = 0; i < entry.offsets.size(); ++i)
        if (int(entry.offsets[i]) == offset) return entry.kinds[i] == kind ? int(i) : -1;
    return -1;
}

CUresult setParam(State& s, CUfunction function, int offset, char kind, const void* value,
                  unsigned bytes) {
    if (!liveFunction(s, function)) return CUDA_ERROR_INVALID_HANDLE;
    const int index = paramAt(function, offset, kind);
    if (index < 0 || bytes != (kind == 'p' ? 8u : 4u)) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(function->params.data() + offset, value, bytes);
    function->set[std::size_t(index)] = true;
    return CUDA_SUCCESS;
}

}  // namespace

FMR_STANDIN_EXPORT CUresult cuParamSeti(CUfunction function, int offset, unsigned int value) {
    STANDIN_ENTER_IN_CONTEXT("cuParamSeti");
    if (liveFunction(s, function))
        record(s, "cuParamSeti " + displayName(function) + " " + std::to_string(offset) + " " +
                      std::to_string(int(value)));
    return setParam(s, function, offset, 'i', &value, 4);
}

FMR_STANDIN_EXPORT CUresult cuParamSetf(CUfunction function, int offset, float value) {
    STANDIN_ENTER_IN_CONTEXT("cuParamSetf");
    if (liveFunction(s, function)) {
        char text[64];
        std::snprintf(text, sizeof text, " %d %.9g", offset, double(value));
        record(s, "cuParamSetf " + displayName(function) + text);
    }
    return setParam(s, function, offset, 'f', &value, 4);
}

FMR_STANDIN_EXPORT CUresult cuParamSetv(CUfunction function, int offset, void* data,
                                        unsigned int bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuParamSetv");
    if (liveFunction(s, function))
        record(s, "cuParamSetv " + displayName(function) + " " + std::to_string(offset) + " " +
                      std::to_string(bytes));
    if (!data) return CUDA_ERROR_INVALID_VALUE;
    return setParam(s, function, offset, 'p', data, bytes);
}

FMR_STANDIN_EXPORT CUresult cuParamSetSize(CUfunction function, unsigned int bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuParamSetSize");
    if (!liveFunction(s, function)) return CUDA_ERROR_INVALID_HANDLE;
    record(s, "cuParamSetSize " + displayName(function) + " " + std::to_string(bytes));
    if (bytes != function->entry->paramBytes) return CUDA_ERROR_INVALID_VALUE;
    function->size = bytes;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuParamSetTexRef(CUfunction function, int texUnit, CUtexref texRef) {
    STANDIN_ENTER_IN_CONTEXT("cuParamSetTexRef");
    if (!liveFunction(s, function) || !liveTexture(s, texRef)) return CUDA_ERROR_INVALID_HANDLE;
    record(s, "cuParamSetTexRef " + displayName(function) + " " + texRef->slot->name);
    if (texUnit != CU_PARAM_TR_DEFAULT || texRef->module != function->module)
        return CUDA_ERROR_INVALID_VALUE;
    if (std::find(function->attached.begin(), function->attached.end(), texRef) ==
        function->attached.end())
        function->attached.push_back(texRef);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuFuncSetBlockShape(CUfunction function, int x, int y, int z) {
    STANDIN_ENTER_IN_CONTEXT("cuFuncSetBlockShape");
    if (!liveFunction(s, function)) return CUDA_ERROR_INVALID_HANDLE;
    record(s, "cuFuncSetBlockShape " + displayName(function) + " " + std::to_string(x) + " " +
                  std::to_string(y) + " " + std::to_string(z));
    if (x < 1 || y < 1 || z < 1 || z > 64 || long(x) * y * z > 1024)
        return CUDA_ERROR_INVALID_VALUE;
    function->block = fmr::kernelcpu::Dim3{unsigned(x), unsigned(y), unsigned(z)};
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuFuncSetSharedSize(CUfunction function, unsigned int bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuFuncSetSharedSize");
    if (!liveFunction(s, function)) return CUDA_ERROR_INVALID_HANDLE;
    record(s, "cuFuncSetSharedSize " + displayName(function) + " " + std::to_string(bytes));
    if (bytes > 48 * 1024) return CUDA_ERROR_INVALID_VALUE;
    function->shared = bytes;
    return CUDA_SUCCESS;
}

namespace {

bool gridFits(int width, int height) {
    return width >= 1 && height >= 1 && width <= 65535 && height <= 65535;
}

// The parameter block complete (every parameter, the size) and the block shape set.
bool readyToLaunch(const CUfunc_st& function) {
    if (function.size != function.entry->paramBytes || function.block.x == 0) return false;
    for (const bool set : function.set)
        if (!set) return false;
    return true;
}

// Every texture the kernel reads, attached to the function and bound, into `reads`;
// false when one is not.
bool texturesRead(const CUfunc_st& function, std::vector<CUtexref_st*>& reads) {
    const std::string textures = function.entry->textures;
    for (std::size_t at = 0; at < textures.size();) {
        std::size_t comma = textures.find(',', at);
        if (comma == std::string::npos) comma = textures.size();
        const std::string name = textures.substr(at, comma - at);
        CUtexref_st* found = nullptr;
        for (CUtexref_st* texture : function.attached)
            if (name == texture->slot->name) found = texture;
        if (!found || !found->bound) return false;
        reads.push_back(found);
        at = comma + 1;
    }
    return true;
}

bool boundToLiveMemory(State& s, const std::vector<CUtexref_st*>& reads) {
    for (CUtexref_st* texture : reads)
        if (!findRange(s, texture->base, texture->bytes)) return false;
    return true;
}

// Points the kernels' texture slots at the memory the references are bound to.
void bindSlots(const std::vector<CUtexref_st*>& reads) {
    for (CUtexref_st* texture : reads) {
        texture->slot->base = reinterpret_cast<const float*>(hostAddress(texture->base));
        texture->slot->count = texture->bytes / 4;
    }
}

void countLaunch(State& s, const CUfunc_st& function, fmr::kernelcpu::Dim3 grid,
                 std::size_t texturesRead) {
    const fmr::kernelcpu::KernelEntry& entry = *function.entry;
    const std::size_t threads =
        std::size_t(grid.x) * grid.y * function.block.x * function.block.y * function.block.z;
    ++s.launches;
    s.threadsLaunched += threads;
    s.kernelBytes +=
        threads * 4 *
        (texturesRead + std::size_t(std::count(entry.kinds.begin(), entry.kinds.end(), 'p')));
}

}  // namespace

FMR_STANDIN_EXPORT CUresult cuLaunchGrid(CUfunction function, int gridWidth, int gridHeight) {
    STANDIN_ENTER_IN_CONTEXT("cuLaunchGrid");
    if (!liveFunction(s, function)) return CUDA_ERROR_INVALID_HANDLE;
    record(s, "cuLaunchGrid " + displayName(function) + " " + std::to_string(gridWidth) + " " +
                  std::to_string(gridHeight));
    if (!gridFits(gridWidth, gridHeight) || !readyToLaunch(*function))
        return CUDA_ERROR_INVALID_VALUE;
    std::vector<CUtexref_st*> reads;
    if (!texturesRead(*function, reads)) return CUDA_ERROR_INVALID_VALUE;
    // A texture bound to memory freed since reads what a device would fault on.
    if (!boundToLiveMemory(s, reads)) return CUDA_ERROR_LAUNCH_FAILED;
    bindSlots(reads);
    const fmr::kernelcpu::Dim3 grid{unsigned(gridWidth), unsigned(gridHeight), 1};
    countLaunch(s, *function, grid, reads.size());
    function->entry->run(function->params.data(), grid, function->block, function->shared);
    return CUDA_SUCCESS;
}

#pragma once

// What the stand-in driver's handles point at: a context, a loaded module, and the
// functions and texture references of a module. A module owns its functions and
// texture references (they go when it is unloaded); a function keeps its parameter
// block, block shape and attached textures from call to call, as on a device. The
// state's mutex guards them all (see CUDAStandinDriver.h).

#include <map>
#include <string>
#include <vector>

#include "gpu/CUDADriver.h"
#include "gpu/kernels/KernelRuntime.h"
#include "platform/cuda/CUDAStandinDriver.h"

struct CUctx_st {
    CUdevice device = 0;
    int usage = 1;      // cuCtxCreate and every cuCtxAttach add one, cuCtxDetach takes one
    int currentOn = 0;  // entries on threads' current-context stacks
    // Once a fault has lost the context: the code every call in it that needs the
    // device fails with, until it is destroyed.
    CUresult lost = CUDA_SUCCESS;
};

struct CUtexref_st {
    CUmod_st* module = nullptr;
    fmr::kernelcpu::TextureSlot* slot = nullptr;
    CUdeviceptr base = 0;
    std::size_t bytes = 0;
    bool bound = false;
};

struct CUfunc_st {
    CUmod_st* module = nullptr;
    const fmr::kernelcpu::KernelEntry* entry = nullptr;
    std::vector<unsigned char> params;
    std::vector<bool> set;  // per parameter
    unsigned size = 0;      // from cuParamSetSize; 0 = not set
    fmr::kernelcpu::Dim3 block{0, 0, 0};
    unsigned shared = 0;
    std::vector<CUtexref_st*> attached;
};

struct CUmod_st {
    CUctx_st* context = nullptr;  // the context it was loaded in; it goes with the context
    const fmr::kernelcpu::Module* cpu = nullptr;
    std::map<std::string, CUfunc_st> functions;  // by lookup string
    std::map<std::string, CUtexref_st> textures;
};

namespace fmr::cudastandin {

// A handle of a module still loaded.
inline bool liveFunction(State& s, CUfunction function) {
    return function && s.modules.count(function->module);
}
inline bool liveTexture(State& s, CUtexref texture) {
    return texture && s.modules.count(texture->module);
}

// The kernel's name in its source, for the call log.
inline std::string displayName(CUfunction function) { return function->entry->display; }

}  // namespace fmr::cudastandin

// The stand-in driver's modules. A module is PTX text: the stand-in reads its entry
// points (with their parameter kinds) and texture references (CUDAStandinPTX) and
// finds the CPU build of the kernels (gpu/kernels) that has every one of them; text
// that is no whole PTX module, or kernels the stand-in cannot run, are an invalid
// image. Functions and texture references are the module's, looked up by name, and
// go when it is unloaded.

#include <map>
#include <string>

#include "gpu/kernels/KernelRuntime.h"
#include "platform/cuda/CUDAStandinDriver.h"
#include "platform/cuda/CUDAStandinHandles.h"
#include "platform/cuda/CUDAStandinPTX.h"

using namespace fmr::cudastandin;

namespace {

// The CPU module that has every entry (with the same parameters) and texture.
const fmr::kernelcpu::Module* matchModule(const ParsedModule& parsed) {
    for (const fmr::kernelcpu::Module* module : fmr::kernelcpu::modules()) {
        bool all = !parsed.entries.empty();
        for (const auto& [name, kinds] : parsed.entries) {
            const fmr::kernelcpu::KernelEntry* entry = module->kernel(name);
            all = all && entry && entry->kinds == kinds;
        }
        for (const std::string& texture : parsed.textures) all = all && module->texture(texture);
        if (all) return module;
    }
    return nullptr;
}

// The handle of the module's function or texture reference called `name`.
template <typename Handle>
CUresult findInModule(State& s, CUmodule module, std::map<std::string, Handle> CUmod_st::*table,
                      const char* name, Handle** found) {
    if (!found || !name) return CUDA_ERROR_INVALID_VALUE;
    if (!s.modules.count(module)) return CUDA_ERROR_INVALID_HANDLE;
    const auto named = (module->*table).find(name);
    if (named == (module->*table).end()) return CUDA_ERROR_NOT_FOUND;
    *found = &named->second;
    return CUDA_SUCCESS;
}

}  // namespace

FMR_STANDIN_EXPORT CUresult cuModuleLoadData(CUmodule* module, const void* image) {
    STANDIN_ENTER_IN_CONTEXT("cuModuleLoadData");
    record(s, "cuModuleLoadData");
    if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
    *module = nullptr;
    ParsedModule parsed;
    if (!parseModule(static_cast<const char*>(image), &parsed)) return CUDA_ERROR_INVALID_IMAGE;
    const fmr::kernelcpu::Module* cpu = matchModule(parsed);
    if (!cpu) return CUDA_ERROR_INVALID_IMAGE;  // kernels the stand-in cannot run
    auto* loaded = new CUmod_st;
    loaded->context = current();
    loaded->cpu = cpu;
    for (const auto& entry : parsed.entries) {
        CUfunc_st& function = loaded->functions[entry.first];
        function.module = loaded;
        function.entry = cpu->kernel(entry.first);
        function.params.assign(function.entry->paramBytes, 0);
        function.set.assign(function.entry->kinds.size(), false);
    }
    for (const std::string& name : parsed.textures) {
        CUtexref_st& texture = loaded->textures[name];
        texture.module = loaded;
        texture.slot = cpu->texture(name);
    }
    s.modules.insert(loaded);
    *module = loaded;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuModuleUnload(CUmodule module) {
    STANDIN_ENTER_IN_CONTEXT("cuModuleUnload");
    record(s, "cuModuleUnload");
    if (!s.modules.erase(module)) return CUDA_ERROR_INVALID_HANDLE;
    delete module;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module,
                                                const char* name) {
    STANDIN_ENTER_IN_CONTEXT("cuModuleGetFunction");
    record(s, std::string("cuModuleGetFunction ") + (name ? name : ""));
    return findInModule(s, module, &CUmod_st::functions, name, function);
}

FMR_STANDIN_EXPORT CUresult cuModuleGetTexRef(CUtexref* texRef, CUmodule module, const char* name) {
    STANDIN_ENTER_IN_CONTEXT("cuModuleGetTexRef");
    record(s, std::string("cuModuleGetTexRef ") + (name ? name : ""));
    return findInModule(s, module, &CUmod_st::textures, name, texRef);
}

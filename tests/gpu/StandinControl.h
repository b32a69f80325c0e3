#pragma once

// The stand-in CUDA driver's controls for tests (the library at FMR_CUDA_STANDIN_PATH,
// which a test's build defines): failure injection, memory limits, call counts and the
// call log, looked up by name in the loaded library; and the kernel modules the
// stand-in runs.

#include <dlfcn.h>

#include <cstddef>
#include <string>
#include <vector>

#include "gpu/KernelModules.h"

namespace gputest {

inline constexpr const char* kStandinPath = FMR_CUDA_STANDIN_PATH;

// One of the stand-in's control functions (loads the stand-in if needed).
template <typename Function>
Function standin(const char* name) {
    void* library = dlopen(kStandinPath, RTLD_NOW | RTLD_GLOBAL);
    return library ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
}

inline long standinCalls(const char* entry) {
    return standin<long (*)(const char*)>("fmrCudaStandinCallCount")(entry);
}
inline int standinDepth() { return standin<int (*)()>("fmrCudaStandinCurrentDepth")(); }
inline int standinLiveContexts() { return standin<int (*)()>("fmrCudaStandinLiveContexts")(); }
inline long standinLiveAllocations() {
    return standin<long (*)()>("fmrCudaStandinLiveAllocations")();
}
inline void standinFail(const char* entry, int code) {
    standin<void (*)(const char*, int)>("fmrCudaStandinFailCall")(entry, code);
}
inline std::size_t standinMemoryInUse() {
    return standin<std::size_t (*)()>("fmrCudaStandinMemoryInUse")();
}
inline void standinSetMemoryLimit(std::size_t bytes) {
    standin<void (*)(std::size_t)>("fmrCudaStandinSetMemoryLimit")(bytes);
}
// The k-th call of entry from now fails once with code.
inline void standinFailNth(const char* entry, long k, int code) {
    standin<void (*)(const char*, long, int)>("fmrCudaStandinFailNthCall")(entry, k, code);
}
// The k-th call of entry from now fails with code and loses the context: every later
// launch, copy, memset, allocation and synchronisation fails too.
inline void standinLoseContextAt(const char* entry, long k, int code) {
    standin<void (*)(const char*, long, int)>("fmrCudaStandinLoseContextAtCall")(entry, k, code);
}
inline int standinLiveModules() { return standin<int (*)()>("fmrCudaStandinLiveModules")(); }
inline void standinStartLog() { standin<void (*)()>("fmrCudaStandinStartLog")(); }
// The stand-in's call log since standinStartLog.
inline std::vector<std::string> standinLog() {
    const long size = standin<long (*)()>("fmrCudaStandinLogSize")();
    auto line = standin<std::size_t (*)(long, char*, std::size_t)>("fmrCudaStandinLogLine");
    std::vector<std::string> lines;
    for (long i = 0; i < size; ++i) {
        char text[256];
        line(i, text, sizeof text);
        lines.emplace_back(text);
    }
    return lines;
}
// The log lines starting with prefix.
inline std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                                  const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}
// Module texts for the kernels: the plug-in's own (nvcc's PTX) where the build has
// them, else the stand-in's interface modules, which it runs just the same.
inline void useKernelModules() {
    if (fmr::fieldKernelsModule() && fmr::fluidKernelsModule()) return;
    auto text = standin<const char* (*)(const char*)>("fmrCudaStandinInterfaceModule");
    fmr::setKernelModulesForTesting(text("fieldKernels"), text("fluidKernels"));
}

}  // namespace gputest

#pragma once

// The stand-in CUDA driver: one simulated device whose "device memory" is host
// memory (device pointers are host addresses). It keeps the driver's rules that the
// plug-in relies on, so mistakes show up in tests: cuInit first, a per-thread stack
// of current contexts, a context current on at most one thread (it must be floating
// to be pushed), memory calls only with a current context, copies and memsets
// checked against the allocation they touch.
//
// This header is what every entry point shares: the process-wide State, the calling
// thread's stack of current contexts, and the way each entry point starts
// (STANDIN_ENTER: lock, count the call, return an injected failure, require cuInit;
// STANDIN_ENTER_IN_CONTEXT: and a current context). The entry points live by
// concern: CUDAStandinContexts.cpp (device and contexts), CUDAStandinMemory.cpp
// (allocations, memsets, copies), CUDAStandinModules.cpp (loading PTX modules, read
// by CUDAStandinPTX), CUDAStandinLaunch.cpp (parameters, block shape, launches),
// CUDAStandinTextures.cpp (texture references) and CUDAStandinControl.cpp (the
// controls of CUDAStandinControl.h). What the handles point at is in
// CUDAStandinHandles.h.
//
// Threads: every entry point and control holds State::mutex for its whole length,
// a launch included, so no two launches run at once (the kernels' texture slots
// are process-wide). The state is never destroyed: the plug-in may call in from
// static destructors.

#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpu/CUDADriver.h"

#define FMR_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace fmr::cudastandin {

struct Allocation {
    unsigned char* memory;
    std::size_t bytes;
    CUctx_st* context;  // the context it was made in; it goes with the context
};

struct State {
    std::mutex mutex;
    bool initialized = false;
    int deviceCount = 1;
    int major = 1;
    int minor = 0;
    std::size_t memoryLimit = std::numeric_limits<std::size_t>::max();
    std::size_t memoryUsed = 0;
    std::map<std::string, CUresult> failures;
    struct Countdown {
        long remaining;
        CUresult code;
        bool losesContext = false;
    };
    std::map<std::string, Countdown> nthFailures;  // fail once, on the k-th call from now
    std::map<std::string, long> calls;
    std::set<CUmod_st*> modules;
    bool logging = false;
    std::vector<std::string> log;
    long launches = 0;
    std::size_t threadsLaunched = 0;
    std::size_t kernelBytes = 0;    // threads x 4 bytes x (pointers + textures) per launch
    std::size_t transferBytes = 0;  // host <-> device copies
    std::set<CUctx_st*> contexts;
    std::map<CUdeviceptr, Allocation> allocations;  // by start address

    // The settings of the environment (see CUDAStandinControl.h).
    State();
};

// The one state of the process, made at the first call.
State& state();

// The calling thread's stack of current contexts; the last one is current.
extern thread_local std::vector<CUctx_st*> currentStack;
inline CUctx_st* current() { return currentStack.empty() ? nullptr : currentStack.back(); }

// The entry point's name without "_v2", as controls name it.
std::string baseName(const char* name);

// Counts the call and returns the failure injected for it, or 0.
CUresult enter(State& s, const char* name);

// Destroys a context with everything made in it (its allocations and modules), as a
// driver does: a context a fault has lost is given up this way and a new one made.
void releaseContext(State& s, CUctx_st* context);

// A line of the call log, while it is kept.
inline void record(State& s, std::string line) {
    if (s.logging) s.log.push_back(std::move(line));
}

// The allocation holding [address, address + bytes), or null.
const Allocation* findRange(State& s, CUdeviceptr address, std::size_t bytes);

inline unsigned char* hostAddress(CUdeviceptr address) {
    return reinterpret_cast<unsigned char*>(address);
}

}  // namespace fmr::cudastandin

// Every entry point starts the same way: lock, count, injected failure, cuInit done.
#define STANDIN_ENTER(name)                                                          \
    fmr::cudastandin::State& s = fmr::cudastandin::state();                          \
    std::lock_guard<std::mutex> lock(s.mutex);                                       \
    if (const CUresult injected = fmr::cudastandin::enter(s, name)) return injected; \
    if (!s.initialized) return CUDA_ERROR_NOT_INITIALIZED

// ... and, for calls that work inside a context, a current context.
#define STANDIN_ENTER_IN_CONTEXT(name) \
    STANDIN_ENTER(name);               \
    if (!fmr::cudastandin::current()) return CUDA_ERROR_INVALID_CONTEXT

// The stand-in driver's controls (CUDAStandinControl.h): settings, injected
// failures, counters, the call log and the traffic totals, read and changed under
// the state's mutex; and the interface modules tests load where nvcc is absent.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "gpu/kernels/KernelRuntime.h"
#include "platform/cuda/CUDAStandinControl.h"
#include "platform/cuda/CUDAStandinDriver.h"

using namespace fmr::cudastandin;

// Later device calls check ordinals against this count, so 0 makes every device invalid.
FMR_STANDIN_EXPORT void fmrCudaStandinSetDeviceCount(int count) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deviceCount = count;
}

FMR_STANDIN_EXPORT void fmrCudaStandinSetCapability(int major, int minor) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.major = major;
    s.minor = minor;
}

// Keyed by baseName of the name, as the call counts are; code 0 clears the entry.
FMR_STANDIN_EXPORT void fmrCudaStandinFailCall(const char* name, int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (code == 0) {
        s.failures.erase(baseName(name));
    } else {
        s.failures[baseName(name)] = code;
    }
}

FMR_STANDIN_EXPORT long fmrCudaStandinCallCount(const char* name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.calls.find(baseName(name));
    return found == s.calls.end() ? 0 : found->second;
}

// Counts only the calling thread's stack and takes no lock.
FMR_STANDIN_EXPORT int fmrCudaStandinCurrentDepth() { return int(currentStack.size()); }

FMR_STANDIN_EXPORT int fmrCudaStandinLiveContexts() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return int(s.contexts.size());
}

FMR_STANDIN_EXPORT long fmrCudaStandinLiveAllocations() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return long(s.allocations.size());
}

FMR_STANDIN_EXPORT std::size_t fmrCudaStandinMemoryInUse() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.memoryUsed;
}

FMR_STANDIN_EXPORT void fmrCudaStandinSetMemoryLimit(std::size_t bytes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.memoryLimit = bytes;
}

// A k of 0 or below, or a code of 0, clears the entry; otherwise the countdown replaces any
// earlier one under the same key.
FMR_STANDIN_EXPORT void fmrCudaStandinFailNthCall(const char* name, long k, int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (k <= 0 || code == 0) {
        s.nthFailures.erase(baseName(name));
    } else {
        s.nthFailures[baseName(name)] = State::Countdown{k, code};
    }
}

// Shares its map with FailNthCall, so each replaces the other; here a zero k or code leaves the
// entry as it was.
FMR_STANDIN_EXPORT void fmrCudaStandinLoseContextAtCall(const char* name, long k, int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (k > 0 && code != 0) s.nthFailures[baseName(name)] = State::Countdown{k, code, true};
}

// Drops lines from any earlier log before logging starts again.
FMR_STANDIN_EXPORT void fmrCudaStandinStartLog() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.clear();
    s.logging = true;
}

FMR_STANDIN_EXPORT long fmrCudaStandinLogSize() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return long(s.log.size());
}

// Returns the full length even when the copy is cut short, so a caller can size a buffer: capacity
// 4 on "cuInit" writes "cuI" and returns 6. Capacity 0 writes nothing, and an index out of range
// returns 0, just as an empty line does.
FMR_STANDIN_EXPORT std::size_t fmrCudaStandinLogLine(long index, char* text, std::size_t capacity) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index < 0 || std::size_t(index) >= s.log.size()) return 0;
    const std::string& line = s.log[std::size_t(index)];
    if (capacity > 0) {
        const std::size_t n = std::min(capacity - 1, line.size());
        std::memcpy(text, line.data(), n);
        text[n] = '\0';
    }
    return line.size();
}

FMR_STANDIN_EXPORT int fmrCudaStandinLiveModules() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return int(s.modules.size());
}

// Each output pointer may be null, and a null one is skipped.
FMR_STANDIN_EXPORT void fmrCudaStandinTraffic(long* launches, std::size_t* threads,
                                              std::size_t* kernelBytes,
                                              std::size_t* transferBytes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (launches) *launches = s.launches;
    if (threads) *threads = s.threadsLaunched;
    if (kernelBytes) *kernelBytes = s.kernelBytes;
    if (transferBytes) *transferBytes = s.transferBytes;
}

// An unknown name returns null. The map is never freed and an entry is filled only while it is
// empty, so the returned pointer stays valid on later calls.
FMR_STANDIN_EXPORT const char* fmrCudaStandinInterfaceModule(const char* name) {
    // Built once per module and kept for the life of the process.
    static std::map<std::string, std::string>* texts = new std::map<std::string, std::string>;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const fmr::kernelcpu::Module* module : fmr::kernelcpu::modules()) {
        if (std::strcmp(module->name, name) != 0) continue;
        std::string& text = (*texts)[name];
        if (text.empty()) text = fmr::kernelcpu::interfaceModuleText(*module);
        return text.c_str();
    }
    return nullptr;
}

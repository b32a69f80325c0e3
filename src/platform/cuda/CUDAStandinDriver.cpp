// The stand-in driver's shared state: the settings read from the environment, the
// injected failures every entry point checks on its way in, and the table of
// allocations that copies, memsets and texture bindings are checked against.

#include "platform/cuda/CUDAStandinDriver.h"

#include "platform/cuda/CUDAStandinHandles.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace fmr::cudastandin {

namespace {

// Reads FMR_CUDA_STANDIN_FAIL: "name[=code][@k[!]],..." into the failures by name
// (every call) or the countdowns (the k-th call only; "!": and the context is lost).
void readFailures(const char* fail, State& s) {
    std::string list(fail);
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        if (!item.empty()) {
            long nth = 0;
            bool losesContext = false;
            if (const std::size_t at = item.find('@'); at != std::string::npos) {
                nth = std::atol(item.c_str() + at + 1);
                losesContext = item.back() == '!';
                item.resize(at);
            }
            CUresult code = CUDA_ERROR_UNKNOWN;
            const std::size_t equals = item.find('=');
            if (equals != std::string::npos) {
                code = std::atoi(item.c_str() + equals + 1);
                item.resize(equals);
            }
            if (nth > 0) {
                s.nthFailures[item] = State::Countdown{nth, code, losesContext};
            } else {
                s.failures[item] = code;
            }
        }
        start = end + 1;
    }
}

// FMR_CUDA_STANDIN_COUNTS: the file the calls made are written to at exit.
const char* countsPath = nullptr;

void writeCounts() {
    FILE* out = std::fopen(countsPath, "w");
    if (!out) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [name, calls] : s.calls) std::fprintf(out, "%s %ld\n", name.c_str(), calls);
    std::fclose(out);
}

// Calls that need a usable context's device: they fail once the context is lost.
bool usesTheDevice(const std::string& name) {
    static const std::set<std::string> names = {
        "cuLaunchGrid", "cuMemcpyDtoD",  "cuMemcpyDtoH",    "cuMemcpy2D",      "cuMemsetD8",
        "cuMemsetD32",  "cuMemsetD2D32", "cuMemAllocPitch", "cuCtxSynchronize"};
    return names.count(name) > 0;
}

}  // namespace

State::State() {
    if (const char* devices = std::getenv("FMR_CUDA_STANDIN_DEVICES"))
        deviceCount = std::atoi(devices);
    if (const char* capability = std::getenv("FMR_CUDA_STANDIN_CAPABILITY")) {
        char* end = nullptr;
        major = int(std::strtol(capability, &end, 10));
        minor = (end && *end == '.') ? int(std::strtol(end + 1, nullptr, 10)) : 0;
    }
    if (const char* memory = std::getenv("FMR_CUDA_STANDIN_MEMORY"))
        memoryLimit = std::size_t(std::strtoull(memory, nullptr, 10));
    if (const char* fail = std::getenv("FMR_CUDA_STANDIN_FAIL")) readFailures(fail, *this);
    countsPath = std::getenv("FMR_CUDA_STANDIN_COUNTS");
    if (countsPath && *countsPath) std::atexit(writeCounts);
}

State& state() {
    static State* const instance = new State;
    return *instance;
}

thread_local std::vector<CUctx_st*> currentStack;

std::string baseName(const char* name) {
    std::string base(name ? name : "");
    if (base.size() > 3 && base.compare(base.size() - 3, 3, "_v2") == 0)
        base.resize(base.size() - 3);
    return base;
}

CUresult enter(State& s, const char* name) {
    ++s.calls[name];
    const auto nth = s.nthFailures.find(name);
    CUctx_st* const here = current();
    CUresult code = CUDA_SUCCESS;
    if (here && here->lost != CUDA_SUCCESS && usesTheDevice(name)) {
        code = here->lost;
    } else if (nth != s.nthFailures.end() && --nth->second.remaining == 0) {
        code = nth->second.code;
        if (nth->second.losesContext && here) here->lost = code;
        s.nthFailures.erase(nth);
    } else if (const auto failure = s.failures.find(name); failure != s.failures.end()) {
        code = failure->second;
    }
    // Injected failures show in the call log as "<entry> failed".
    if (code != CUDA_SUCCESS && s.logging) s.log.push_back(std::string(name) + " failed");
    return code;
}

const Allocation* findRange(State& s, CUdeviceptr address, std::size_t bytes) {
    auto next = s.allocations.upper_bound(address);
    if (next == s.allocations.begin()) return nullptr;
    const auto& [start, allocation] = *std::prev(next);
    const std::size_t offset = std::size_t(address - start);
    if (offset > allocation.bytes || bytes > allocation.bytes - offset) return nullptr;
    return &allocation;
}

}  // namespace fmr::cudastandin

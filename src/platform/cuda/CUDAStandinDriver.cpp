// The stand-in CUDA driver: one simulated device whose "device memory" is host
// memory. It keeps the driver's rules that the plug-in relies on, so mistakes show
// up in tests: cuInit first, a per-thread stack of current contexts, a context
// current on at most one thread (it must be floating to be pushed), memory calls
// only with a current context, copies and memsets checked against the allocation
// they touch. It runs no kernels: module loading fails and every call that needs a
// module handle reports an invalid handle.

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "gpu/CUDADriver.h"
#include "platform/cuda/CUDAStandinControl.h"

#define FMR_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

struct CUctx_st {
    CUdevice device = 0;
    int usage = 1;        // cuCtxCreate and every cuCtxAttach add one, cuCtxDetach takes one
    int currentOn = 0;    // entries on threads' current-context stacks
};

namespace {

struct Allocation {
    unsigned char* memory;
    std::size_t bytes;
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
    std::map<std::string, long> calls;
    std::set<CUctx_st*> contexts;
    std::map<CUdeviceptr, Allocation> allocations;  // by start address

    State() {
        if (const char* devices = std::getenv("FMR_CUDA_STANDIN_DEVICES")) deviceCount = std::atoi(devices);
        if (const char* capability = std::getenv("FMR_CUDA_STANDIN_CAPABILITY")) {
            char* end = nullptr;
            major = int(std::strtol(capability, &end, 10));
            minor = (end && *end == '.') ? int(std::strtol(end + 1, nullptr, 10)) : 0;
        }
        if (const char* memory = std::getenv("FMR_CUDA_STANDIN_MEMORY"))
            memoryLimit = std::size_t(std::strtoull(memory, nullptr, 10));
        if (const char* fail = std::getenv("FMR_CUDA_STANDIN_FAIL")) {
            std::string list(fail);
            std::size_t start = 0;
            while (start <= list.size()) {
                std::size_t end = list.find(',', start);
                if (end == std::string::npos) end = list.size();
                std::string item = list.substr(start, end - start);
                if (!item.empty()) {
                    CUresult code = CUDA_ERROR_UNKNOWN;
                    const std::size_t equals = item.find('=');
                    if (equals != std::string::npos) {
                        code = std::atoi(item.c_str() + equals + 1);
                        item.resize(equals);
                    }
                    failures[item] = code;
                }
                start = end + 1;
            }
        }
    }
};

// Never destroyed: the plug-in may call in from static destructors.
State& state() {
    static State* const instance = new State;
    return *instance;
}

thread_local std::vector<CUctx_st*> currentStack;

std::string baseName(const char* name) {
    std::string base(name ? name : "");
    if (base.size() > 3 && base.compare(base.size() - 3, 3, "_v2") == 0) base.resize(base.size() - 3);
    return base;
}

// Counts the call and returns the failure injected for it, or 0.
CUresult enter(State& s, const char* name) {
    ++s.calls[name];
    const auto failure = s.failures.find(name);
    return failure == s.failures.end() ? CUDA_SUCCESS : failure->second;
}

CUctx_st* current() { return currentStack.empty() ? nullptr : currentStack.back(); }

// The allocation holding [address, address + bytes), or null.
const Allocation* findRange(State& s, CUdeviceptr address, std::size_t bytes) {
    auto next = s.allocations.upper_bound(address);
    if (next == s.allocations.begin()) return nullptr;
    const auto& [start, allocation] = *std::prev(next);
    const std::size_t offset = std::size_t(address - start);
    if (offset > allocation.bytes || bytes > allocation.bytes - offset) return nullptr;
    return &allocation;
}

unsigned char* hostAddress(CUdeviceptr address) { return reinterpret_cast<unsigned char*>(address); }

// Byte extent of a pitched block: rows of `width` bytes, `pitch` apart.
bool extent(std::size_t width, std::size_t height, std::size_t pitch, std::size_t* bytes) {
    if (height == 0 || width == 0) {
        *bytes = 0;
        return true;
    }
    if (height > 1 && width > pitch) return false;
    if (height - 1 > (std::numeric_limits<std::size_t>::max() - width) / (pitch ? pitch : 1)) return false;
    *bytes = (height - 1) * pitch + width;
    return true;
}

}  // namespace

// Every entry point starts the same way: lock, count, injected failure, cuInit done.
#define STANDIN_ENTER(name)                                          \
    State& s = state();                                              \
    std::lock_guard<std::mutex> lock(s.mutex);                       \
    if (const CUresult injected = enter(s, name)) return injected;   \
    if (!s.initialized) return CUDA_ERROR_NOT_INITIALIZED

// ... and, for calls that work inside a context, a current context.
#define STANDIN_ENTER_IN_CONTEXT(name) \
    STANDIN_ENTER(name);               \
    if (!current()) return CUDA_ERROR_INVALID_CONTEXT

FMR_STANDIN_EXPORT CUresult cuInit(unsigned int flags) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const CUresult injected = enter(s, "cuInit")) return injected;
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    s.initialized = true;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuDeviceGetCount(int* count) {
    STANDIN_ENTER("cuDeviceGetCount");
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = s.deviceCount;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    STANDIN_ENTER("cuDeviceGet");
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    if (ordinal < 0 || ordinal >= s.deviceCount) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
    STANDIN_ENTER("cuDeviceGetName");
    if (!name || length <= 0) return CUDA_ERROR_INVALID_VALUE;
    if (device < 0 || device >= s.deviceCount) return CUDA_ERROR_INVALID_DEVICE;
    std::strncpy(name, kCUDAStandinDeviceName, std::size_t(length) - 1);
    name[length - 1] = '\0';
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice device) {
    STANDIN_ENTER("cuDeviceComputeCapability");
    if (!major || !minor) return CUDA_ERROR_INVALID_VALUE;
    if (device < 0 || device >= s.deviceCount) return CUDA_ERROR_INVALID_DEVICE;
    *major = s.major;
    *minor = s.minor;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxCreate_v2(CUcontext* context, unsigned int /*flags*/, CUdevice device) {
    STANDIN_ENTER("cuCtxCreate");
    if (!context) return CUDA_ERROR_INVALID_VALUE;
    if (device < 0 || device >= s.deviceCount) return CUDA_ERROR_INVALID_DEVICE;
    CUctx_st* created = new (std::nothrow) CUctx_st;
    if (!created) return CUDA_ERROR_OUT_OF_MEMORY;
    created->device = device;
    created->currentOn = 1;
    s.contexts.insert(created);
    currentStack.push_back(created);
    *context = created;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxDestroy_v2(CUcontext context) {
    STANDIN_ENTER("cuCtxDestroy");
    if (!s.contexts.count(context)) return CUDA_ERROR_INVALID_CONTEXT;
    int here = 0;
    for (CUctx_st* entry : currentStack) here += entry == context;
    if (context->currentOn != here) return CUDA_ERROR_INVALID_CONTEXT;  // current elsewhere
    std::erase(currentStack, context);
    s.contexts.erase(context);
    delete context;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext context) {
    STANDIN_ENTER("cuCtxPushCurrent");
    if (!s.contexts.count(context)) return CUDA_ERROR_INVALID_CONTEXT;
    if (context->currentOn > 0) return CUDA_ERROR_INVALID_VALUE;  // not floating
    ++context->currentOn;
    currentStack.push_back(context);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* context) {
    STANDIN_ENTER_IN_CONTEXT("cuCtxPopCurrent");
    CUctx_st* top = currentStack.back();
    currentStack.pop_back();
    --top->currentOn;
    if (context) *context = top;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxAttach(CUcontext* context, unsigned int flags) {
    STANDIN_ENTER_IN_CONTEXT("cuCtxAttach");
    if (!context || flags != 0) return CUDA_ERROR_INVALID_VALUE;
    ++current()->usage;
    *context = current();
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxDetach(CUcontext context) {
    STANDIN_ENTER("cuCtxDetach");
    if (!s.contexts.count(context) || context != current()) return CUDA_ERROR_INVALID_CONTEXT;
    if (--context->usage == 0) {
        currentStack.pop_back();
        s.contexts.erase(context);
        delete context;
    }
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxGetDevice(CUdevice* device) {
    STANDIN_ENTER_IN_CONTEXT("cuCtxGetDevice");
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    *device = current()->device;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuCtxSynchronize() {
    STANDIN_ENTER_IN_CONTEXT("cuCtxSynchronize");
    return CUDA_SUCCESS;
}

// Kernels: no module ever loads, so there is never a valid function, module or
// texture reference handle.
FMR_STANDIN_EXPORT CUresult cuModuleLoadData(CUmodule* module, const void* image) {
    STANDIN_ENTER_IN_CONTEXT("cuModuleLoadData");
    if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
    *module = nullptr;
    return CUDA_ERROR_INVALID_IMAGE;
}

#define STANDIN_NO_HANDLE(name, signature)          \
    FMR_STANDIN_EXPORT CUresult name signature {    \
        STANDIN_ENTER_IN_CONTEXT(baseName(#name).c_str()); \
        return CUDA_ERROR_INVALID_HANDLE;           \
    }

STANDIN_NO_HANDLE(cuModuleGetFunction, (CUfunction*, CUmodule, const char*))
STANDIN_NO_HANDLE(cuModuleGetTexRef, (CUtexref*, CUmodule, const char*))
STANDIN_NO_HANDLE(cuParamSetSize, (CUfunction, unsigned int))
STANDIN_NO_HANDLE(cuParamSeti, (CUfunction, int, unsigned int))
STANDIN_NO_HANDLE(cuParamSetf, (CUfunction, int, float))
STANDIN_NO_HANDLE(cuParamSetv, (CUfunction, int, void*, unsigned int))
STANDIN_NO_HANDLE(cuParamSetTexRef, (CUfunction, int, CUtexref))
STANDIN_NO_HANDLE(cuLaunchGrid, (CUfunction, int, int))
STANDIN_NO_HANDLE(cuFuncSetSharedSize, (CUfunction, unsigned int))
STANDIN_NO_HANDLE(cuFuncSetBlockShape, (CUfunction, int, int, int))
STANDIN_NO_HANDLE(cuTexRefSetFlags, (CUtexref, unsigned int))
STANDIN_NO_HANDLE(cuTexRefSetAddress_v2, (std::size_t*, CUtexref, CUdeviceptr, std::size_t))
STANDIN_NO_HANDLE(cuTexRefSetFormat, (CUtexref, CUarray_format, int))

// Memory.
FMR_STANDIN_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* data, std::size_t* pitch, std::size_t widthInBytes,
                                               std::size_t height, unsigned int elementSize) {
    STANDIN_ENTER_IN_CONTEXT("cuMemAllocPitch");
    if (!data || !pitch || widthInBytes == 0 || height == 0) return CUDA_ERROR_INVALID_VALUE;
    if (elementSize != 4 && elementSize != 8 && elementSize != 16) return CUDA_ERROR_INVALID_VALUE;
    constexpr std::size_t align = kCUDAStandinPitchAlignment;
    if (widthInBytes > std::numeric_limits<std::size_t>::max() - align) return CUDA_ERROR_OUT_OF_MEMORY;
    const std::size_t rowBytes = (widthInBytes + align - 1) / align * align;
    if (height > std::numeric_limits<std::size_t>::max() / rowBytes) return CUDA_ERROR_OUT_OF_MEMORY;
    const std::size_t bytes = rowBytes * height;
    if (bytes > s.memoryLimit || s.memoryUsed > s.memoryLimit - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
    auto* memory = static_cast<unsigned char*>(std::aligned_alloc(align, bytes));
    if (!memory) return CUDA_ERROR_OUT_OF_MEMORY;
    // Fresh device memory holds garbage; all-ones bytes read as NaN floats.
    std::memset(memory, 0xFF, bytes);
    const CUdeviceptr address = reinterpret_cast<CUdeviceptr>(memory);
    s.allocations[address] = Allocation{memory, bytes};
    s.memoryUsed += bytes;
    *data = address;
    *pitch = rowBytes;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemFree_v2(CUdeviceptr data) {
    STANDIN_ENTER_IN_CONTEXT("cuMemFree");
    const auto found = s.allocations.find(data);
    if (found == s.allocations.end()) return CUDA_ERROR_INVALID_VALUE;
    s.memoryUsed -= found->second.bytes;
    std::free(found->second.memory);
    s.allocations.erase(found);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemsetD8_v2(CUdeviceptr dst, unsigned char value, std::size_t count) {
    STANDIN_ENTER_IN_CONTEXT("cuMemsetD8");
    if (!findRange(s, dst, count)) return CUDA_ERROR_INVALID_VALUE;
    std::memset(hostAddress(dst), value, count);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemsetD32_v2(CUdeviceptr dst, unsigned int value, std::size_t count) {
    STANDIN_ENTER_IN_CONTEXT("cuMemsetD32");
    if (dst % 4 != 0 || count > std::numeric_limits<std::size_t>::max() / 4 || !findRange(s, dst, count * 4))
        return CUDA_ERROR_INVALID_VALUE;
    unsigned char* out = hostAddress(dst);
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out + 4 * i, &value, 4);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemsetD2D32_v2(CUdeviceptr dst, std::size_t dstPitch, unsigned int value,
                                             std::size_t width, std::size_t height) {
    STANDIN_ENTER_IN_CONTEXT("cuMemsetD2D32");
    std::size_t bytes = 0;
    if (dst % 4 != 0 || dstPitch % 4 != 0 || width > std::numeric_limits<std::size_t>::max() / 4 ||
        !extent(width * 4, height, dstPitch, &bytes) || !findRange(s, dst, bytes))
        return CUDA_ERROR_INVALID_VALUE;
    for (std::size_t y = 0; y < height; ++y) {
        unsigned char* row = hostAddress(dst) + y * dstPitch;
        for (std::size_t x = 0; x < width; ++x) std::memcpy(row + 4 * x, &value, 4);
    }
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuMemcpyDtoD");
    if (!findRange(s, dst, bytes) || !findRange(s, src, bytes)) return CUDA_ERROR_INVALID_VALUE;
    std::memmove(hostAddress(dst), hostAddress(src), bytes);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, std::size_t bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuMemcpyDtoH");
    if (!dst || !findRange(s, src, bytes)) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(dst, hostAddress(src), bytes);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* copy) {
    STANDIN_ENTER_IN_CONTEXT("cuMemcpy2D");
    if (!copy) return CUDA_ERROR_INVALID_VALUE;
    const std::size_t width = copy->WidthInBytes;
    const std::size_t height = copy->Height;
    if (width == 0 || height == 0) return CUDA_SUCCESS;

    // Resolves one side of the copy to the address of its first byte.
    const auto side = [&](CUmemorytype type, const void* host, CUdeviceptr device, std::size_t x,
                          std::size_t y, std::size_t pitch, unsigned char** first) {
        std::size_t bytes = 0;
        if (!extent(width, height, pitch, &bytes)) return false;
        if (y > 0 && pitch > (std::numeric_limits<std::size_t>::max() - x) / y) return false;
        const std::size_t offset = y * pitch + x;
        if (type == CU_MEMORYTYPE_HOST) {
            if (!host) return false;
            *first = static_cast<unsigned char*>(const_cast<void*>(host)) + offset;
            return true;
        }
        if (type == CU_MEMORYTYPE_DEVICE) {
            if (!findRange(s, device + offset, bytes)) return false;
            *first = hostAddress(device + offset);
            return true;
        }
        return false;  // arrays are not simulated
    };
    unsigned char* from = nullptr;
    unsigned char* to = nullptr;
    if (!side(copy->srcMemoryType, copy->srcHost, copy->srcDevice, copy->srcXInBytes, copy->srcY,
              copy->srcPitch, &from) ||
        !side(copy->dstMemoryType, copy->dstHost, copy->dstDevice, copy->dstXInBytes, copy->dstY,
              copy->dstPitch, &to))
        return CUDA_ERROR_INVALID_VALUE;
    for (std::size_t y = 0; y < height; ++y)
        std::memmove(to + y * copy->dstPitch, from + y * copy->srcPitch, width);
    return CUDA_SUCCESS;
}

// Controls.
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

FMR_STANDIN_EXPORT void fmrCudaStandinSetMemoryLimit(std::size_t bytes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.memoryLimit = bytes;
}

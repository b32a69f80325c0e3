// The stand-in CUDA driver: one simulated device whose "device memory" is host
// memory (device pointers are host addresses). It keeps the driver's rules that the
// plug-in relies on, so mistakes show up in tests: cuInit first, a per-thread stack
// of current contexts, a context current on at most one thread (it must be floating
// to be pushed), memory calls only with a current context, copies and memsets
// checked against the allocation they touch.
//
// Kernels: a module is PTX text whose entry points and texture references the
// stand-in reads; it runs the CPU build of those kernels (gpu/kernels). Parameter
// calls are checked against the kernel's layout (offset and kind of every slot, the
// block size), a launch needs every parameter, the size, the block shape and every
// texture the kernel reads attached and bound, and runs at once over grid x block.
// Texture binding reports the offset of an address off the texture alignment.

#include <algorithm>
#include <cstdio>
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
#include "gpu/kernels/KernelRuntime.h"
#include "platform/cuda/CUDAStandinControl.h"

#define FMR_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

struct CUctx_st {
    CUdevice device = 0;
    int usage = 1;      // cuCtxCreate and every cuCtxAttach add one, cuCtxDetach takes one
    int currentOn = 0;  // entries on threads' current-context stacks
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
    struct Countdown {
        long remaining;
        CUresult code;
        bool losesContext = false;
    };
    std::map<std::string, Countdown> nthFailures;  // fail once, on the k-th call from now
    std::map<std::string, long> calls;
    CUresult contextLost = CUDA_SUCCESS;  // the code every device call fails with once lost
    std::set<CUmod_st*> modules;
    bool logging = false;
    std::vector<std::string> log;
    long launches = 0;
    std::size_t threadsLaunched = 0;
    std::size_t kernelBytes = 0;    // threads x 4 bytes x (pointers + textures) per launch
    std::size_t transferBytes = 0;  // host <-> device copies
    std::set<CUctx_st*> contexts;
    std::map<CUdeviceptr, Allocation> allocations;  // by start address

    State() {
        if (const char* devices = std::getenv("FMR_CUDA_STANDIN_DEVICES"))
            deviceCount = std::atoi(devices);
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
    if (base.size() > 3 && base.compare(base.size() - 3, 3, "_v2") == 0)
        base.resize(base.size() - 3);
    return base;
}

// Calls that need a usable context's device: they fail once the context is lost.
bool usesTheDevice(const std::string& name) {
    static const std::set<std::string> names = {
        "cuLaunchGrid", "cuMemcpyDtoD",  "cuMemcpyDtoH",    "cuMemcpy2D",      "cuMemsetD8",
        "cuMemsetD32",  "cuMemsetD2D32", "cuMemAllocPitch", "cuCtxSynchronize"};
    return names.count(name) > 0;
}

// Counts the call and returns the failure injected for it, or 0.
CUresult enter(State& s, const char* name) {
    ++s.calls[name];
    const auto nth = s.nthFailures.find(name);
    CUresult code = CUDA_SUCCESS;
    if (s.contextLost != CUDA_SUCCESS && usesTheDevice(name)) {
        code = s.contextLost;
    } else if (nth != s.nthFailures.end() && --nth->second.remaining == 0) {
        code = nth->second.code;
        if (nth->second.losesContext) s.contextLost = code;
        s.nthFailures.erase(nth);
    } else if (const auto failure = s.failures.find(name); failure != s.failures.end()) {
        code = failure->second;
    }
    // Injected failures show in the call log as "<entry> failed".
    if (code != CUDA_SUCCESS && s.logging) s.log.push_back(std::string(name) + " failed");
    return code;
}

void record(State& s, std::string line) {
    if (s.logging) s.log.push_back(std::move(line));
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

unsigned char* hostAddress(CUdeviceptr address) {
    return reinterpret_cast<unsigned char*>(address);
}

// Byte extent of a pitched block: rows of `width` bytes, `pitch` apart.
bool extent(std::size_t width, std::size_t height, std::size_t pitch, std::size_t* bytes) {
    if (height == 0 || width == 0) {
        *bytes = 0;
        return true;
    }
    if (height > 1 && width > pitch) return false;
    if (height - 1 > (std::numeric_limits<std::size_t>::max() - width) / (pitch ? pitch : 1))
        return false;
    *bytes = (height - 1) * pitch + width;
    return true;
}

}  // namespace

// Every entry point starts the same way: lock, count, injected failure, cuInit done.
#define STANDIN_ENTER(name)                                        \
    State& s = state();                                            \
    std::lock_guard<std::mutex> lock(s.mutex);                     \
    if (const CUresult injected = enter(s, name)) return injected; \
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

FMR_STANDIN_EXPORT CUresult cuCtxCreate_v2(CUcontext* context, unsigned int /*flags*/,
                                           CUdevice device) {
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
    record(s, "cuCtxSynchronize");
    return CUDA_SUCCESS;
}

// Modules. A module is PTX text: the stand-in reads its entry points (with their
// parameter types) and texture references, and finds the CPU build of the kernels
// in the kernel library. Launches run that CPU build over grid x block at once.
namespace {

char ptxKind(const std::string& type) {
    if (type == ".u32" || type == ".s32" || type == ".b32") return 'i';
    if (type == ".f32") return 'f';
    if (type == ".u64" || type == ".s64" || type == ".b64") return 'p';
    return '?';
}

struct ParsedModule {
    std::vector<std::pair<std::string, std::string>> entries;  // name, parameter kinds
    std::vector<std::string> textures;
};

// Reads the declarations the stand-in needs; false for text that is not a whole
// PTX module of a 64-bit process.
bool parseModule(const char* image, ParsedModule* parsed) {
    const std::string text(image);
    if (text.find(".version") == std::string::npos || text.find(".target") == std::string::npos ||
        text.find(".address_size 64") == std::string::npos)
        return false;
    long braces = 0;
    long parens = 0;
    for (const char c : text) {
        braces += c == '{' ? 1 : c == '}' ? -1 : 0;
        parens += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (braces < 0 || parens < 0) return false;
    }
    if (braces != 0 || parens != 0) return false;

    std::size_t at = 0;
    while ((at = text.find(".texref", at)) != std::string::npos) {
        at += 7;
        std::size_t begin = text.find_first_not_of(" \t", at);
        std::size_t end = text.find(';', begin);
        if (begin == std::string::npos || end == std::string::npos) return false;
        parsed->textures.push_back(text.substr(begin, end - begin));
    }
    at = 0;
    while ((at = text.find(".entry", at)) != std::string::npos) {
        at += 6;
        const std::size_t begin = text.find_first_not_of(" \t", at);
        const std::size_t open = text.find('(', begin);
        const std::size_t close = text.find(')', open);
        if (begin == std::string::npos || open == std::string::npos || close == std::string::npos)
            return false;
        std::string name = text.substr(begin, open - begin);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
            name.pop_back();
        std::string kinds;
        std::size_t param = open;
        while ((param = text.find(".param", param)) != std::string::npos && param < close) {
            param += 6;
            const std::size_t typeBegin = text.find('.', param);
            const std::size_t typeEnd = text.find_first_of(" \t", typeBegin);
            const char kind = ptxKind(text.substr(typeBegin, typeEnd - typeBegin));
            if (kind == '?') return false;
            kinds += kind;
        }
        parsed->entries.emplace_back(name, kinds);
    }
    return true;
}

}  // namespace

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
    const fmr::kernelcpu::Module* cpu = nullptr;
    std::map<std::string, CUfunc_st> functions;  // by lookup string
    std::map<std::string, CUtexref_st> textures;
};

namespace {

// The kernel's name in its source, for the call log.
std::string displayName(CUfunction function) { return function->entry->display; }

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
    if (!function || !name) return CUDA_ERROR_INVALID_VALUE;
    if (!s.modules.count(module)) return CUDA_ERROR_INVALID_HANDLE;
    const auto found = module->functions.find(name);
    if (found == module->functions.end()) return CUDA_ERROR_NOT_FOUND;
    *function = &found->second;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuModuleGetTexRef(CUtexref* texRef, CUmodule module, const char* name) {
    STANDIN_ENTER_IN_CONTEXT("cuModuleGetTexRef");
    record(s, std::string("cuModuleGetTexRef ") + (name ? name : ""));
    if (!texRef || !name) return CUDA_ERROR_INVALID_VALUE;
    if (!s.modules.count(module)) return CUDA_ERROR_INVALID_HANDLE;
    const auto found = module->textures.find(name);
    if (found == module->textures.end()) return CUDA_ERROR_NOT_FOUND;
    *texRef = &found->second;
    return CUDA_SUCCESS;
}

namespace {

bool liveFunction(State& s, CUfunction function) {
    return function && s.modules.count(function->module);
}
bool liveTexture(State& s, CUtexref texture) { return texture && s.modules.count(texture->module); }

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

FMR_STANDIN_EXPORT CUresult cuTexRefSetFlags(CUtexref texRef, unsigned int flags) {
    STANDIN_ENTER_IN_CONTEXT("cuTexRefSetFlags");
    if (!liveTexture(s, texRef)) return CUDA_ERROR_INVALID_HANDLE;
    // Linear memory read by integer index, as unnormalised element reads.
    return flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

FMR_STANDIN_EXPORT CUresult cuTexRefSetFormat(CUtexref texRef, CUarray_format format,
                                              int components) {
    STANDIN_ENTER_IN_CONTEXT("cuTexRefSetFormat");
    if (!liveTexture(s, texRef)) return CUDA_ERROR_INVALID_HANDLE;
    return format == CU_AD_FORMAT_FLOAT && components == 1 ? CUDA_SUCCESS
                                                           : CUDA_ERROR_INVALID_VALUE;
}

// Binds at the texture alignment: an address off it binds at the aligned address
// below and reports the difference as the offset.
FMR_STANDIN_EXPORT CUresult cuTexRefSetAddress_v2(std::size_t* byteOffset, CUtexref texRef,
                                                  CUdeviceptr data, std::size_t bytes) {
    STANDIN_ENTER_IN_CONTEXT("cuTexRefSetAddress");
    if (!liveTexture(s, texRef)) return CUDA_ERROR_INVALID_HANDLE;
    record(s,
           std::string("cuTexRefSetAddress ") + texRef->slot->name + " " + std::to_string(bytes));
    if (!byteOffset || !findRange(s, data, bytes)) return CUDA_ERROR_INVALID_VALUE;
    const std::size_t offset = std::size_t(data % kCUDAStandinTextureAlignment);
    texRef->base = data - offset;
    texRef->bytes = bytes + offset;
    texRef->bound = true;
    *byteOffset = offset;
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuLaunchGrid(CUfunction function, int gridWidth, int gridHeight) {
    STANDIN_ENTER_IN_CONTEXT("cuLaunchGrid");
    if (!liveFunction(s, function)) return CUDA_ERROR_INVALID_HANDLE;
    record(s, "cuLaunchGrid " + displayName(function) + " " + std::to_string(gridWidth) + " " +
                  std::to_string(gridHeight));
    const fmr::kernelcpu::KernelEntry& entry = *function->entry;
    if (gridWidth < 1 || gridHeight < 1 || gridWidth > 65535 || gridHeight > 65535)
        return CUDA_ERROR_INVALID_VALUE;
    if (function->size != entry.paramBytes || function->block.x == 0)
        return CUDA_ERROR_INVALID_VALUE;
    for (const bool set : function->set)
        if (!set) return CUDA_ERROR_INVALID_VALUE;
    // Every texture the kernel reads must be attached and bound.
    std::vector<CUtexref_st*> reads;
    const std::string textures = entry.textures;
    for (std::size_t at = 0; at < textures.size();) {
        std::size_t comma = textures.find(',', at);
        if (comma == std::string::npos) comma = textures.size();
        const std::string name = textures.substr(at, comma - at);
        CUtexref_st* found = nullptr;
        for (CUtexref_st* texture : function->attached)
            if (name == texture->slot->name) found = texture;
        if (!found || !found->bound) return CUDA_ERROR_INVALID_VALUE;
        reads.push_back(found);
        at = comma + 1;
    }
    // A texture bound to memory freed since reads what a device would fault on.
    for (CUtexref_st* texture : reads)
        if (!findRange(s, texture->base, texture->bytes)) return CUDA_ERROR_LAUNCH_FAILED;
    for (CUtexref_st* texture : reads) {
        texture->slot->base = reinterpret_cast<const float*>(hostAddress(texture->base));
        texture->slot->count = texture->bytes / 4;
    }
    const fmr::kernelcpu::Dim3 grid{unsigned(gridWidth), unsigned(gridHeight), 1};
    const std::size_t threads = std::size_t(gridWidth) * gridHeight * function->block.x *
                                function->block.y * function->block.z;
    ++s.launches;
    s.threadsLaunched += threads;
    s.kernelBytes +=
        threads * 4 *
        (reads.size() + std::size_t(std::count(entry.kinds.begin(), entry.kinds.end(), 'p')));
    entry.run(function->params.data(), grid, function->block, function->shared);
    return CUDA_SUCCESS;
}

// Memory.
FMR_STANDIN_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* data, std::size_t* pitch,
                                               std::size_t widthInBytes, std::size_t height,
                                               unsigned int elementSize) {
    STANDIN_ENTER_IN_CONTEXT("cuMemAllocPitch");
    if (!data || !pitch || widthInBytes == 0 || height == 0) return CUDA_ERROR_INVALID_VALUE;
    if (elementSize != 4 && elementSize != 8 && elementSize != 16) return CUDA_ERROR_INVALID_VALUE;
    constexpr std::size_t align = kCUDAStandinPitchAlignment;
    if (widthInBytes > std::numeric_limits<std::size_t>::max() - align)
        return CUDA_ERROR_OUT_OF_MEMORY;
    const std::size_t rowBytes = (widthInBytes + align - 1) / align * align;
    if (height > std::numeric_limits<std::size_t>::max() / rowBytes)
        return CUDA_ERROR_OUT_OF_MEMORY;
    const std::size_t bytes = rowBytes * height;
    if (bytes > s.memoryLimit || s.memoryUsed > s.memoryLimit - bytes)
        return CUDA_ERROR_OUT_OF_MEMORY;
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
    if (dst % 4 != 0 || count > std::numeric_limits<std::size_t>::max() / 4 ||
        !findRange(s, dst, count * 4))
        return CUDA_ERROR_INVALID_VALUE;
    unsigned char* out = hostAddress(dst);
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out + 4 * i, &value, 4);
    return CUDA_SUCCESS;
}

FMR_STANDIN_EXPORT CUresult cuMemsetD2D32_v2(CUdeviceptr dst, std::size_t dstPitch,
                                             unsigned int value, std::size_t width,
                                             std::size_t height) {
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
    record(s, "cuMemcpyDtoH " + std::to_string(bytes));
    if (!dst || !findRange(s, src, bytes)) return CUDA_ERROR_INVALID_VALUE;
    s.transferBytes += bytes;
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
    if (copy->srcMemoryType != copy->dstMemoryType) s.transferBytes += width * height;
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

FMR_STANDIN_EXPORT void fmrCudaStandinFailNthCall(const char* name, long k, int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (k <= 0 || code == 0) {
        s.nthFailures.erase(baseName(name));
    } else {
        s.nthFailures[baseName(name)] = State::Countdown{k, code};
    }
}

FMR_STANDIN_EXPORT void fmrCudaStandinLoseContextAtCall(const char* name, long k, int code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (k > 0 && code != 0) s.nthFailures[baseName(name)] = State::Countdown{k, code, true};
}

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

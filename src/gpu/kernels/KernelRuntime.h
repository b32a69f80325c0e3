#pragma once

// The host side of the kernel dialect (KernelPortability.h): what lets the kernel
// modules run on the CPU, inside the stand-in CUDA driver.
//
// A module's CPU build is a Module: its texture slots and its kernels, each with
// its lookup string, parameter layout and a runner that executes a whole launch
// (grid x block threads, with dynamic shared memory). Parameter blocks use the
// device layout of a 64-bit process: ints and floats 4 bytes at 4-aligned offsets,
// pointers 8 bytes at 8-aligned offsets.
//
// Threads: a launch runs on the calling thread, its blocks possibly shared out over
// the process's row team (runtime/RowTeam.h; blocks of one launch are independent,
// as on the device); the thread and block indices are thread-locals. Kernels with
// barriers run each thread as a coroutine that suspends at FMR_SYNCTHREADS() until
// every thread of its block got there. Texture slots are process-wide: the driver binds them before
// a launch and no two launches may run at once.

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace fmr::kernelcpu {

struct Dim3 {
    unsigned x = 1, y = 1, z = 1;
};

extern thread_local Dim3 threadIdx;
extern thread_local Dim3 blockIdx;
extern thread_local Dim3 blockDim;
extern thread_local Dim3 gridDim;

// The calling thread's block's dynamic shared memory.
void* dynamicSharedMemory();
template <typename T>
T* dynamicShared() {
    return static_cast<T*>(dynamicSharedMemory());
}

// A module-level texture reference: one float channel read by linear index.
struct TextureSlot {
    explicit TextureSlot(const char* name_) : name(name_) {}
    const char* name;
    const float* base = nullptr;
    std::size_t count = 0;  // floats in the bound range
    float fetch(int i) const { return i >= 0 && std::size_t(i) < count ? base[i] : 0.0f; }
};

// What a kernel with barriers returns in the CPU build.
struct BarrierTask {
    struct promise_type {
        BarrierTask get_return_object() {
            return BarrierTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { throw; }
    };
    explicit BarrierTask(std::coroutine_handle<promise_type> h) : handle(h) {}
    BarrierTask(BarrierTask&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    BarrierTask(const BarrierTask&) = delete;
    BarrierTask& operator=(const BarrierTask&) = delete;
    BarrierTask& operator=(BarrierTask&&) = delete;
    ~BarrierTask() {
        if (handle) handle.destroy();
    }
    std::coroutine_handle<promise_type> handle;
};

// co_await Barrier{}: suspends the thread until its block's other threads arrive.
struct Barrier {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

// Parameter kinds: 'i' a 4-byte integer, 'f' a float, 'p' a device pointer.
struct KernelEntry {
    const char* lookup;    // the name cuModuleGetFunction is given
    const char* display;   // the kernel's name in the source, for logs
    const char* textures;  // the texture references it reads, comma-separated
    std::string kinds;
    std::vector<unsigned> offsets;
    unsigned paramBytes = 0;
    bool barrier = false;
    void (*run)(const unsigned char* params, Dim3 grid, Dim3 block,
                std::size_t sharedBytes) = nullptr;
};

// Runs every block of a launch: body(blockIndex) with blockIdx, blockDim, gridDim and
// the shared memory set up.
void forEachBlock(Dim3 grid, Dim3 block, std::size_t sharedBytes, void (*body)(void*),
                  void* context);

template <typename T>
constexpr char kindOf() {
    if constexpr (std::is_pointer_v<T>) {
        return 'p';
    } else if constexpr (std::is_same_v<T, float>) {
        return 'f';
    } else {
        static_assert(std::is_integral_v<T> && sizeof(T) == 4,
                      "kernel parameters are ints, floats, pointers");
        return 'i';
    }
}

template <typename T>
T readParam(const unsigned char* block, unsigned& offset) {
    constexpr unsigned size = std::is_pointer_v<T> ? 8 : 4;
    offset = (offset + size - 1) / size * size;
    T value;
    if constexpr (std::is_pointer_v<T>) {
        std::uint64_t address;
        std::memcpy(&address, block + offset, 8);
        value = reinterpret_cast<T>(static_cast<std::uintptr_t>(address));
    } else {
        std::memcpy(&value, block + offset, 4);
    }
    offset += size;
    return value;
}

// Appends one parameter of type T to the entry's layout.
template <typename T>
void addParam(KernelEntry& entry, unsigned& offset) {
    constexpr unsigned size = std::is_pointer_v<T> ? 8 : 4;
    offset = (offset + size - 1) / size * size;
    entry.kinds += kindOf<T>();
    entry.offsets.push_back(offset);
    offset += size;
}

template <auto F>
struct KernelTraits;

template <typename R, typename... A, R (*F)(A...)>
struct KernelTraits<F> {
    using Args = std::tuple<A...>;
    static constexpr bool barrier = !std::is_void_v<R>;

    static void layout(KernelEntry& entry) {
        unsigned offset = 0;
        (addParam<A>(entry, offset), ...);
        entry.paramBytes = offset;
    }

    static Args unpack(const unsigned char* params) {
        unsigned offset = 0;
        return Args{readParam<A>(params, offset)...};
    }

    static void block(void* context) {
        const Args& args = *static_cast<const Args*>(context);
        const Dim3 shape = blockDim;
        if constexpr (!barrier) {
            for (unsigned z = 0; z < shape.z; ++z)
                for (unsigned y = 0; y < shape.y; ++y)
                    for (unsigned x = 0; x < shape.x; ++x) {
                        threadIdx = Dim3{x, y, z};
                        std::apply(F, args);
                    }
        } else {
            // Every thread runs to its first barrier, then round after round each
            // resumes to its next one, until all have finished.
            std::vector<R> tasks;
            std::vector<Dim3> indices;
            for (unsigned z = 0; z < shape.z; ++z)
                for (unsigned y = 0; y < shape.y; ++y)
                    for (unsigned x = 0; x < shape.x; ++x) {
                        threadIdx = Dim3{x, y, z};
                        indices.push_back(threadIdx);
                        tasks.push_back(std::apply(F, args));
                    }
            bool running = true;
            while (running) {
                running = false;
                for (std::size_t t = 0; t < tasks.size(); ++t) {
                    if (tasks[t].handle.done()) continue;
                    threadIdx = indices[t];
                    tasks[t].handle.resume();
                    running = running || !tasks[t].handle.done();
                }
            }
        }
    }

    static void run(const unsigned char* params, Dim3 grid, Dim3 shape, std::size_t sharedBytes) {
        Args args = unpack(params);
        forEachBlock(grid, shape, sharedBytes, &block, &args);
    }
};

struct ModuleItem {
    TextureSlot* texture = nullptr;
    KernelEntry kernel;

    static ModuleItem ofTexture(TextureSlot& slot) {
        ModuleItem item;
        item.texture = &slot;
        return item;
    }

    template <auto F>
    static ModuleItem ofKernel(const char* lookup, const char* display, const char* textures) {
        ModuleItem item;
        item.kernel.lookup = lookup;
        item.kernel.display = display;
        item.kernel.textures = textures;
        KernelTraits<F>::layout(item.kernel);
        item.kernel.barrier = KernelTraits<F>::barrier;
        item.kernel.run = &KernelTraits<F>::run;
        return item;
    }
};

// The CPU build of one kernel module.
struct Module {
    Module(const char* name, std::initializer_list<ModuleItem> items);
    const char* name;
    std::vector<TextureSlot*> textures;
    std::vector<KernelEntry> kernels;

    const KernelEntry* kernel(const std::string& lookup) const;
    TextureSlot* texture(const std::string& name) const;
};

// Every module of the CPU kernel library.
const std::vector<const Module*>& modules();

// A PTX text that declares the module's texture references and entry points, each
// with its parameter list and an empty body. The stand-in driver loads it like the
// module nvcc builds (the CPU build does the work), so tests can run where nvcc is
// absent. Never for a real device: its kernels do nothing there.
std::string interfaceModuleText(const Module& module);

}  // namespace fmr::kernelcpu

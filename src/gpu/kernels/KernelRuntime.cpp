/*
 * Runs the CPU build of kernel launches and keeps the tables that stand for the modules.
 * forEachBlock sets the thread-local launch shape and fresh shared memory before each block's
 * body, and spreads large launches over the row team in chunks of blocks. Module splits its items
 * into textures and kernels for lookup by name, and interfaceModuleText turns a Module into a PTX
 * text that declares the same entry points.
 */
#include "gpu/kernels/KernelRuntime.h"

#include <cstring>

#include "runtime/Parallel.h"
#include "runtime/RowTeam.h"

namespace fmr::kernelcpu {

thread_local Dim3 threadIdx;
thread_local Dim3 blockIdx;
thread_local Dim3 blockDim;
thread_local Dim3 gridDim;

namespace {

// One buffer per thread, so blocks that run at once on different team threads never see each
// other's shared memory.
thread_local std::vector<unsigned char> sharedMemory;

// Launches smaller than this run their blocks on one thread.
constexpr std::size_t kParallelThreads = 32768;
// Blocks a team thread claims at a time.
constexpr std::size_t kBlocksPerChunk = 4;

// Runs blocks [begin, end) of a launch on the calling thread.
void runBlocks(std::size_t begin, std::size_t end, Dim3 grid, Dim3 block, std::size_t sharedBytes,
               void (*body)(void*), void* context) {
    for (std::size_t b = begin; b < end; ++b) {
        // The block number maps with x fastest: for a 4×3×2 grid, b = 17 gives x = 17 % 4 = 1, y =
        // 17/4 % 3 = 1, z = 17/12 = 1.
        blockIdx = Dim3{unsigned(b % grid.x), unsigned(b / grid.x % grid.y),
                        unsigned(b / (std::size_t(grid.x) * grid.y))};
        blockDim = block;
        gridDim = grid;
        // Fresh shared memory holds garbage on the device; NaN bits here.
        sharedMemory.assign(sharedBytes, 0xFF);
        body(context);
    }
}

}  // namespace

void* dynamicSharedMemory() { return sharedMemory.data(); }

void forEachBlock(Dim3 grid, Dim3 block, std::size_t sharedBytes, void (*body)(void*),
                  void* context) {
    const std::size_t blocks = std::size_t(grid.x) * grid.y * grid.z;
    const std::size_t threads = std::size_t(block.x) * block.y * block.z;
    auto run = [&](std::size_t begin, std::size_t end) {
        runBlocks(begin, end, grid, block, sharedBytes, body, context);
    };
    // For example, 8 blocks of 256 threads make 2048 threads, below the limit, so they run here in
    // order; a single block is never split.
    if (blocks * threads < kParallelThreads || blocks <= 1) {
        run(0, blocks);
        return;
    }
    // Blocks are claimed four at a time; run is called from several team threads at once, and each
    // call writes only its own thread-locals.
    RowTeam::shared().run(blocks, kBlocksPerChunk, loopThreads(), run);
}

Module::Module(const char* name_, std::initializer_list<ModuleItem> items) : name(name_) {
    for (const ModuleItem& item : items) {
        if (item.texture) {
            textures.push_back(item.texture);
        } else {
            kernels.push_back(item.kernel);
        }
    }
}

// The first entry whose lookup matches wins; null when none does.
const KernelEntry* Module::kernel(const std::string& lookup) const {
    for (const KernelEntry& entry : kernels)
        if (lookup == entry.lookup) return &entry;
    return nullptr;
}

TextureSlot* Module::texture(const std::string& textureName) const {
    for (TextureSlot* slot : textures)
        if (textureName == slot->name) return slot;
    return nullptr;
}

extern const Module fieldKernels;
extern const Module fluidKernels;

const std::vector<const Module*>& modules() {
    static const std::vector<const Module*> all{&fieldKernels, &fluidKernels};
    return all;
}

std::string interfaceModuleText(const Module& module) {
    std::string text = ".version 7.0\n.target sm_75\n.address_size 64\n";
    for (const TextureSlot* slot : module.textures)
        text += std::string(".global .texref ") + slot->name + ";\n";
    for (const KernelEntry& entry : module.kernels) {
        text += std::string("\n.visible .entry ") + entry.lookup + "(\n";
        for (std::size_t i = 0; i < entry.kinds.size(); ++i) {
            const char kind = entry.kinds[i];
            // Pointers become .u64, floats .f32, and the 'i' kind .u32; parameters are named
            // lookup_param_index.
            text += std::string("\t.param ") +
                    (kind == 'p'   ? ".u64"
                     : kind == 'f' ? ".f32"
                                   : ".u32") +
                    " " + entry.lookup + "_param_" + std::to_string(i) +
                    (i + 1 < entry.kinds.size() ? ",\n" : "\n");
        }
        text += ")\n{\n\tret;\n}\n";
    }
    return text;
}

}  // namespace fmr::kernelcpu

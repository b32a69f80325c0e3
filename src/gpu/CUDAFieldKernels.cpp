/*
 * Runs field arithmetic on device grids through a module of kernels, loaded once per context and
 * held in one process-wide record. Each public operation first calls ready, which loads the module
 * and looks up every kernel and two texture references by name. It then appends the kernel's
 * parameters in order, sets the block shape and launches. convolve and setMasked bind grids to the
 * two shared texture references before launching, so each binding lasts only until the next such
 * call rebinds it. absMax chains reduction launches through a scratch grid and copies the single
 * final float back to the host.
 */
#include "gpu/CUDAFieldKernels.h"

#include <cmath>
#include <limits>

#include "gpu/CUDADevice.h"
#include "gpu/CUDAKernel.h"
#include "gpu/KernelModules.h"
#include "runtime/Log.h"

namespace fmr {

namespace {

// The kernels in lookup order: the reduction for 512 down to 1 threads, then the
// element-wise kernels, the border kernels and the two convolution passes.
enum Kernel : int {
    AbsMax512,
    AbsMax256,
    AbsMax128,
    AbsMax64,
    AbsMax32,
    AbsMax16,
    AbsMax8,
    AbsMax4,
    AbsMax2,
    AbsMax1,
    Dax,
    Daxpy,
    Daxpbypz,
    SetMax,
    SetMaxF,
    SetMin,
    Clamp,
    SetMasked,
    SetMinXBorder,
    SetMaxXBorder,
    ConvolveX,
    ConvolveY,
    KernelCount
};

// Entry names in Kernel order, so kLookup[k] is the name init looks up for kernels[k]. A new
// kernel needs its enum value and its name at the same position.
constexpr const char* kLookup[KernelCount] = {
    "_Z13dAbsMaxReduceILj512EEvPKfPfj",
    "_Z13dAbsMaxReduceILj256EEvPKfPfj",
    "_Z13dAbsMaxReduceILj128EEvPKfPfj",
    "_Z13dAbsMaxReduceILj64EEvPKfPfj",
    "_Z13dAbsMaxReduceILj32EEvPKfPfj",
    "_Z13dAbsMaxReduceILj16EEvPKfPfj",
    "_Z13dAbsMaxReduceILj8EEvPKfPfj",
    "_Z13dAbsMaxReduceILj4EEvPKfPfj",
    "_Z13dAbsMaxReduceILj2EEvPKfPfj",
    "_Z13dAbsMaxReduceILj1EEvPKfPfj",
    "_Z3daxiPffPKf",
    "_Z5daxpyiPffPKfS1_",
    "_Z8daxpbypziPffS_fS_",
    "_Z7dSetMaxiPff",
    "_Z8dSetMaxFiPfS_",
    "_Z7dSetMiniPff",
    "_Z6dClampiPfff",
    "_Z10dSetMaskediPfPKff",
    "_Z14dSetMinXBorderiiPff",
    "_Z14dSetMaxXBorderiiPff",
    "_Z10dConvolveXiiiiPf",
    "_Z10dConvolveYiiiiPf",
};

// The loaded module and its handles. ready is set only after the module, every kernel function and
// both texture references were found.
struct FieldModule {
    CUmodule module = nullptr;
    unsigned contextGeneration = 0;  // of the context the module was loaded in
    CUDAKernel kernels[KernelCount];
    CUtexref texParam1 = nullptr;
    CUtexref texParam2 = nullptr;
    bool ready = false;
};

// Function-local static: one record for the whole process, made on first use.
FieldModule& state() {
    static FieldModule instance;
    return instance;
}

CUDAKernel& kernel(Kernel k) { return state().kernels[k]; }

// Looks up a texture reference by name and sets its float format. On any failure the handle is
// reset to null, so no half-set reference stays in the record.
bool lookUpTexture(CUmodule module, const char* name, CUtexref* texture) {
    if (CUDADriverTable.cuModuleGetTexRef(texture, module, name) != CUDA_SUCCESS || !*texture ||
        !setFloatTextureFormat(*texture)) {
        *texture = nullptr;
        return false;
    }
    return true;
}

// The padded element count, as the kernels' int parameter.
std::int32_t count(const CUDAFloatGrid& g) { return std::int32_t(g.paddedCount()); }

// Each operation calls this first. A failed init is counted in deviceFailures and logged here
// under the operation's prefix.
bool ready(const char* prefix) {
    if (CUDAFieldKernels::init()) return true;
    noteDeviceFailure();
    logKernelError(prefix, "Failed to initialize CUDA field kernels");
    return false;
}

// The element-wise pattern: parameters set, 128 threads a block over n.
template <typename SetParams>
bool launch1D(Kernel k, std::int64_t n, SetParams&& setParams) {
    // Parameters are appended in the order the lambda sets them, so each lambda must list them in
    // its kernel's parameter order.
    CUDAKernel& f = kernel(k);
    f.begin();
    setParams(f);
    f.finishParams();
    f.shape(128, 1, 1);
    // The block count comes from blocks1D over n, with 128-thread blocks. The empty string is the
    // prefix passed to launch.
    return f.launch(blocks1D(std::uint64_t(n)), 1, "");
}

// Binds grid's memory to a texture reference and logs under prefix when the driver refuses.
bool bindOrFail(const CUDAFloatGrid& grid, CUtexref texture, const char* prefix) {
    if (bindFieldTexture(grid, texture)) return true;
    logKernelError(prefix, "cuTexRefSetAddress failed");
    return false;
}

}  // namespace

bool CUDAFieldKernels::init() {
    FieldModule& s = state();
    // Generation of the current context, compared with the one the module was loaded in to spot a
    // context that has been replaced.
    const unsigned generation = CUDADevice::currentContextGeneration();
    // A module of a context given up as lost went with it: forgotten, not unloaded.
    if (s.module && s.contextGeneration != generation) s = FieldModule{};
    // Already loaded in this context, so no driver call is made.
    if (s.ready) return true;
    const char* text = fieldKernelsModule();
    if (!text || !CUDADriverTable.cuModuleLoadData ||
        CUDADriverTable.cuModuleLoadData(&s.module, text) != CUDA_SUCCESS) {
        // Cleared so that a failed load leaves no handle for unload to release.
        s.module = nullptr;
        logLine(logError, "Failed to load cubin module");
        return false;
    }
    s.contextGeneration = generation;
    bool found = true;
    // Stops at the first name that is missing or yields a null function; the entries after it stay
    // unset.
    for (int k = 0; k < KernelCount && found; ++k) {
        CUfunction function = nullptr;
        found =
            CUDADriverTable.cuModuleGetFunction(&function, s.module, kLookup[k]) == CUDA_SUCCESS &&
            function;
        s.kernels[k].function = found ? function : nullptr;
    }
    // convolve and setMasked need both texture references, so a missing one fails the whole load.
    found = found && lookUpTexture(s.module, "texParam1", &s.texParam1) &&
            lookUpTexture(s.module, "texParam2", &s.texParam2);
    if (!found) {
        // Released rather than kept: the next call loads afresh instead of leaking a
        // module per attempt.
        logLine(logError, "Failed to load cubin module");
        unload();
        return false;
    }
    s.ready = true;
    return true;
}

void CUDAFieldKernels::unload() {
    FieldModule& s = state();
    // The unload call is skipped when no driver entry is loaded. The record is reset either way.
    if (s.module && CUDADriverTable.cuModuleUnload) CUDADriverTable.cuModuleUnload(s.module);
    s = FieldModule{};
}

bool CUDAFieldKernels::ax(CUDAFloatGrid& y, float a, const CUDAFloatGrid& x) {
    if (!ready("")) return false;
    // n counts padding slots too, so the kernel covers every float of the pitched allocation.
    const std::int32_t n = count(y);
    return launch1D(Dax, n, [&](CUDAKernel& f) {
        f.setInt(n);
        f.setPointer(y.data);
        f.setFloat(a);
        f.setPointer(x.data);
    });
}

bool CUDAFieldKernels::axpy(CUDAFloatGrid& out, float a, const CUDAFloatGrid& x,
                            const CUDAFloatGrid& y) {
    if (!ready("")) return false;
    const std::int32_t n = count(out);
    return launch1D(Daxpy, n, [&](CUDAKernel& f) {
        f.setInt(n);
        f.setPointer(out.data);
        f.setFloat(a);
        f.setPointer(x.data);
        f.setPointer(y.data);
    });
}

bool CUDAFieldKernels::axpbypz(CUDAFloatGrid& z, float a, const CUDAFloatGrid& x, float b,
                               const CUDAFloatGrid& y) {
    if (!ready("")) return false;
    const std::int32_t n = count(z);
    return launch1D(Daxpbypz, n, [&](CUDAKernel& f) {
        f.setInt(n);
        f.setPointer(z.data);
        f.setFloat(a);
        f.setPointer(x.data);
        f.setFloat(b);
        f.setPointer(y.data);
    });
}

bool CUDAFieldKernels::setYBorders(CUDAFloatGrid& g) {
    if (!ready("")) return false;
    // Each launch covers only nx floats: row 0 from data, and the last row from rowAddress(ny -
    // 1). Example: nx = 64, ny = 32 caps floats 0..63 of row 0 at 0 and raises floats 0..63 of row
    // 31 to at least 0.
    const std::int32_t n = std::int32_t(g.nx);
    // The second kernel runs even when the first launch failed.
    const bool first = launch1D(SetMin, n, [&](CUDAKernel& f) {
        f.setInt(n);
        f.setPointer(g.data);
        f.setFloat(0.0f);
    });
    const bool second = launch1D(SetMax, n, [&](CUDAKernel& f) {
        f.setInt(n);
        f.setPointer(g.rowAddress(g.ny - 1));
        f.setFloat(0.0f);
    });
    return first && second;
}

bool CUDAFieldKernels::setXBorders(CUDAFloatGrid& g) {
    if (!ready("")) return false;
    // Row stride in floats, which the kernel uses to step between rows. A pitch of 512 bytes gives
    // 128.
    const std::int32_t stride = std::int32_t(g.pitch / 4);
    const std::int32_t rows = std::int32_t(g.ny);
    // One thread per row. This launch starts at column 0 and applies min(., 0).
    const bool first = launch1D(SetMinXBorder, rows, [&](CUDAKernel& f) {
        f.setInt(stride);
        f.setInt(rows);
        f.setPointer(g.data);
        f.setFloat(0.0f);
    });
    const bool second = launch1D(SetMaxXBorder, rows, [&](CUDAKernel& f) {
        f.setInt(stride);
        f.setInt(rows);
        // Address of column nx - 1 in row 0, at 4 bytes a float. With nx = 100 it is data + 396.
        f.setPointer(g.data + CUdeviceptr(g.nx - 1) * 4);
        f.setFloat(0.0f);
    });
    return first && second;
}

float CUDAFieldKernels::absMax(const CUDAFloatGrid& src, CUDAFloatGrid& scratch) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    if (!ready("")) return nan;
    std::uint64_t n = src.paddedCount();
    // Tested before the overlap check: an empty source needs no scratch and reports 0.
    if (n == 0) return 0.0f;
    // Compares the half-open byte ranges [data, data + byteSize) of the two grids. A scratch with
    // data 0 skips the range test and is grown below.
    if (&scratch == &src || (scratch.data && scratch.data < src.data + src.byteSize() &&
                             src.data < scratch.data + scratch.byteSize())) {
        // Partial results written over the source would race with blocks still
        // reading it.
        noteDeviceFailure();
        logLine(logError, "absMax: the scratch grid overlaps the source");
        return nan;
    }

    // The passes: 1 to 128 threads (a power of two), at most 256 blocks, until one
    // block is left. Their partial results lie one after the other in the scratch.
    struct Pass {
        unsigned threads, blocks;
        std::uint64_t n;
    };
    Pass passes[3];
    int passCount = 0;
    std::uint64_t total = 0;
    // Example, n = 1000: pass 1 uses 128 threads and ceil(1000 / 128) = 8 blocks, and pass 2
    // reduces those 8 with 8 threads in 1 block, so total = 9. With the 256-block cap there are at
    // most 3 passes: up to 256 partials, then at most 2 blocks of 128, then 1. That is how
    // passes[3] and the 259-float bound hold.
    for (std::uint64_t m = n;;) {
        unsigned threads = 1;
        while (threads < 128 && threads < m) threads *= 2;
        const unsigned blocks = unsigned(std::min<std::uint64_t>((m + threads - 1) / threads, 256));
        passes[passCount++] = Pass{threads, blocks, m};
        total += blocks;
        if (blocks == 1) break;
        m = blocks;
    }
    // Grown only when too small, as one row of total floats. A larger scratch is reused as it is.
    if (scratch.paddedCount() < total && !scratch.resize(std::uint32_t(total), 1, 1)) {
        logLine(logError, "absMax: no room for the partial results");
        return nan;
    }

    CUdeviceptr in = src.data;
    CUdeviceptr out = scratch.data;
    bool launched = true;
    for (int p = 0; p < passCount; ++p) {
        const Pass& pass = passes[p];
        int instance = AbsMax128;
        // Steps down the enum from AbsMax128, one step per halving. 8 threads take four steps to
        // AbsMax8; 1 thread takes seven steps to AbsMax1.
        for (unsigned t = 128; t > pass.threads; t /= 2) ++instance;
        CUDAKernel& f = kernel(Kernel(instance));
        f.begin();
        f.setPointer(in);
        f.setPointer(out);
        f.setInt(std::int32_t(pass.n));
        f.finishParams();
        // One float of shared memory per thread.
        f.sharedBytes(pass.threads * 4);
        f.shape(int(pass.threads), 1, 1);
        // The launch is evaluated before the &&, so a failed pass does not stop the later ones;
        // the failure is kept in launched.
        launched = f.launchQuietly(pass.blocks, 1) && launched;
        // Each pass reads the previous pass's partials and writes just past them. After the last
        // pass, out points at its single result.
        if (p + 1 < passCount) {
            in = out;
            out += CUdeviceptr(pass.blocks) * 4;
        }
    }
    float result = nan;
    // A value that did not arrive is device work that failed, never a NaN of the
    // field's: counted, so the caller does not take it for a diverged solve.
    if (const CUresult copied = CUDADriverTable.cuMemcpyDtoH(&result, out, 4);
        copied != CUDA_SUCCESS) {
        logCUDAResult("cuMemcpyDtoH", copied);
        logLine(logError, "Failed to download reduction result");
        return nan;
    }
    // A pass that did not run leaves partials that are not the source's.
    return launched ? result : nan;
}

bool CUDAFieldKernels::convolve(const CUDAFloatGrid& taps, CUDAFloatGrid& grid,
                                CUDAFloatGrid& temp) {
    if (!ready("Convolve")) return false;
    if (taps.nx == 0 || taps.empty()) return true;  // no taps: nothing to do, as on the CPU
    FieldModule& s = state();
    // Both passes read the grid through texParam1 and the taps through texParam2.
    if (!bindOrFail(grid, s.texParam1, "Convolve") || !bindOrFail(taps, s.texParam2, "Convolve"))
        return false;
    // The taps hold the centre and one side, so 3 taps give radius 2, a window 5 wide.
    const std::int32_t radius = std::int32_t(taps.nx) - 1;
    // One separable pass: it reads texParam1, writes out, and covers nx by ny with 16 x 8 blocks.
    const auto pass = [&](Kernel k, const CUDAFloatGrid& out, const char* prefix) {
        CUDAKernel& f = kernel(k);
        f.begin();
        f.setInt(std::int32_t(out.pitch / 4));
        f.setInt(std::int32_t(grid.nx));
        f.setInt(std::int32_t(grid.ny));
        f.setInt(radius);
        f.setPointer(out.data);
        f.finishParams();
        f.attach(s.texParam1);
        f.attach(s.texParam2);
        f.shape(16, 8, 1);
        return f.launch(blocksX2D(grid.nx), blocksY2D(grid.ny), prefix);
    };
    const bool rows = pass(ConvolveX, temp, "dConvolveX");
    // texParam1 is moved onto temp so that the column pass reads the row pass's output. The column
    // pass runs even when the row pass failed.
    if (!bindOrFail(temp, s.texParam1, "Convolve")) return false;
    const bool columns = pass(ConvolveY, grid, "dConvolveY");
    return rows && columns;
}

bool CUDAFieldKernels::setMasked(CUDAFloatGrid& dst, const CUDAFloatGrid& src,
                                 const CUDAFloatGrid& mask, float threshold) {
    if (!ready("SetMasked")) return false;
    FieldModule& s = state();
    // dst is bound to texParam1 besides being written, and src to texParam2; the mask is passed as
    // a plain pointer.
    if (!bindOrFail(dst, s.texParam1, "SetMasked") || !bindOrFail(src, s.texParam2, "SetMasked"))
        return false;
    const std::int32_t n = count(dst);
    CUDAKernel& f = kernel(SetMasked);
    f.begin();
    f.setInt(n);
    f.setPointer(dst.data);
    f.setPointer(mask.data);
    f.setFloat(threshold);
    f.finishParams();
    f.attach(s.texParam1);
    f.attach(s.texParam2);
    f.shape(128, 1, 1);
    return f.launch(blocks1D(std::uint64_t(n)), 1, "dSetMasked");
}

bool CUDAFieldKernels::clamp(CUDAFloatGrid& g, float lo, float hi) {
    if (!ready("")) return false;
    const std::int32_t n = count(g);
    return launch1D(Clamp, n, [&](CUDAKernel& f) {
        f.setInt(n);
        f.setPointer(g.data);
        f.setFloat(lo);
        f.setFloat(hi);
    });
}

bool CUDAFieldKernels::setMaxField(CUDAFloatGrid& p, const CUDAFloatGrid& q) {
    if (!ready("")) return false;
    const std::int32_t n = count(p);
    return launch1D(SetMaxF, n, [&](CUDAKernel& f) {
        f.setInt(n);
        f.setPointer(p.data);
        f.setPointer(q.data);
    });
}

bool CUDAFieldKernels::setMax(CUDAFloatGrid& g, float value) {
    if (!ready("")) return false;
    const std::int32_t n = count(g);
    // The same SetMax kernel that setYBorders uses, here run over every padded slot.
    return launch1D(SetMax, n, [&](CUDAKernel& f) {
        f.setInt(n);
        f.setPointer(g.data);
        f.setFloat(value);
    });
}

}  // namespace fmr

/*
 * Loads the fluid module into the current context and drives its kernels: loadModule looks up
 * seven texture references and every kernel by the names in kLookup and stores them in the
 * process-wide State from state(), stamped with the context generation. initFluidKernels reloads
 * when that generation has changed and then binds the solver's u, v and pressure grids to texU,
 * texV and texPressure, which later launchers read without binding. Each launcher calls begin(),
 * sets shape and parameters in the kernel's order, attaches textures and launches through launch2D
 * or launch1D.
 */
#include "gpu/CUDAFluidKernels.h"

#include "gpu/CUDADevice.h"
#include "gpu/CUDAFluidModule.h"
#include "gpu/KernelModules.h"
#include "runtime/Log.h"

namespace fmr {

namespace fluidmodule {

// Function-local static built on first use; the launchers of both launcher files share this one
// instance.
State& state() {
    static State instance;
    return instance;
}

// Takes the texture by value, unlike the public bindFieldTexture; a failure adds the launcher's
// prefixed error line after the driver's own warning.
bool bind(const CUDAFloatGrid& grid, CUtexref texture, const char* prefix) {
    if (fmr::bindFieldTexture(grid, texture)) return true;
    logKernelError(prefix, "cuTexRefSetAddress failed");
    return false;
}

void setShape(CUDAKernel& f, const CUDAFloatGrid& g) {
    // The pitch divided by 4, the size of a float, comes first, so a pitch of 512 gives a row
    // stride of 128, then nx and ny, at offsets 0, 4 and 8.
    f.setInt(std::int32_t(g.pitch / 4));
    f.setInt(std::int32_t(g.nx));
    f.setInt(std::int32_t(g.ny));
}

bool launch2D(CUDAKernel& f, const CUDAFloatGrid& g, const char* prefix) {
    // Blocks round up: nx 100 and ny 50 give 7 by 7 blocks, 112 by 56 threads, more than the
    // cells.
    f.shape(16, 8, 1);
    return f.launch(blocksX2D(g.nx), blocksY2D(g.ny), prefix);
}

bool launch1D(CUDAKernel& f, std::uint64_t n, const char* prefix) {
    f.shape(128, 1, 1);
    return f.launch(blocks1D(n), 1, prefix);
}

}  // namespace fluidmodule

using namespace fluidmodule;

namespace {

// Kernel names indexed by Kernel: entry k is looked up for kernels[k], so this list and the enum
// must keep the same order and length.
constexpr const char* kLookup[KernelCount] = {
    "_Z16dSORPoisson2DrediiiPfff",
    "_Z18dSORPoisson2DblackiiiPfff",
    "_Z20dPressureMatrixMul2DiiiPff",
    "_Z15dPressureJacobiiiiPfff",
    "_Z20dAdvectQUICKvelocityiiifPfS_",
    "_Z25dAdvectQUICKvelocitySolidiiifPfS_",
    "_Z24dAdvectQUICKConservativeiiifPf",
    "_Z29dAdvectQUICKConservativeSolidiiifPf",
    "_Z17dAdvectQUICKClampiiifPf",
    "_Z22dAdvectQUICKClampSolidiiifPf",
    "_Z18dAddPropertyForcesiiiPfff",
    "_Z8dCoolingiPfS_fff",
    "_Z14dNegDivergenceiiiPf",
    "_Z17dSetSolidVelocityiiiPfS_",
    "_Z23dSetMovingSolidVelocityiiiPfS_",
    "_Z17dSetSolidPropertyiPfS_",
    "_Z25dSubtractPressureGradientiiiPfS_",
    "_Z16dCombustOxidizediffffPfS_S_S_",
    "_Z18dCombustUnoxidizediiiffffPfS_S_S_",
    "_Z10dVorticityiiiPff",
    "_Z14dVortConfForceiiifPfS_",
    "_Z12dAddVortConfiiiPfS_f",
};

// Returns false at the first lookup that fails, leaving s.module loaded and the earlier handles
// set; initFluidKernels then unloads and clears everything.
bool loadModule() {
    State& s = state();
    const char* text = fluidKernelsModule();
    if (!text || !CUDADriverTable.cuModuleLoadData ||
        CUDADriverTable.cuModuleLoadData(&s.module, text) != CUDA_SUCCESS) {
        s.module = nullptr;
        return false;
    }
    // Stamped right after the load so fluidKernelsLoaded and initFluidKernels can tell a module of
    // an earlier context from a current one.
    s.contextGeneration = CUDADevice::currentContextGeneration();
    const struct {
        const char* name;
        CUtexref* slot;
    } textures[] = {{"texU", &s.texU},
                    {"texV", &s.texV},
                    {"texP", &s.texP},
                    {"texQ", &s.texQ},
                    {"texR", &s.texR},
                    {"texDivergence", &s.texDivergence},
                    {"texPressure", &s.texPressure}};
    // Each texture must be found, non-null and accept the float format, or loading fails.
    for (const auto& texture : textures) {
        if (CUDADriverTable.cuModuleGetTexRef(texture.slot, s.module, texture.name) !=
                CUDA_SUCCESS ||
            !*texture.slot || !fmr::setFloatTextureFormat(*texture.slot))
            return false;
    }
    for (int k = 0; k < KernelCount; ++k) {
        CUfunction function = nullptr;
        if (CUDADriverTable.cuModuleGetFunction(&function, s.module, kLookup[k]) != CUDA_SUCCESS ||
            !function)
            return false;
        s.kernels[k].function = function;
    }
    return true;
}

}  // namespace

bool initFluidKernels(const CUDAFloatGrid& u, const CUDAFloatGrid& v,
                      const CUDAFloatGrid& /*temperature*/, const CUDAFloatGrid& /*density*/,
                      const CUDAFloatGrid& pressure) {
    State& s = state();
    // A module of a context given up as lost went with it: forgotten, not unloaded.
    if (s.module && s.contextGeneration != CUDADevice::currentContextGeneration()) s = State{};
    if (!s.module && !loadModule()) {
        logLine(logError, "Failed to initialize CUDA kernels");
        // Released rather than kept, so a retry does not leak a module.
        unloadFluidKernels();
        return false;
    }
    // Runs even when the module was already loaded, so every call leaves texU, texV and
    // texPressure on this caller's grids.
    return bindSolverTextures(u, v, pressure);
}

bool bindSolverTextures(const CUDAFloatGrid& u, const CUDAFloatGrid& v,
                        const CUDAFloatGrid& pressure) {
    const State& s = state();
    // Binds pressure, then u, then v and stops at the first failure, so a false result can leave
    // the earlier references rebound and the later ones on their previous grids.
    if (!fmr::bindFieldTexture(pressure, s.texPressure) || !fmr::bindFieldTexture(u, s.texU) ||
        !fmr::bindFieldTexture(v, s.texV)) {
        logLine(logError, "cuTexRefSetAddress failed");
        return false;
    }
    return true;
}

bool fluidKernelsLoaded() {
    const State& s = state();
    // A module stamped with an older generation counts as not loaded even though s.module is still
    // set.
    return s.module && s.contextGeneration == CUDADevice::currentContextGeneration();
}

void unloadFluidKernels() {
    State& s = state();
    // cuModuleUnload is called only when both the module and the driver entry exist; State{} then
    // clears the kernel functions and texture references too.
    if (s.module && CUDADriverTable.cuModuleUnload) CUDADriverTable.cuModuleUnload(s.module);
    s = State{};
}

bool bindFieldTexture(const CUDAFloatGrid& grid, CUtexref* texture) {
    return texture && fmr::bindFieldTexture(grid, *texture);
}

namespace {

// The parameters carry rateU's shape while the launch covers u's cells; 512 bytes of shared memory
// are reserved for the kernel, and -1/h gives -2 for h 0.5.
bool advectVelocity(Kernel k, const CUDAFloatGrid& u, CUDAFloatGrid& rateU, CUDAFloatGrid& rateV,
                    const CUDAFloatGrid* obstacle, float h, const char* prefix) {
    State& s = state();
    if (obstacle && !bind(*obstacle, s.texQ, prefix)) return false;
    CUDAKernel& f = kernel(k);
    f.begin();
    setShape(f, rateU);
    f.setFloat(-1.0f / h);
    f.setPointer(rateU.data);
    f.setPointer(rateV.data);
    f.finishParams();
    f.attach(s.texU);
    f.attach(s.texV);
    if (obstacle) f.attach(s.texQ);
    f.sharedBytes(512);
    return launch2D(f, u, prefix);
}

}  // namespace

bool CUDAAdvectQUICKvelocity(const CUDAFloatGrid& u, const CUDAFloatGrid& /*v*/,
                             CUDAFloatGrid& rateU, CUDAFloatGrid& rateV, float h) {
    return advectVelocity(AdvectVelocity, u, rateU, rateV, nullptr, h, "CUDAAdvectQUICKvelocity");
}

bool CUDAAdvectQUICKvelocitySolid(const CUDAFloatGrid& u, const CUDAFloatGrid& /*v*/,
                                  CUDAFloatGrid& rateU, CUDAFloatGrid& rateV,
                                  const CUDAFloatGrid& obstacle, float h) {
    return advectVelocity(AdvectVelocitySolid, u, rateU, rateV, &obstacle, h,
                          "CUDAAdvectQUICKvelocitySolid");
}

namespace {

// scalar is rebound to texQ and the optional obstacle to texP before the block is set; texU and
// texV still hold the velocity bound by initFluidKernels or bindSolverTextures.
bool advectScalar(Kernel k, CUDAFloatGrid& rate, const CUDAFloatGrid& scalar,
                  const CUDAFloatGrid* obstacle, float factor, const char* prefix) {
    State& s = state();
    if (!bind(scalar, s.texQ, prefix)) return false;
    if (obstacle && !bind(*obstacle, s.texP, prefix)) return false;
    CUDAKernel& f = kernel(k);
    f.begin();
    setShape(f, rate);
    f.setFloat(factor);
    f.setPointer(rate.data);
    f.finishParams();
    f.attach(s.texU);
    f.attach(s.texV);
    f.attach(s.texQ);
    if (obstacle) f.attach(s.texP);
    return launch2D(f, scalar, prefix);
}

}  // namespace

bool CUDAAdvectQUICKconservative(CUDAFloatGrid& rate, const CUDAFloatGrid& scalar, float h) {
    return advectScalar(AdvectConservative, rate, scalar, nullptr, -1.0f / h,
                        "CUDAAdvectQUICKconservative");
}

bool CUDAAdvectQUICKconservativeSolid(CUDAFloatGrid& rate, const CUDAFloatGrid& scalar,
                                      const CUDAFloatGrid& obstacle, float h) {
    return advectScalar(AdvectConservativeSolid, rate, scalar, &obstacle, -1.0f / h,
                        "CUDAAdvectQUICKconservativeSolid");
}

bool CUDAAdvectQUICKClamp(CUDAFloatGrid& rate, const CUDAFloatGrid& coordinate, float h) {
    // Half the conservative factor: h 0.25 gives -2 here against -4 in
    // CUDAAdvectQUICKconservative.
    return advectScalar(AdvectClamp, rate, coordinate, nullptr, -0.5f / h, "CUDAAdvectQUICKClamp");
}

bool CUDANegDivergence(CUDAFloatGrid& d) {
    State& s = state();
    CUDAKernel& f = kernel(NegDivergence);
    f.begin();
    setShape(f, d);
    f.setPointer(d.data);
    f.finishParams();
    f.attach(s.texU);
    f.attach(s.texV);
    return launch2D(f, d, "CUDANegDivergence");
}

bool CUDASubtractPressureGradient(CUDAFloatGrid& u, CUDAFloatGrid& v) {
    State& s = state();
    CUDAKernel& f = kernel(SubtractPressureGradient);
    f.begin();
    setShape(f, u);
    f.setPointer(u.data);
    f.setPointer(v.data);
    f.finishParams();
    f.attach(s.texPressure);
    return launch2D(f, u, "CUDASubtractPressureGradient");
}

bool CUDAPressureMatrixMul2D(CUDAFloatGrid& result, float c) {
    State& s = state();
    CUDAKernel& f = kernel(PressureMatrixMul);
    f.begin();
    setShape(f, result);
    f.setPointer(result.data);
    // The diagonal is c + 4, so c 0 gives 4.
    f.setFloat(c + 4.0f);
    f.finishParams();
    f.attach(s.texPressure);
    return launch2D(f, result, "CUDAPressureMatrixMul2D");
}

bool CUDASORsolve2D(CUDAFloatGrid& p, const CUDAFloatGrid& d, int iterations, float omega,
                    float c) {
    State& s = state();
    // The right-hand side d goes to texDivergence once for all sweeps.
    if (!bind(d, s.texDivergence, "CUDASORsolve2D")) return false;
    // Both parameter blocks and block shapes are set once; launch leaves them in place, so the
    // loop only launches, and a refused call here makes every launch of that kernel fail.
    for (Kernel k : {SORRed, SORBlack}) {
        CUDAKernel& f = kernel(k);
        f.begin();
        setShape(f, p);
        f.setPointer(p.data);
        // With omega 1.5 and c 0 the kernels get 1 - omega = -0.5 and omega / (c + 4) = 0.375.
        f.setFloat(1.0f - omega);
        f.setFloat(omega / (c + 4.0f));
        f.finishParams();
        f.attach(s.texDivergence);
        f.attach(s.texPressure);
        f.shape(16, 8, 1);
    }
    bool launched = true;
    for (int i = 0; i < iterations; ++i) {
        // A failed half sweep does not stop the others; the result reports it.
        launched = kernel(SORRed).launch(blocksX2D(p.nx), blocksY2D(p.ny), "CUDASORsolve2D red") &&
                   launched;
        launched =
            kernel(SORBlack).launch(blocksX2D(p.nx), blocksY2D(p.ny), "CUDASORsolve2D black") &&
            launched;
    }
    return launched;
}

}  // namespace fmr

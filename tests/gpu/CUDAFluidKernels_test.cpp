// The fluid kernels on the stand-in device against their CPU counterparts: exactly
// where the arithmetic is the same, within a stated tolerance where the device
// forms it differently (the momentum advection multiplies by -1/h where the CPU
// divides by h; the CPU adds buoyancy in double; the confinement's approximate
// reciprocal square root; the combustion's constants in single precision). Then the
// launch protocol and the module's life cycle.

#include "gpu/CUDAFluidKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "GPUKernelSupport.h"
#include "fluid/FieldOperations.h"
#include "fluid/Projection.h"
#include "fluid/QUICKAdvection.h"
#include "fluid/QUICKKernels2D.h"
#include "fluid/RedBlackSOR.h"
#include "gpu/CUDAFieldKernels.h"
#include "gpu/CUDAKernel.h"

using namespace gputest;
using fmr::CUDAFloatGrid;
using fmr::FloatGrid;

namespace {

constexpr std::uint32_t kW = 130;
constexpr std::uint32_t kH = 66;
constexpr float kH_ = 0.5f;  // cell size

// A velocity field, the solver's other grids and their device twins, with the
// module loaded and u, v and the pressure bound.
struct Fields {
    FloatGrid u = noise(kW, kH, 11, 2.0f);
    FloatGrid v = noise(kW, kH, 12, 2.0f);
    FloatGrid p = noise(kW, kH, 13);
    CUDAFloatGrid du = upload(u), dv = upload(v), dp = upload(p);
    CUDAFloatGrid dt{kW, kH}, dd{kW, kH};
    bool ready = fmr::initFluidKernels(du, dv, dt, dd, dp);
};

// An obstacle mask: a block, a few single cells (one at the ghost ring) and small
// blocks against each side of the ring, whose faces between two solid cells copy a
// face of the ring.
FloatGrid obstacle() {
    FloatGrid m(kW, kH);
    const auto block = [&m](std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                            std::uint32_t y1) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) m(x, y) = 1.0f;
    };
    block(40, 47, 20, 30);
    m(5, 5) = 1.0f;
    m(1, 40) = 0.5f;
    m(100, 2) = 1.0f;
    block(110, 112, 1, 3);
    block(70, 72, kH - 3, kH - 1);
    block(1, 3, 50, 53);
    block(kW - 3, kW - 1, 10, 13);
    return m;
}

// The scalar QUICK rate on the CPU: a forward Euler step from dtPrev 0 leaves the
// rate in prevRate.
template <class Range, class Term>
FloatGrid cpuScalarRate(const FloatGrid& q, const FloatGrid& u, const FloatGrid& v,
                        const FloatGrid* mask) {
    FloatGrid out(kW, kH), rate(kW, kH);
    fmr::ScalarAdvectionFields fields;
    fields.q = &q;
    fields.out = &out;
    fields.heatCreation = 1.0f;
    fmr::advectScalarQUICK<Range, Term>(fields, rate, u, v, mask, 1.0f / kH_, 1.0f, 0.0f);
    return rate;
}

}  // namespace

TEST(CUDAFluidKernels, ProjectionKernelsGiveTheCPUBits) {
    expectClean(onDevice([](Checks& checks) {
        Fields f;
        CHILD_CHECK(checks, f.ready);

        // Divergence.
        FloatGrid b(kW, kH);
        CUDAFloatGrid db(kW, kH);
        CHILD_CHECK(checks, fmr::CUDANegDivergence(db));
        fmr::computeNegDivergence(b, f.u, f.v);
        CHILD_CHECK(checks, differences(download(db), b) == 0);

        // Red-black sweeps: 3 iterations are 6 launches, red then black.
        const FloatGrid rhs = noise(kW, kH, 14);
        db.upload(rhs);
        standinStartLog();
        CHILD_CHECK(checks, fmr::CUDASORsolve2D(f.dp, db, 3, 1.6f, 2.0f));
        std::vector<std::string> launches = linesStartingWith(standinLog(), "cuLaunchGrid");
        const std::vector<std::string> alternating = {
            "cuLaunchGrid dSORPoisson2Dred 9 9", "cuLaunchGrid dSORPoisson2Dblack 9 9",
            "cuLaunchGrid dSORPoisson2Dred 9 9", "cuLaunchGrid dSORPoisson2Dblack 9 9",
            "cuLaunchGrid dSORPoisson2Dred 9 9", "cuLaunchGrid dSORPoisson2Dblack 9 9"};
        CHILD_CHECK(checks, launches == alternating);
        FloatGrid p(kW, kH);
        p.copyFrom(f.p);
        fmr::sweepRedBlackSOR(p, rhs, 3, 1.6f, 6.0f);
        CHILD_CHECK(checks, differences(download(f.dp), p) == 0);

        // The red block: pf, nx, ny, p, 1 - omega, omega / (c + 4).
        standinStartLog();
        fmr::CUDASORsolve2D(f.dp, db, 1, 1.5f, 2.0f);
        std::vector<std::string> red;
        for (const std::string& line : standinLog())
            if (line.find(" dSORPoisson2Dred ") != std::string::npos &&
                line.rfind("cuParamSet", 0) == 0)
                red.push_back(line);
        CHILD_CHECK(
            checks,
            red == (std::vector<std::string>{
                       "cuParamSeti dSORPoisson2Dred 0 192", "cuParamSeti dSORPoisson2Dred 4 130",
                       "cuParamSeti dSORPoisson2Dred 8 66", "cuParamSetv dSORPoisson2Dred 16 8",
                       "cuParamSetf dSORPoisson2Dred 24 -0.5",
                       "cuParamSetf dSORPoisson2Dred 28 0.25", "cuParamSetSize dSORPoisson2Dred 32",
                       "cuParamSetTexRef dSORPoisson2Dred texDivergence",
                       "cuParamSetTexRef dSORPoisson2Dred texPressure"}));
        // Back to the pressure the CPU sweeps gave, for the gradient below.
        f.dp.upload(f.p);
        CHILD_CHECK(checks, fmr::CUDASORsolve2D(f.dp, db, 3, 1.6f, 2.0f));

        // No iterations: both blocks set, nothing launched.
        standinStartLog();
        CHILD_CHECK(checks, fmr::CUDASORsolve2D(f.dp, db, 0, 1.6f, 2.0f));
        const std::vector<std::string> log = standinLog();
        CHILD_CHECK(checks, linesStartingWith(log, "cuLaunchGrid").empty());
        CHILD_CHECK(checks, linesStartingWith(log, "cuParamSetSize").size() == 2);

        // Gradient subtraction with the swept pressure.
        CHILD_CHECK(checks, fmr::CUDASubtractPressureGradient(f.du, f.dv));
        fmr::subtractPressureGradient(f.u, f.v, p);
        CHILD_CHECK(checks, differences(download(f.du), f.u) == 0);
        CHILD_CHECK(checks, differences(download(f.dv), f.v) == 0);

        // The pressure operator against the CPU residual b - A p (different sums).
        CUDAFloatGrid dr(kW, kH);
        CHILD_CHECK(checks, fmr::CUDAPressureMatrixMul2D(dr, 2.0f));
        const FloatGrid Ap = download(dr);
        long off = 0;
        for (std::uint32_t y = 1; y + 1 < kH; ++y)
            for (std::uint32_t x = 1; x + 1 < kW; ++x) {
                const float expected =
                    6.0f * p(x, y) - (p(x - 1, y) + p(x + 1, y) + p(x, y - 1) + p(x, y + 1));
                off += std::fabs(Ap(x, y) - expected) > 1e-5f;
            }
        CHILD_CHECK(checks, off == 0);
        CHILD_CHECK(checks, Ap(0, 5) == 0.0f && Ap(kW - 1, 5) == 0.0f);

        // Solid property: zero in solids, the rest as it was.
        const FloatGrid mask = obstacle();
        FloatGrid q = noise(kW, kH, 15);
        CUDAFloatGrid dmask = upload(mask), dq = upload(q);
        CHILD_CHECK(checks, fmr::CUDASetSolidProperty(dmask, dq));
        fmr::zeroInSolids(mask, q);
        CHILD_CHECK(checks, differences(download(dq), q) == 0);
        CHILD_CHECK(checks, fmr::failedLaunches() == 0);
    }));
}

TEST(CUDAFluidKernels, ScalarAdvectionGivesTheCPURate) {
    expectClean(onDevice([](Checks& checks) {
        Fields f;
        const FloatGrid q = noise(kW, kH, 16, 3.0f);
        const FloatGrid mask = obstacle();
        CUDAFloatGrid dq = upload(q), dmask = upload(mask), rate(kW, kH);
        rate.clear();

        CHILD_CHECK(checks, fmr::CUDAAdvectQUICKconservative(rate, dq, kH_));
        CHILD_CHECK(checks, differences(download(rate),
                                        cpuScalarRate<fmr::quick::positive, fmr::quick::plain>(
                                            q, f.u, f.v, nullptr),
                                        1) == 0);

        // With obstacles: the rates of fluid cells (solid cells are not written).
        rate.clear();
        CHILD_CHECK(checks, fmr::CUDAAdvectQUICKconservativeSolid(rate, dq, dmask, kH_));
        FloatGrid device = download(rate);
        FloatGrid host = cpuScalarRate<fmr::quick::positive, fmr::quick::plain>(q, f.u, f.v, &mask);
        for (std::size_t i = 0; i < mask.size(); ++i)
            if (mask[i] != 0.0f) device[i] = host[i] = 0.0f;
        CHILD_CHECK(checks, differences(device, host, 1) == 0);

        // The texture coordinates' advective form.
        rate.clear();
        CHILD_CHECK(checks, fmr::CUDAAdvectQUICKClamp(rate, dq, kH_));
        CHILD_CHECK(checks,
                    differences(download(rate),
                                cpuScalarRate<fmr::quick::unit, fmr::quick::nonConservative>(
                                    q, f.u, f.v, nullptr),
                                1) == 0);
    }));
}

TEST(CUDAFluidKernels, ForcesAndAdvectionWithinTolerance) {
    expectClean(onDevice([](Checks& checks) {
        Fields f;
        const FloatGrid mask = obstacle();
        CUDAFloatGrid dmask = upload(mask);

        // Momentum advection: -1/h times instead of division by h.
        for (const FloatGrid* m : {static_cast<const FloatGrid*>(nullptr), &mask}) {
            FloatGrid ru(kW, kH), rv(kW, kH);
            CUDAFloatGrid dru(kW, kH), drv(kW, kH);
            dru.clear();
            drv.clear();
            if (m) {
                CHILD_CHECK(checks,
                            fmr::CUDAAdvectQUICKvelocitySolid(f.du, f.dv, dru, drv, dmask, kH_));
            } else {
                CHILD_CHECK(checks, fmr::CUDAAdvectQUICKvelocity(f.du, f.dv, dru, drv, kH_));
            }
            fmr::QUICKKernels2D::advectVelocity(ru, rv, f.u, f.v, m, kH_);
            CHILD_CHECK(checks, differences(download(dru), ru, 1, 1e-6f) == 0);
            CHILD_CHECK(checks, differences(download(drv), rv, 1, 1e-6f) == 0);
        }

        // Buoyancy: the CPU halves and adds in double.
        const FloatGrid T = noise(kW, kH, 17, 500.0f), S = noise(kW, kH, 18);
        FloatGrid rv = noise(kW, kH, 19);
        CUDAFloatGrid dT = upload(T), dS = upload(S), drv = upload(rv);
        CHILD_CHECK(checks, fmr::CUDAaddPropertyForces(drv, dT, dS, 0.02f, -0.3f));
        fmr::QUICKKernels2D::addPropertyForces(rv, T, S, 0.02f, -0.3f);
        CHILD_CHECK(checks, differences(download(drv), rv, 1, 1e-6f) == 0);

        // Vorticity confinement, every cell (the ring of w copies its neighbours on
        // both sides: the last interior faces read it); 1/sqrt against the CPU's
        // approximation (relative error 1.5 x 2^-12) on a force of strength 0.05.
        FloatGrid w(kW, kH), fx(kW, kH), fy(kW, kH);
        CUDAFloatGrid dw(kW, kH), dfx(kW, kH), dfy(kW, kH);
        CHILD_CHECK(checks, fmr::CUDAVorticityConfinement(f.du, f.dv, dw, dfx, dfy, kH_, 0.05f));
        fmr::vorticityConfinement(f.u, f.v, w, fx, fy, kH_, 0.05f);
        CHILD_CHECK(checks, differences(download(f.du), f.u, 0, 1e-4f) == 0);
        CHILD_CHECK(checks, differences(download(f.dv), f.v, 0, 1e-4f) == 0);
        CHILD_CHECK(checks, differences(download(dw), w, 0, 0.0f) == 0);
    }));
}

TEST(CUDAFluidKernels, CombustionWithinToleranceAndNeverDividesByZero) {
    expectClean(onDevice([](Checks& checks) {
        Fields f;
        struct Case {
            bool oxidized;
            float burnRate, heatCreation;
        };
        for (const Case c :
             {Case{true, 0.8f, 2500.0f}, Case{false, 0.8f, 2500.0f}, Case{true, 0.0f, 2500.0f},
              Case{false, 0.0f, 2500.0f}, Case{true, 0.8f, 0.0f}}) {
            FloatGrid fuel = noise(kW, kH, 21), div = noise(kW, kH, 22), dens = noise(kW, kH, 23),
                      temp = noise(kW, kH, 24, 300.0f), oxygen(kW, kH);
            for (std::size_t i = 0; i < fuel.size(); ++i) {
                fuel[i] = std::fabs(fuel[i]);
                dens[i] = std::fabs(dens[i]) * 0.5f;
            }
            CUDAFloatGrid dfuel = upload(fuel), ddiv = upload(div), ddens = upload(dens),
                          dtemp = upload(temp);
            const float dt = 0.05f;
            if (c.oxidized) {
                CHILD_CHECK(checks, fmr::CUDACombustOxidized(dfuel, ddiv, ddens, dtemp, c.burnRate,
                                                             3.0f, c.heatCreation, 0.4f, dt));
                fmr::QUICKKernels2D::combustOxidized(fuel, div, dens, temp, c.burnRate, 3.0f,
                                                     c.heatCreation, 0.4f, dt);
            } else {
                // The oxygen the solver forms first: max(1 - fuel - density, 0).
                for (std::size_t i = 0; i < oxygen.size(); ++i)
                    oxygen[i] = std::max((-1.0f * fuel[i] + -1.0f * dens[i]) + 1.0f, 0.0f);
                CUDAFloatGrid doxygen = upload(oxygen);
                CHILD_CHECK(checks,
                            fmr::CUDACombustUnoxidized(dfuel, ddiv, ddens, dtemp, doxygen,
                                                       c.burnRate, 3.0f, c.heatCreation, 0.4f, dt));
                fmr::QUICKKernels2D::combustUnoxidized(fuel, div, dens, temp, oxygen, nullptr,
                                                       c.burnRate, 3.0f, c.heatCreation, 0.4f, dt);
            }
            const FloatGrid grids[4] = {download(dfuel), download(ddiv), download(ddens),
                                        download(dtemp)};
            const FloatGrid* hosts[4] = {&fuel, &div, &dens, &temp};
            for (int g = 0; g < 4; ++g) {
                CHILD_CHECK(checks, differences(grids[g], *hosts[g], 1, 1e-5f) == 0);
                bool finite = true;
                for (std::size_t i = 0; i < grids[g].size(); ++i)
                    finite = finite && std::isfinite(grids[g][i]);
                CHILD_CHECK(checks, finite);
            }
        }
    }));
}

TEST(CUDAFluidKernels, CoolingLawAndItsLimits) {
    expectClean(onDevice([](Checks& checks) {
        Fields f;
        FloatGrid T(kW, kH), rate(kW, kH);
        T(3, 3) = 1000.0f;  // 0.5 (1000 / 2000)^4 = 0.03125, below T / dt = 100
        T(4, 3) = 2000.0f;  // 0.5
        T(6, 3) = -50.0f;   // T+ = 0: nothing
        CUDAFloatGrid dT = upload(T), drate = upload(rate);
        CHILD_CHECK(checks, fmr::CUDACooling(drate, dT, 2000.0f, 0.5f, 10.0f));
        FloatGrid r = download(drate);
        CHILD_CHECK(checks, r(3, 3) == -0.03125f);
        CHILD_CHECK(checks, r(4, 3) == -0.5f);
        CHILD_CHECK(checks, r(6, 3) == 0.0f);
        // The rate never takes more than T+ / dt.
        CHILD_CHECK(checks, fmr::CUDACooling(drate, dT, 2000.0f, 1e9f, 10.0f));
        r = download(drate);
        CHILD_CHECK(checks, r(3, 3) == -0.03125f - 100.0f);
        // A heat creation of 0 cools nothing instead of dividing by it.
        const FloatGrid before = download(drate);
        CHILD_CHECK(checks, fmr::CUDACooling(drate, dT, 0.0f, 0.5f, 10.0f));
        CHILD_CHECK(checks, differences(download(drate), before) == 0);
    }));
}

TEST(CUDAFluidKernels, LaunchProtocol) {
    const ChildRun run = onDevice([](Checks& checks) {
        Fields f;
        CHILD_CHECK(checks, f.ready);
        CUDAFloatGrid ru(kW, kH), rv(kW, kH);
        standinStartLog();
        fmr::CUDAAdvectQUICKvelocity(f.du, f.dv, ru, rv, 0.5f);
        const std::vector<std::string> velocity = {
            "cuParamSeti dAdvectQUICKvelocity 0 192",
            "cuParamSeti dAdvectQUICKvelocity 4 130",
            "cuParamSeti dAdvectQUICKvelocity 8 66",
            "cuParamSetf dAdvectQUICKvelocity 12 -2",
            "cuParamSetv dAdvectQUICKvelocity 16 8",
            "cuParamSetv dAdvectQUICKvelocity 24 8",
            "cuParamSetSize dAdvectQUICKvelocity 32",
            "cuParamSetTexRef dAdvectQUICKvelocity texU",
            "cuParamSetTexRef dAdvectQUICKvelocity texV",
            "cuFuncSetSharedSize dAdvectQUICKvelocity 512",
            "cuFuncSetBlockShape dAdvectQUICKvelocity 16 8 1",
            "cuLaunchGrid dAdvectQUICKvelocity 9 9",
        };
        CHILD_CHECK(checks, standinLog() == velocity);

        // 66 rows of 128 floats: 66 blocks of 128 threads over the padded count.
        CUDAFloatGrid a(100, 66), b(100, 66), c(100, 66), d(100, 66);
        standinStartLog();
        fmr::CUDACombustOxidized(a, b, c, d, 0.5f, 2.0f, 3000.0f, 0.3f, 0.1f);
        const std::vector<std::string> log = standinLog();
        CHILD_CHECK(checks, linesStartingWith(log, "cuParamSeti dCombustOxidized") ==
                                (std::vector<std::string>{"cuParamSeti dCombustOxidized 0 8448"}));
        CHILD_CHECK(checks,
                    linesStartingWith(log, "cuParamSetf dCombustOxidized 4 ").size() == 1 &&
                        linesStartingWith(log, "cuParamSetf dCombustOxidized 16 ").size() == 1);
        CHILD_CHECK(checks, linesStartingWith(log, "cuParamSetv dCombustOxidized") ==
                                (std::vector<std::string>{"cuParamSetv dCombustOxidized 24 8",
                                                          "cuParamSetv dCombustOxidized 32 8",
                                                          "cuParamSetv dCombustOxidized 40 8",
                                                          "cuParamSetv dCombustOxidized 48 8"}));
        CHILD_CHECK(checks, linesStartingWith(log, "cuParamSetSize") ==
                                (std::vector<std::string>{"cuParamSetSize dCombustOxidized 56"}));
        CHILD_CHECK(checks, linesStartingWith(log, "cuLaunchGrid") ==
                                (std::vector<std::string>{"cuLaunchGrid dCombustOxidized 66 1"}));

        // One obstacle velocity grid counts as none: the still-obstacle kernel.
        CUDAFloatGrid mask(kW, kH);
        mask.clear();
        standinStartLog();
        fmr::CUDASetSolidVelocity(f.du, f.dv, mask, &ru, nullptr);
        CHILD_CHECK(checks, linesStartingWith(standinLog(), "cuLaunchGrid") ==
                                (std::vector<std::string>{"cuLaunchGrid dSetSolidVelocity 9 9"}));

        // A failed curl launch still lets the force and apply kernels run.
        standinFailNth("cuLaunchGrid", 1, 719);
        standinStartLog();
        CHILD_CHECK(checks, !fmr::CUDAVorticityConfinement(f.du, f.dv, ru, rv, mask, 0.5f, 0.1f));
        CHILD_CHECK(checks, linesStartingWith(standinLog(), "cuLaunchGrid") ==
                                (std::vector<std::string>{"cuLaunchGrid failed",
                                                          "cuLaunchGrid dVortConfForce 9 9",
                                                          "cuLaunchGrid dAddVortConf 9 9"}));
    });
    expectClean(run);
    EXPECT_TRUE(run.has("dVorticity: Failed to launch CUDA kernel"));
}

TEST(CUDAFluidKernels, ModuleLoadsOnceAndRebindsTheSolverGrids) {
    const ChildRun run = onDevice([](Checks& checks) {
        CUDAFloatGrid u(kW, kH), v(kW, kH), t(kW, kH), d(kW, kH), p(kW, kH);
        // A module lacking dPressureJacobi, which is never launched, does not load;
        // it is unloaded, and the next call starts again from cuModuleLoadData.
        static std::string lacking;
        lacking = fmr::fluidKernelsModule();
        const std::string entry = ".entry _Z15dPressureJacobiiiiPfff(";
        const std::size_t at = lacking.find(entry);
        CHILD_CHECK(checks, at != std::string::npos);
        if (at == std::string::npos) return;
        lacking.replace(at, entry.size(), ".entry _Z16dSORPoisson2DrediiiPfff(");
        const char* whole = fmr::fluidKernelsModule();
        fmr::setKernelModulesForTesting(fmr::fieldKernelsModule(), lacking.c_str());
        standinStartLog();
        CHILD_CHECK(checks, !fmr::initFluidKernels(u, v, t, d, p));
        CHILD_CHECK(checks, !fmr::initFluidKernels(u, v, t, d, p));
        CHILD_CHECK(checks, linesStartingWith(standinLog(),
                                              "cuModuleGetFunction _Z15dPressureJacobiiiiPfff")
                                    .size() == 2);
        CHILD_CHECK(checks, standinLiveModules() == 0);
        CHILD_CHECK(checks, standinCalls("cuModuleLoadData") == 2);

        fmr::setKernelModulesForTesting(fmr::fieldKernelsModule(), whole);
        CHILD_CHECK(checks, fmr::initFluidKernels(u, v, t, d, p));
        standinStartLog();
        CHILD_CHECK(checks, fmr::initFluidKernels(u, v, t, d, p));
        const std::vector<std::string> rebinds = {"cuTexRefSetAddress texPressure 50688",
                                                  "cuTexRefSetAddress texU 50688",
                                                  "cuTexRefSetAddress texV 50688"};
        CHILD_CHECK(checks, standinLog() == rebinds);
        CHILD_CHECK(checks, standinLiveModules() == 1);
    });
    expectClean(run);
    EXPECT_EQ(run.count("Failed to initialize CUDA kernels"), 2);
}

// Every texture reference of both modules is looked up and given its format when the
// module loads (flags 0: unnormalised coordinates, then one float channel); a driver
// that refuses any of those calls fails the load, which unloads the module, says why,
// and lets the next set-up load it afresh.
TEST(CUDAFluidKernels, ATextureSetUpRefusedAtModuleLoadFailsTheLoad) {
    const struct {
        const char* module;
        bool (*init)();
    } modules[] = {{"field kernels", [] { return fmr::CUDAFieldKernels::init(); }},
                   {"fluid kernels", [] {
                        CUDAFloatGrid u(kW, kH), v(kW, kH), t(kW, kH), d(kW, kH), p(kW, kH);
                        return fmr::initFluidKernels(u, v, t, d, p);
                    }}};
    for (const auto& m : modules) {
        for (const char* entry : {"cuModuleGetTexRef", "cuTexRefSetFlags", "cuTexRefSetFormat"}) {
            SCOPED_TRACE(std::string(m.module) + ", " + entry);
            const ChildRun run = onDevice([&m, entry](Checks& checks) {
                // The second texture reference's call: after one has been set up.
                standinFailNth(entry, 2, 999);
                CHILD_CHECK(checks, !m.init());
                CHILD_CHECK(checks, standinLiveModules() == 0);
                CHILD_CHECK(checks, m.init());
                CHILD_CHECK(checks, standinLiveModules() == 1);
            });
            expectClean(run);
            if (std::string(entry) != "cuModuleGetTexRef") {
                EXPECT_TRUE(run.has(std::string(entry) + " returned 999"));
            }
        }
    }
}

TEST(CUDAFluidKernels, ObstacleFacesTakeTheObstacleVelocity) {
    expectClean(onDevice([](Checks& checks) {
        Fields f;
        const FloatGrid mask = obstacle();
        const FloatGrid solidU = noise(kW, kH, 31), solidV = noise(kW, kH, 32);
        CUDAFloatGrid dmask = upload(mask), dsu = upload(solidU), dsv = upload(solidV);
        for (const bool moving : {false, true}) {
            CUDAFloatGrid du = upload(f.u), dv = upload(f.v);
            CHILD_CHECK(checks, fmr::initFluidKernels(du, dv, f.dt, f.dd, f.dp));
            CHILD_CHECK(checks, fmr::CUDASetSolidVelocity(du, dv, dmask, moving ? &dsu : nullptr,
                                                          moving ? &dsv : nullptr));
            FloatGrid u, v;
            u.copyFrom(f.u);
            v.copyFrom(f.v);
            fmr::setSolidVelocities(u, v, mask, moving ? &solidU : nullptr,
                                    moving ? &solidV : nullptr);
            // Every face as on the CPU: the obstacle's velocity next to fluid, and
            // between two solid cells the neighbouring face as it was before the pass.
            CHILD_CHECK(checks, differences(download(du), u) == 0);
            CHILD_CHECK(checks, differences(download(dv), v) == 0);
        }
    }));
}

// Where nvcc is absent the tests load the stand-in's interface modules; they run the
// same CPU build as the PTX modules do.
TEST(CUDAFluidKernels, InterfaceModulesRunLikeTheBuiltOnes) {
    expectClean(onDevice([](Checks& checks) {
        auto text = standin<const char* (*)(const char*)>("fmrCudaStandinInterfaceModule");
        fmr::setKernelModulesForTesting(text("fieldKernels"), text("fluidKernels"));
        Fields f;
        CHILD_CHECK(checks, f.ready);
        FloatGrid b(kW, kH);
        CUDAFloatGrid db(kW, kH);
        CHILD_CHECK(checks, fmr::CUDANegDivergence(db));
        fmr::computeNegDivergence(b, f.u, f.v);
        CHILD_CHECK(checks, differences(download(db), b) == 0);
        CHILD_CHECK(checks,
                    std::string(text("fluidKernels")).find(".global .texref texPressure;") !=
                        std::string::npos);
    }));
}

// The field kernels on the stand-in device against their CPU counterparts, their
// launch protocol, the reduction's passes and the failures they report.

#include "gpu/CUDAFieldKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "GPUKernelSupport.h"
#include "fluid/FieldOperations.h"
#include "gpu/CUDAKernel.h"
#include "platform/cuda/CUDAStandinControl.h"
#include "runtime/GridMath.h"

using namespace gputest;
using fmr::CUDAFieldKernels;
using fmr::CUDAFloatGrid;
using fmr::FloatGrid;

namespace {

constexpr std::uint32_t kW = 130;  // pitch 768 bytes: 62 padding floats a row
constexpr std::uint32_t kH = 66;

// One element-wise operation on the device and the CPU, compared bit for bit.
struct ElementCase {
    const char* name;
    std::function<void(CUDAFloatGrid&, CUDAFloatGrid&, CUDAFloatGrid&)> device;  // (p, x, y)
    std::function<void(FloatGrid&, FloatGrid&, FloatGrid&)> host;
};

}  // namespace

TEST(CUDAFieldKernels, ElementWiseOperationsGiveTheCPUBits) {
    expectClean(onDevice([](Checks& checks) {
        const ElementCase cases[] = {
            {"ax", [](auto& p, auto& x, auto&) { CUDAFieldKernels::ax(p, -1.7f, x); },
             [](auto& p, auto& x, auto&) { fmr::scale(p, -1.7f, x); }},
            {"axpy", [](auto& p, auto& x, auto& y) { CUDAFieldKernels::axpy(p, 0.3f, x, y); },
             [](auto& p, auto& x, auto& y) { fmr::axpy(p, 0.3f, x, y); }},
            {"axpbypz",
             [](auto& p, auto& x, auto& y) { CUDAFieldKernels::axpbypz(p, 1.25f, x, -0.6f, y); },
             [](auto& p, auto& x, auto& y) { fmr::axpbypz(p, 1.25f, x, -0.6f, y); }},
            {"clamp", [](auto& p, auto&, auto&) { CUDAFieldKernels::clamp(p, -0.25f, 0.5f); },
             [](auto& p, auto&, auto&) {
                 for (std::size_t i = 0; i < p.size(); ++i)
                     p[i] = std::max(std::min(p[i], 0.5f), -0.25f);
             }},
            {"clamp, lo above hi",
             [](auto& p, auto&, auto&) { CUDAFieldKernels::clamp(p, 0.5f, -0.25f); },
             [](auto& p, auto&, auto&) { p.fill(0.5f); }},
            {"setMax", [](auto& p, auto&, auto&) { CUDAFieldKernels::setMax(p, 0.1f); },
             [](auto& p, auto&, auto&) {
                 for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::max(p[i], 0.1f);
             }},
            {"setMaxField", [](auto& p, auto& x, auto&) { CUDAFieldKernels::setMaxField(p, x); },
             [](auto& p, auto& x, auto&) { fmr::setMaxOf(p, x, p.size()); }},
            {"setMasked",
             [](auto& p, auto& x, auto& y) { CUDAFieldKernels::setMasked(p, x, y, 0.2f); },
             [](auto& p, auto& x, auto& y) { fmr::setMasked(p, x, y, 0.2f, p.size()); }},
            {"axpy aliased (v, -1, v, w)",
             [](auto& p, auto&, auto& y) { CUDAFieldKernels::axpy(p, -1.0f, p, y); },
             [](auto& p, auto&, auto& y) {
                 for (std::size_t i = 0; i < p.size(); ++i) p[i] = y[i] - p[i];
             }},
        };
        for (const ElementCase& c : cases) {
            FloatGrid p = noise(kW, kH, 1);
            FloatGrid x = noise(kW, kH, 2, 3.0f);
            FloatGrid y = noise(kW, kH, 3);
            CUDAFloatGrid dp = upload(p), dx = upload(x), dy = upload(y);
            c.device(dp, dx, dy);
            c.host(p, x, y);
            const bool same = differences(download(dp), p) == 0;
            checks.check(same, __LINE__, c.name);
        }
        CHILD_CHECK(checks, fmr::failedLaunches() == 0);
    }));
}

TEST(CUDAFieldKernels, BorderClampsTouchOnlyTheirRowsOrColumns) {
    expectClean(onDevice([](Checks& checks) {
        const FloatGrid start = noise(kW, kH, 4);
        CUDAFloatGrid g = upload(start);
        CUDAFieldKernels::setXBorders(g);
        FloatGrid after = download(g);
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x) {
                const float expected = x == 0        ? std::min(start(x, y), 0.0f)
                                       : x == kW - 1 ? std::max(start(x, y), 0.0f)
                                                     : start(x, y);
                if (!CHILD_CHECK(checks, sameBits(after(x, y), expected))) return;
            }
        g.upload(start);
        CUDAFieldKernels::setYBorders(g);
        after = download(g);
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x) {
                const float expected = y == 0        ? std::min(start(x, y), 0.0f)
                                       : y == kH - 1 ? std::max(start(x, y), 0.0f)
                                                     : start(x, y);
                if (!CHILD_CHECK(checks, sameBits(after(x, y), expected))) return;
            }
    }));
}

TEST(CUDAFieldKernels, ConvolutionGivesTheCPUBits) {
    expectClean(onDevice([](Checks& checks) {
        FloatGrid taps(4, 1);
        taps[0] = 0.4f;
        taps[1] = 0.2f;
        taps[2] = 0.07f;
        taps[3] = 0.03f;
        FloatGrid grid = noise(kW, kH, 5);
        FloatGrid temp(kW, kH);
        CUDAFloatGrid dtaps = upload(taps), dgrid = upload(grid), dtemp(kW, kH);
        CHILD_CHECK(checks, CUDAFieldKernels::convolve(dtaps, dgrid, dtemp));
        fmr::convolveSeparableInPlace(taps, grid, temp);
        CHILD_CHECK(checks, differences(download(dgrid), grid) == 0);

        // No taps: nothing happens.
        CUDAFloatGrid none;
        const FloatGrid before = download(dgrid);
        CHILD_CHECK(checks, CUDAFieldKernels::convolve(none, dgrid, dtemp));
        CHILD_CHECK(checks, differences(download(dgrid), before) == 0);
    }));
}

// absMax over n floats (a one-row grid of n floats has n padded floats when n is a
// multiple of 64): the passes' shapes from the call log, the value from the CPU.
TEST(CUDAFieldKernels, AbsMaxRunsItsPassesAndCarriesNaN) {
    struct PassCase {
        std::uint32_t n;
        std::vector<std::string> launches;  // "<instance> <blocks>"
    };
    const PassCase cases[] = {
        {64, {"dAbsMaxReduce<64> 1"}},
        {128, {"dAbsMaxReduce<128> 1"}},
        {192, {"dAbsMaxReduce<128> 2", "dAbsMaxReduce<2> 1"}},
        {40000, {"dAbsMaxReduce<128> 256", "dAbsMaxReduce<128> 2", "dAbsMaxReduce<2> 1"}},
    };
    for (const PassCase& c : cases) {
        const ChildRun run = onDevice([&](Checks& checks) {
            FloatGrid src = noise(c.n, 1, 6, 2.0f);
            src[c.n - 1] = -7.5f;  // the largest magnitude, in the last block
            CUDAFloatGrid dsrc = upload(src);
            CHILD_CHECK(checks, dsrc.paddedCount() == c.n);
            CUDAFloatGrid scratch;
            standinStartLog();
            const float result = CUDAFieldKernels::absMax(dsrc, scratch);
            CHILD_CHECK(checks, result == 7.5f);
            CHILD_CHECK(checks, sameBits(result, fmr::absMax(src)));
            const std::vector<std::string> log = standinLog();
            std::vector<std::string> launches;
            for (const std::string& line : linesStartingWith(log, "cuLaunchGrid "))
                launches.push_back(line.substr(13, line.size() - 13 - 2));
            CHILD_CHECK(checks, launches == c.launches);
            // Every pass gets shared memory for its threads and a block of its threads.
            CHILD_CHECK(checks,
                        linesStartingWith(log, "cuFuncSetSharedSize").size() == c.launches.size());
            // The scratch holds every pass's partials.
            CHILD_CHECK(checks, scratch.paddedCount() >= 1);

            // A NaN anywhere survives every pass.
            src[c.n / 2] = std::numeric_limits<float>::quiet_NaN();
            dsrc.upload(src);
            CHILD_CHECK(checks, std::isnan(CUDAFieldKernels::absMax(dsrc, scratch)));
        });
        expectClean(run);
    }
}

TEST(CUDAFieldKernels, AbsMaxProtocolAndItsRefusals) {
    expectClean(onDevice([](Checks& checks) {
        // 200 floats (256 padded): 128 threads in 2 blocks, then 2 threads in 1 block
        // reading the two partials and writing right after them.
        FloatGrid src(200, 1);
        src.fill(1.0f);
        src[150] = -3.0f;
        CUDAFloatGrid dsrc(200, 1);  // 256 floats with the row padding, cleared
        dsrc.clear();
        dsrc.upload(src);
        CUDAFloatGrid scratch(1, 1);
        standinStartLog();
        CHILD_CHECK(checks, CUDAFieldKernels::absMax(dsrc, scratch) == 3.0f);
        const std::vector<std::string> log = standinLog();
        CHILD_CHECK(checks, linesStartingWith(log, "cuParamSetv dAbsMaxReduce<128>") ==
                                (std::vector<std::string>{"cuParamSetv dAbsMaxReduce<128> 0 8",
                                                          "cuParamSetv dAbsMaxReduce<128> 8 8"}));
        CHILD_CHECK(checks,
                    linesStartingWith(log, "cuParamSeti dAbsMaxReduce<128>") ==
                        (std::vector<std::string>{"cuParamSeti dAbsMaxReduce<128> 16 256"}));
        CHILD_CHECK(checks, linesStartingWith(log, "cuParamSeti dAbsMaxReduce<2>") ==
                                (std::vector<std::string>{"cuParamSeti dAbsMaxReduce<2> 16 2"}));
        CHILD_CHECK(checks,
                    linesStartingWith(log, "cuFuncSetBlockShape") ==
                        (std::vector<std::string>{"cuFuncSetBlockShape dAbsMaxReduce<128> 128 1 1",
                                                  "cuFuncSetBlockShape dAbsMaxReduce<2> 2 1 1"}));
        CHILD_CHECK(checks, linesStartingWith(log, "cuMemcpyDtoH") ==
                                (std::vector<std::string>{"cuMemcpyDtoH 4"}));
        // The scratch grew to hold both passes' partials (2 + 1).
        CHILD_CHECK(checks, scratch.paddedCount() >= 3);

        // n = 0: 0, no launch.
        CUDAFloatGrid empty;
        standinStartLog();
        CHILD_CHECK(checks, CUDAFieldKernels::absMax(empty, scratch) == 0.0f);
        CHILD_CHECK(checks, standinLog().empty());

        // The source as its own scratch is refused, not raced.
        CHILD_CHECK(checks, std::isnan(CUDAFieldKernels::absMax(dsrc, dsrc)));
        // A failed pass or download is NaN, never a value, and a counted failure: the
        // caller tells it from a NaN of the field's.
        for (const char* entry : {"cuLaunchGrid", "cuMemcpyDtoH"}) {
            const long before = fmr::deviceFailures();
            standinFailNth(entry, 1, 719);
            CHILD_CHECK(checks, std::isnan(CUDAFieldKernels::absMax(dsrc, scratch)));
            checks.check(fmr::deviceFailures() == before + 1, __LINE__, entry);
        }
        FloatGrid withNaN(200, 1);
        withNaN[7] = std::numeric_limits<float>::quiet_NaN();
        dsrc.upload(withNaN);
        const long before = fmr::deviceFailures();
        CHILD_CHECK(checks, std::isnan(CUDAFieldKernels::absMax(dsrc, scratch)));
        CHILD_CHECK(checks, fmr::deviceFailures() == before);
    }));
}

// A kernel set-up call the driver refuses leaves the previous launch's value in the
// parameter block (or the previous shape, shared size, texture): the launch must not
// go out on it. Each refusal is logged, counted and reported, and the next operation,
// which sets everything again, runs.
TEST(CUDAFieldKernels, ARefusedSetUpCallStopsItsLaunch) {
    struct SetUpCase {
        const char* entry;
        bool reduction;  // the refused call belongs to absMax, else to setMasked
    };
    const SetUpCase cases[] = {{"cuParamSeti", false},        {"cuParamSetf", false},
                               {"cuParamSetv", false},        {"cuParamSetSize", false},
                               {"cuParamSetTexRef", false},   {"cuFuncSetBlockShape", false},
                               {"cuFuncSetSharedSize", true}, {"cuParamSetv", true},
                               {"cuParamSeti", true},         {"cuFuncSetBlockShape", true}};
    for (const SetUpCase& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + (c.reduction ? " of absMax" : " of setMasked"));
        const ChildRun run = onDevice([&c](Checks& checks) {
            const FloatGrid start = noise(kW, kH, 8);
            CUDAFloatGrid dst = upload(start), mask = upload(noise(kW, kH, 10)), scratch;
            // The row padding cleared: the reduction reads it too.
            CUDAFloatGrid src(kW, kH);
            src.clear();
            FloatGrid values = noise(kW, kH, 9, 0.5f);
            values(3, 5) = -1.0f;
            src.upload(values);
            CHILD_CHECK(checks, CUDAFieldKernels::init());
            const long failures = fmr::deviceFailures();
            const long launches = fmr::failedLaunches();
            standinFailNth(c.entry, 1, 999);
            standinStartLog();
            if (c.reduction) {
                CHILD_CHECK(checks, std::isnan(CUDAFieldKernels::absMax(src, scratch)));
            } else {
                CHILD_CHECK(checks, !CUDAFieldKernels::setMasked(dst, src, mask, 0.0f));
                CHILD_CHECK(checks, differences(download(dst), start) == 0);
            }
            // Only the reduction's passes that were set up in full go out.
            const auto sent = linesStartingWith(standinLog(), "cuLaunchGrid");
            CHILD_CHECK(checks, c.reduction ? sent.size() < 3 : sent.empty());
            CHILD_CHECK(checks, fmr::deviceFailures() > failures);
            CHILD_CHECK(checks, fmr::failedLaunches() == launches + 1);

            const long after = fmr::deviceFailures();
            if (c.reduction) {
                CHILD_CHECK(checks, CUDAFieldKernels::absMax(src, scratch) == 1.0f);
            } else {
                CHILD_CHECK(checks, CUDAFieldKernels::setMasked(dst, src, mask, 0.0f));
            }
            CHILD_CHECK(checks, fmr::deviceFailures() == after);
        });
        expectClean(run);
        EXPECT_TRUE(run.has(std::string(c.entry) + " returned 999"));
        EXPECT_EQ(run.has("dSetMasked: Failed to launch CUDA kernel"), !c.reduction);
    }
}

TEST(CUDAFieldKernels, LaunchProtocolOfAxpy) {
    const ChildRun run = onDevice([](Checks& checks) {
        // 100 floats a row pitch to 128: a padded count of 8,448 over 66 rows.
        CUDAFloatGrid out(100, 66), x(100, 66), y(100, 66);
        CHILD_CHECK(checks, out.paddedCount() == 8448);
        CHILD_CHECK(checks, CUDAFieldKernels::init());
        standinStartLog();
        CHILD_CHECK(checks, CUDAFieldKernels::axpy(out, 2.5f, x, y));
        const std::vector<std::string> expected = {
            "cuParamSeti daxpy 0 8448",
            "cuParamSetv daxpy 8 8",
            "cuParamSetf daxpy 16 2.5",
            "cuParamSetv daxpy 24 8",
            "cuParamSetv daxpy 32 8",
            "cuParamSetSize daxpy 40",
            "cuFuncSetBlockShape daxpy 128 1 1",
            "cuLaunchGrid daxpy 66 1",
        };
        CHILD_CHECK(checks, standinLog() == expected);
    });
    expectClean(run);
}

TEST(CUDAFieldKernels, FailuresAreReportedNotSkipped) {
    const ChildRun run = onDevice([](Checks& checks) {
        CUDAFloatGrid g(64, 8), h(64, 8), mask(64, 8);
        // A failed launch is logged, counted and returned.
        const long before = fmr::failedLaunches();
        standinFailNth("cuLaunchGrid", 1, 719);
        CHILD_CHECK(checks, !CUDAFieldKernels::setMax(g, 0.0f));
        CHILD_CHECK(checks, fmr::failedLaunches() == before + 1);
        // setXBorders launches its second kernel after a failed first.
        standinFailNth("cuLaunchGrid", 1, 719);
        standinStartLog();
        CHILD_CHECK(checks, !CUDAFieldKernels::setXBorders(g));
        CHILD_CHECK(checks, linesStartingWith(standinLog(), "cuLaunchGrid").size() == 2);

        // A grid the texture cannot take at offset 0: no launch.
        CUDAFloatGrid shifted;
        shifted.borrow(g.data + 4, g.pitch, 60, 7);
        standinStartLog();
        CHILD_CHECK(checks, !CUDAFieldKernels::setMasked(shifted, h, mask, 0.5f));
        CHILD_CHECK(checks, linesStartingWith(standinLog(), "cuLaunchGrid").empty());
    });
    expectClean(run);
    EXPECT_TRUE(run.has("cuLaunchGrid returned 719"));
    EXPECT_TRUE(run.has("Failed to launch CUDA kernel"));
    EXPECT_TRUE(run.has("cuTexRefSetAddress returned offset 4"));
    EXPECT_TRUE(run.has("SetMasked: cuTexRefSetAddress failed"));
}

TEST(CUDAFieldKernels, ModuleThatFailsHalfWayIsUnloadedAndRetried) {
    const ChildRun run = onDevice([](Checks& checks) {
        // A damaged module does not load.
        static const std::string damaged = std::string(fmr::fieldKernelsModule()).substr(0, 2000);
        fmr::setKernelModulesForTesting(damaged.c_str(), nullptr);
        CHILD_CHECK(checks, !CUDAFieldKernels::init());
        CHILD_CHECK(checks, standinLiveModules() == 0);

        // A module lacking one kernel loads, fails at that lookup and is unloaded.
        static std::string lacking =
            std::string(fmr::fieldKernelsModule() ? fmr::fieldKernelsModule() : "");
        fmr::setKernelModulesForTesting(nullptr, nullptr);
        useKernelModules();
        lacking = fmr::fieldKernelsModule();
        // (dConvolveY's entry renamed to a second dConvolveX: the module parses and
        // loads, and only the lookup of dConvolveY fails.)
        const std::string entry = ".entry _Z10dConvolveYiiiiPf(";
        const std::size_t at = lacking.find(entry);
        CHILD_CHECK(checks, at != std::string::npos);
        if (at == std::string::npos) return;
        lacking.replace(at, entry.size(), ".entry _Z10dConvolveXiiiiPf(");
        fmr::setKernelModulesForTesting(lacking.c_str(), nullptr);
        standinStartLog();
        for (int attempt = 0; attempt < 3; ++attempt)
            CHILD_CHECK(checks, !CUDAFieldKernels::init());
        CHILD_CHECK(
            checks,
            linesStartingWith(standinLog(), "cuModuleGetFunction _Z10dConvolveYiiiiPf").size() ==
                3);
        CHILD_CHECK(checks, standinLiveModules() == 0);
        CHILD_CHECK(checks, standinCalls("cuModuleLoadData") == 4);

        // With the whole module it loads once and stays loaded.
        fmr::setKernelModulesForTesting(nullptr, nullptr);
        useKernelModules();
        CHILD_CHECK(checks, CUDAFieldKernels::init() && CUDAFieldKernels::init());
        CHILD_CHECK(checks, standinLiveModules() == 1);
        CHILD_CHECK(checks, standinCalls("cuModuleLoadData") == 5);
    });
    expectClean(run);
    EXPECT_EQ(run.count("Failed to load cubin module"), 4);
}

// Reading the effect parameters into the solver record and the source scales, at a
// frame's time, through the host's check-outs; the grid size and the cache size a
// run derives from its parameters.

#include "host/ParameterReading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "fluid/SimulationParameters.h"
#include "host/PluginContext.h"
#include "model/ParamIndex.h"

namespace {

hosttest::TestHome testHome;

using effecttest::EffectHost;
using effecttest::FailingCheckout;

TEST(ParameterReading, TheDefaultsGiveTheSolverRecordAndScales) {
    EffectHost effect(fmrhost::HostProject::builtInScene());
    fmr::SimulationParameters parameters;
    InputScales scales;
    ASSERT_EQ(
        effect.inside([&](PF_InData* in) { return updateParameters(0, in, parameters, scales); }),
        PF_Err_NONE);

    // The expected values here are float constants widened to double (0.1f becomes
    // 0.10000000149011612, 9.7f becomes 9.6999998092651367), so exact equality holds only if the
    // reading keeps the float value as it is.
    EXPECT_EQ(parameters.densityDissipation, 0.10000000149011612);
    EXPECT_EQ(parameters.burnRate, 0.5);
    EXPECT_EQ(parameters.expansion, 2.0);
    EXPECT_EQ(parameters.heatCreation, 1000.0);
    EXPECT_EQ(parameters.sootCreation, 1.0);
    EXPECT_EQ(parameters.cooling, 1000.0);
    EXPECT_EQ(parameters.gravity, 9.6999998092651367);
    EXPECT_EQ(parameters.buoyancy, -0.027400000020861626);
    EXPECT_EQ(parameters.heatDiffusion, 20.0);
    EXPECT_EQ(parameters.vorticity, 0.0);
    EXPECT_EQ(parameters.domainType, 2.0);
    EXPECT_EQ(parameters.burnModel, 1);
    EXPECT_TRUE(parameters.velocityAdditive);
    EXPECT_EQ(scales.timeScale, 1.0);
    EXPECT_EQ(scales.densityScale, 1.0);
    EXPECT_EQ(scales.fuelScale, 1.0);
    // Every parameter checked out during the read must have been checked in again; a count above
    // zero would mean a leaked check-out.
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty());
}

TEST(ParameterReading, ResolutionScaleDividesBothVelocityScalesAndOtherScalesPassAsTheyAre) {
    EffectHost effect(fmrhost::HostProject::builtInScene());
    // Resolution scale 2 divides velocity 1 into 0.5 and obstacle velocity 10 into 5, while
    // temperature, divergence and time scales come back unchanged.
    effect.fx->setValue(ParamResolutionScale, 2.0);
    effect.fx->setValue(ParamVelocityScale, 1.0);
    effect.fx->setValue(ParamObstVelocityScale, 10.0);
    effect.fx->setValue(ParamTempScale, -273.0);
    effect.fx->setValue(ParamDivScale, 0.25);
    effect.fx->setValue(ParamObstacleHasVelocity, 1.0);
    effect.fx->setValue(ParamDomainType, 3.0);
    effect.fx->setValue(ParamTimeScale, 0.5);
    fmr::SimulationParameters parameters;
    InputScales scales;
    ASSERT_EQ(
        effect.inside([&](PF_InData* in) { return updateParameters(0, in, parameters, scales); }),
        PF_Err_NONE);
    EXPECT_EQ(scales.velocityScale, 0.5);
    EXPECT_EQ(scales.obstacleVelocityScale, 5.0);
    EXPECT_EQ(scales.temperatureScale, -273.0);
    EXPECT_EQ(scales.divergenceScale, 0.25);
    EXPECT_TRUE(scales.obstacleHasVelocity);
    EXPECT_EQ(scales.timeScale, 0.5);
    // A domain type of 3.0 is read back as 0.0, the same as the 99.0 row in the out-of-range test
    // below.
    EXPECT_EQ(parameters.domainType, 0.0);
}

// Values a project can carry but no control can set: each row's parameter is set
// outside its range and read as its range's end (or its default, for NaN).
TEST(ParameterReading, ValuesOutsideTheirRangesAreReadHeldToThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ParamIndex index;
        double value;
        // Each row's predicate checks only the field its parameter lands in, so one failing row
        // does not hide the others.
        std::function<bool(const fmr::SimulationParameters&, const InputScales&)> read;
    };
    using P = const fmr::SimulationParameters&;
    using S = const InputScales&;
    // All rows are set on one effect before a single read, so each row must name a different
    // parameter or a later row would overwrite an earlier one.
    const Case cases[] = {
        // "Resolution Scale" 0.5 doubles the velocity scales of 1 and 10.
        {ParamResolutionScale, 1e-300,
         [](P, S s) { return s.velocityScale == 2.0 && s.obstacleVelocityScale == 20.0; }},
        {ParamGravity, 1e38, [](P p, S) { return p.gravity == 100.0; }},
        {ParamBuoyancy, -1e9, [](P p, S) { return p.buoyancy == double(-20.0f / -50.0f); }},
        {ParamDensityDissipation, 1000.0, [](P p, S) { return p.densityDissipation == 1.0; }},
        {ParamHeatCreation, -5.0, [](P p, S) { return p.heatCreation == 0.0; }},
        {ParamVorticity, nan, [](P p, S) { return p.vorticity == 0.0; }},
        {ParamDomainType, 99.0, [](P p, S) { return p.domainType == 0.0; }},  // "closed"
        {ParamBurnModel, -1.0, [](P p, S) { return p.burnModel == 0; }},      // "oxidized"
        {ParamTimeScale, 0.0, [](P, S s) { return s.timeScale == double(0.01f); }},
        {ParamTempScale, nan, [](P, S s) { return s.temperatureScale == 100.0; }},
        {ParamFuelScale, 1e300, [](P, S s) { return s.fuelScale == 10.0; }},
        {ParamDivScale, -1.0, [](P, S s) { return s.divergenceScale == 0.0; }},
    };
    EffectHost effect(fmrhost::HostProject::builtInScene());
    // These fixed numerators make the resolution-scale row checkable: 1e-300 is held to 0.5,
    // giving 1 / 0.5 = 2 and 10 / 0.5 = 20.
    effect.fx->setValue(ParamVelocityScale, 1.0);
    effect.fx->setValue(ParamObstVelocityScale, 10.0);
    for (const Case& c : cases) effect.fx->setValue(c.index, c.value);
    fmr::SimulationParameters parameters;
    InputScales scales;
    ASSERT_EQ(
        effect.inside([&](PF_InData* in) { return updateParameters(0, in, parameters, scales); }),
        PF_Err_NONE);
    // The parameter index is streamed into the failure message to name which row went wrong.
    for (const Case& c : cases) EXPECT_TRUE(c.read(parameters, scales)) << "parameter " << c.index;
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
}

TEST(ParameterReading, AChangedRAMBudgetOutsideItsRangeIsHeldToIt) {
    EffectHost effect(fmrhost::HostProject::builtInScene());
    effect.fx->setValue(ParamRAMCacheSize, 1e12);
    // The cache limit comes from the host's change path rather than from updateParameters, so the
    // change must be reported before the context is inspected.
    ASSERT_EQ(effect.host.changeParam(*effect.fx, ParamRAMCacheSize), PF_Err_NONE);
    std::uint64_t limit = 0;
    effect.inside([&](PF_InData* in) {
        limit = EffectHost::contextOf(in)->frameCache().memoryLimit;
        return PF_Err_NONE;
    });
    // 1e12 megabytes is held to 8000, which shifted by 20 gives 8388608000 bytes.
    EXPECT_EQ(limit, 8000ull << 20);
}

TEST(ParameterReading, KeyframedValuesAreReadAtTheGivenTime) {
    EffectHost effect(fmrhost::HostProject::builtInScene());
    // Expansion is keyed from 1 at time 0 to 3 at one second, so a reading at time 0 would give 1
    // instead.
    effect.fx->setKeys(ParamExpansion, {{0.0, 1.0}, {1.0, 3.0}});
    fmr::SimulationParameters parameters;
    InputScales scales;
    // Frame 25 at 25 fps is one second in.
    ASSERT_EQ(effect.inside([&](PF_InData* in) {
        return updateParameters(25 * in->time_step, in, parameters, scales);
    }),
              PF_Err_NONE);
    // Reading exactly on the second key gives its value with no interpolation, so a wrong time
    // would show up as a value other than 3.
    EXPECT_EQ(parameters.expansion, 3.0);
}

TEST(ParameterReading, AFailedCheckOutEndsTheReadingWithTheHostErrorAndLeavesNothingOut) {
    EffectHost effect(fmrhost::HostProject::builtInScene());
    fmr::SimulationParameters parameters;
    // These sentinels differ from the defaults, so any write to either field after the failure
    // would be seen.
    parameters.burnRate = 7.0;
    parameters.heatCreation = 8.0;
    InputScales scales;
    const PF_Err err = effect.inside([&](PF_InData* in) {
        PF_InData failing = FailingCheckout::failing(in, ParamBurnRate, PF_Err_INVALID_INDEX);
        return updateParameters(0, &failing, parameters, scales);
    });
    EXPECT_EQ(err, PF_Err_INVALID_INDEX);
    // This field keeps its default, which shows it was read; that places density dissipation
    // before burn rate in the reading order.
    EXPECT_EQ(parameters.densityDissipation, 0.10000000149011612);  // read before the failure
    EXPECT_EQ(parameters.burnRate, 7.0);  // the failed row and every later one unread
    EXPECT_EQ(parameters.heatCreation, 8.0);
    // Even when reading stops at a failure, the check-outs already taken are returned.
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty());
}

TEST(ParameterReading, GridSizeTruncatesAndKeepsAtLeastOneCell) {
    struct Case {
        A_long w, h;
        double scale;
        std::uint32_t gw, gh;
    } cases[] = {
        {420, 240, 1.5, 280, 160},
        {420, 240, 1.6, 262, 150},
        {420, 240, 1.0, 420, 240},
        {1, 3, 6.0, 1, 1},  // smaller than the scale: still one cell
        {0, 0, 1.0, 1, 1},
        {100, 50, 0.0, 100, 50},  // not a usable scale: taken as 1
        {100, 50, std::numeric_limits<double>::quiet_NaN(), 100, 50},
    };
    for (const Case& c : cases) {
        // A zero or NaN scale behaves like 1, and any result of zero is raised to one cell.
        const GridSize g = gridSizeFor(c.w, c.h, c.scale);
        EXPECT_EQ(g.width, c.gw) << c.w << "x" << c.h << " at " << c.scale;
        EXPECT_EQ(g.height, c.gh) << c.w << "x" << c.h << " at " << c.scale;
    }
}

TEST(ParameterReading, CacheSizeInMegabytesBecomesBytesIn64Bits) {
    EXPECT_EQ(cacheBytesFromMegabytes(250.0), 250ull << 20);
    // 4096 megabytes is 2^32 bytes, one past the 32-bit range, so this row fails unless the result
    // is 64-bit.
    EXPECT_EQ(cacheBytesFromMegabytes(4096.0), 1ull << 32);
    // Fractional megabytes are dropped, so 8000.9 truncates to 8000.
    EXPECT_EQ(cacheBytesFromMegabytes(8000.9), 8000ull << 20);
    EXPECT_EQ(cacheBytesFromMegabytes(-1.0), 0u);
    EXPECT_EQ(cacheBytesFromMegabytes(std::numeric_limits<double>::quiet_NaN()), 0u);
    // A huge input is held to 4294967295 megabytes before the shift, and the result still fits in
    // 64 bits.
    EXPECT_EQ(cacheBytesFromMegabytes(1e300), 4294967295ull << 20);
}

}  // namespace

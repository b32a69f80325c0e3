// Reading the render parameters into a RenderSettings record through the host's
// check-outs: the defaults, values that combine (velocity over resolution scale, the
// blur over the frame length), and a check-out failing at every step.

#include "host/RenderParams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "EffectHarness.h"
#include "RenderTestSupport.h"
#include "model/ParamIndex.h"

namespace {

// A namespace-scope object, so it is built before any test here runs and lasts until the process
// ends.
hosttest::TestHome testHome;

using effecttest::EffectHost;
using effecttest::FailingCheckout;

// Flattens the gradient's linked keys into five floats each (red, green, blue, alpha, position) in
// list order; two gradients compare equal only with the same keys in the same order, and a
// gradient with no first key gives an empty vector.
std::vector<float> keysOf(const ColorGradient& g) {
    std::vector<float> keys;
    for (const ColorGradientKey* k = g.first; k; k = k->next)
        keys.insert(keys.end(), {k->red, k->green, k->blue, k->alpha, k->position});
    return keys;
}

// Each read value is checked against its default; the three gradients are compared key by key with
// ones built by the render test helpers; afterwards nothing may stay checked out and the host may
// have recorded no problem.
TEST(RenderParams, TheDefaultsGiveTheFirstModeOpaqueAlphaAndTheBuiltInGradients) {
    EffectHost effect(fmrhost::HostProject::builtInScene());
    RenderSettings s;
    ASSERT_EQ(
        effect.inside([&](PF_InData* in) { return readRenderParams(in->current_time, in, s); }),
        PF_Err_NONE);
    EXPECT_EQ(s.renderMode, RenderAllSources);
    EXPECT_EQ(s.alphaMode, AlphaOpaque);
    EXPECT_EQ(s.maxVelocity, 20.0f);
    EXPECT_EQ(s.refractionScale, 0.25f);
    EXPECT_EQ(s.refractionSmoothness, 3.0f);
    EXPECT_EQ(s.alphaFalloff, 0.0f);
    EXPECT_EQ(s.motionBlur, 0.0f);
    RenderSettings want;
    rendertest::setFireRamp(want.temperatureColors);
    rendertest::setGradient(want.densityColors, {{0.0f, {0, 0, 0, 0}}, {1.0f, {1, 1, 1, 1}}});
    rendertest::setGradient(want.fuelColors, {{0.0f, {0, 0, 0, 0}}, {1.0f, {0, 0, 1, 1}}});
    EXPECT_EQ(keysOf(s.temperatureColors), keysOf(want.temperatureColors));
    EXPECT_EQ(keysOf(s.densityColors), keysOf(want.densityColors));
    EXPECT_EQ(keysOf(s.fuelColors), keysOf(want.fuelColors));
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty());
}

// Popup 7 reads as RenderVelocity and popup 1 as AlphaSource. Max velocity 30 at resolution scale
// 2 reads as 30 / 2 = 15. The blur is time scale × blur × frame length, so 2 × 2.5 × 1/25 = 0.2.
TEST(RenderParams, VelocityIsPerResolutionScaleAndTheBlurSpansTheFrameLength) {
    EffectHost effect(fmrhost::HostProject::builtInScene());
    effect.fx->setValue(ParamRenderMode, 7.0);
    effect.fx->setValue(ParamAlphaMode, 1.0);
    effect.fx->setValue(ParamResolutionScale, 2.0);
    effect.fx->setValue(ParamMaxVelocity, 30.0);
    effect.fx->setValue(ParamTimeScale, 2.0);
    effect.fx->setValue(ParamMotionBlur, 2.5);
    effect.fx->setValue(ParamAlphaFalloff, 0.8);
    RenderSettings s;
    // A copy of the command's input, so the expected blur uses the frame length the host really
    // gave rather than an assumed 25 fps.
    PF_InData seen{};
    ASSERT_EQ(effect.inside([&](PF_InData* in) {
        seen = *in;
        return readRenderParams(in->current_time, in, s);
    }),
              PF_Err_NONE);
    EXPECT_EQ(s.renderMode, RenderVelocity);
    EXPECT_EQ(s.alphaMode, AlphaSource);
    EXPECT_EQ(s.maxVelocity, 15.0f);
    EXPECT_EQ(s.alphaFalloff, 0.8f);
    // The same arithmetic in doubles and then cast to float, so the check is exact.
    EXPECT_EQ(s.motionBlur, float(2.0 * 2.5 * double(seen.time_step) / double(seen.time_scale)));
    EXPECT_NEAR(s.motionBlur, 0.2f, 1e-7f);  // 25 frames a second
}

// Each value lands past one end of its range and must read as that end.
TEST(RenderParams, ValuesOutsideTheirRangesAreReadHeldToThem) {
    EffectHost effect(fmrhost::HostProject::builtInScene());
    effect.fx->setValue(ParamRenderMode, 99.0);  // beyond the last mode: "Velocity"
    effect.fx->setValue(ParamAlphaMode, 0.0);    // before the first: "Source"
    effect.fx->setValue(ParamResolutionScale, 0.0);
    effect.fx->setValue(ParamMaxVelocity, 1e9);
    effect.fx->setValue(ParamRefractionScale, -5.0);
    effect.fx->setValue(ParamRefractionSmoothness, 0.0);
    effect.fx->setValue(ParamAlphaFalloff, std::numeric_limits<double>::quiet_NaN());
    effect.fx->setValue(ParamTimeScale, 1e6);
    effect.fx->setValue(ParamMotionBlur, 50.0);
    RenderSettings s;
    ASSERT_EQ(
        effect.inside([&](PF_InData* in) { return readRenderParams(in->current_time, in, s); }),
        PF_Err_NONE);
    EXPECT_EQ(s.renderMode, RenderVelocity);
    EXPECT_EQ(s.alphaMode, AlphaSource);
    // The velocity bound of 200 is divided by resolution scale 0, which is held to 0.5, giving
    // 400.
    EXPECT_EQ(s.maxVelocity, 400.0f);  // 200 at "Resolution Scale" 0.5
    EXPECT_EQ(s.refractionScale, -1.0f);
    EXPECT_EQ(s.refractionSmoothness, 1.0f);
    EXPECT_EQ(s.alphaFalloff, 0.0f);
    // Time scale 1e6 is held to 100 and blur 50 to 3, so 100 × 3 × 1/25 = 12.
    EXPECT_EQ(s.motionBlur, float(100.0 * 3.0 / 25.0));
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
}

// A check-out failing at each parameter in turn: its error comes back, nothing stays
// checked out, the parameters before it were read and the ones after it were not.
TEST(RenderParams, AFailingCheckOutEndsTheReadingWithItsErrorAndNothingHeld) {
    // A parameter in reading order, and a check that is true when the field it fills holds its
    // default.
    struct Step {
        ParamIndex index;
        std::function<bool(const RenderSettings&)> read;
    };
    const std::vector<Step> steps = {
        {ParamRenderMode, [](const RenderSettings& s) { return s.renderMode == RenderAllSources; }},
        {ParamAlphaMode, [](const RenderSettings& s) { return s.alphaMode == AlphaOpaque; }},
        {ParamResolutionScale, [](const RenderSettings&) { return true; }},
        {ParamMaxVelocity, [](const RenderSettings& s) { return s.maxVelocity == 20.0f; }},
        {ParamRefractionScale, [](const RenderSettings& s) { return s.refractionScale == 0.25f; }},
        {ParamRefractionSmoothness,
         [](const RenderSettings& s) { return s.refractionSmoothness == 3.0f; }},
        {ParamAlphaFalloff, [](const RenderSettings& s) { return s.alphaFalloff == 0.0f; }},
        {ParamTimeScale, [](const RenderSettings&) { return true; }},
        {ParamMotionBlur, [](const RenderSettings& s) { return s.motionBlur == 0.0f; }},
        {ParamDensityColor, [](const RenderSettings& s) { return s.densityColors.count == 2; }},
        {ParamTempColor, [](const RenderSettings& s) { return s.temperatureColors.count == 28; }},
        {ParamFuelColor, [](const RenderSettings& s) { return s.fuelColors.count == 2; }},
    };
    // One instance serves every round. The open check-out count must come back to 0 each round, so
    // a check-out left held shows up at the step that left it.
    EffectHost effect(fmrhost::HostProject::builtInScene());
    for (std::size_t failing = 0; failing < steps.size(); ++failing) {
        // Sentinels 99 and -7 differ from every default, so a field's check passes only if the
        // reading wrote to it.
        RenderSettings s;  // every field differs from what the defaults give
        s.renderMode = s.alphaMode = 99;
        s.maxVelocity = s.refractionScale = s.refractionSmoothness = s.alphaFalloff = s.motionBlur =
            -7.0f;
        const PF_Err err = effect.inside([&](PF_InData* in) {
            // A copy of the input whose check-out of this one parameter returns the given error.
            const PF_InData failingIn =
                FailingCheckout::failing(in, steps[failing].index, PF_Err_OUT_OF_MEMORY);
            return readRenderParams(in->current_time, &failingIn, s);
        });
        EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY) << "failing at step " << failing;
        EXPECT_EQ(effect.fx->openCheckouts(), 0u) << "failing at step " << failing;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].index == ParamResolutionScale || steps[i].index == ParamTimeScale)
                continue;
            // Fields before the failing step are read and the rest keep their sentinels. For
            // example, failing at step 3 (max velocity) leaves render and alpha modes read, while
            // max velocity stays at -7 and no gradient is read.
            EXPECT_EQ(steps[i].read(s), i < failing)
                << "failing at step " << failing << ", step " << i;
        }
    }
    // No round of failures may leave a problem recorded by the host.
    EXPECT_TRUE(effect.host.problems().empty());
}

}  // namespace

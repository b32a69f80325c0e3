// Source-layer import: layer pixels at grid size become source grids with the values
// the conversions promise (the temperature layer's alpha its source mask); absent
// layers leave cleared grids; the host half checks out and in what it should, also when
// a check-out fails.

#include "host/LayerImport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "host/PluginContext.h"
#include "model/ParamIndex.h"
#include "sim/Simulation2D.h"

namespace {

hosttest::TestHome testHome;

constexpr std::uint32_t kW = 6, kH = 4;

// A layer of one 8-bit (or 16-bit, float) pixel everywhere, at grid size.
template <typename Pixel>
struct Layer {
    explicit Layer(Pixel p) : pixels(kW * kH, p) {}
    ImageBuffer view() { return ImageBuffer::wrap(pixels.data(), kW, kH, kW * sizeof(Pixel)); }
    std::vector<Pixel> pixels;
};

float interior(const fmr::FloatGrid& grid, std::uint32_t x, std::uint32_t y) {
    return grid.data[(y + 1) * (kW + 2) + x + 1];
}

class LayerImportTest : public ::testing::Test {
protected:
    void SetUp() override { context.simulation->resize(kW, kH, true); }
    fmr::Simulation2D& sim() { return *context.simulation; }
    PluginContext context;
    ImportSettings settings;
};

TEST_F(LayerImportTest, EightBitLuminanceTimesAlphaAtGridSize) {
    struct Case {
        PF_Pixel8 pixel;
        float density;
    } cases[] = {
        {{255, 255, 255, 255}, 1.0f},     {{128, 255, 255, 255}, 0.501960814f},
        {{0, 255, 255, 255}, 0.0f},       {{255, 255, 0, 0}, 0.300000012f},
        {{255, 0, 255, 0}, 0.589999974f}, {{255, 0, 0, 255}, 0.110000007f},
    };
    settings.densityScale = 1.0f;  // "Density Scale" 100
    for (const Case& c : cases) {
        Layer<PF_Pixel8> layer(c.pixel);
        SourceLayerViews views;
        views.density = layer.view();
        importInputs(context, &views, LayerDepth::Bits8, settings);
        EXPECT_TRUE(sim().densityEnabled);
        EXPECT_FLOAT_EQ(interior(sim().densitySource, 0, 0), c.density)
            << int(c.pixel.alpha) << " " << int(c.pixel.red);
        EXPECT_EQ(interior(sim().densitySource, kW - 1, kH - 1),
                  interior(sim().densitySource, 0, 0));
        EXPECT_EQ(sim().densitySource.data[0], 0.0f);  // the ghost ring is never written
    }
}

// The temperature layer's alpha is the source mask, cell by cell and not scaled; its
// luminance times alpha, times "Temp. Scale", is the source. Alpha grows from cell to
// cell, so a mask taken from anything else (the luminance, a constant, a neighbour)
// shows.
template <typename Pixel>
void expectTemperatureMaskFollowsAlpha(PluginContext& context, LayerDepth depth,
                                       std::array<float, 3> rgb, float alphaStep, float s) {
    std::vector<Pixel> pixels(kW * kH);
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
        using Channel = decltype(Pixel::alpha);
        pixels[i] = {Channel(float(i) * alphaStep), Channel(rgb[0]), Channel(rgb[1]),
                     Channel(rgb[2])};
    }
    SourceLayerViews views;
    views.temperature = ImageBuffer::wrap(pixels.data(), kW, kH, kW * sizeof(Pixel));
    ImportSettings settings;
    settings.temperatureScale = 2.0f;
    importInputs(context, &views, depth, settings);
    const fmr::Simulation2D& sim = *context.simulation;
    EXPECT_TRUE(sim.temperatureEnabled);
    const double luma = (0.3 * rgb[0] + 0.59 * rgb[1] + 0.11 * rgb[2]) * s;
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            const double alpha = double(x + kW * y) * alphaStep * s;
            EXPECT_NEAR(interior(sim.temperatureSourceMask, x, y), alpha, 1e-6)
                << int(depth) << " at " << x << ", " << y;
            EXPECT_NEAR(interior(sim.temperatureSource, x, y), alpha * luma * 2.0, 1e-5)
                << int(depth) << " at " << x << ", " << y;
        }
}

TEST_F(LayerImportTest, TheTemperatureLayersAlphaIsItsSourceMaskInEachDepth) {
    expectTemperatureMaskFollowsAlpha<PF_Pixel8>(context, LayerDepth::Bits8, {200, 100, 50}, 10.0f,
                                                 1.0f / 255.0f);
    expectTemperatureMaskFollowsAlpha<PF_Pixel16>(context, LayerDepth::Bits16, {32768, 16384, 8192},
                                                  1000.0f, 1.0f / 32768.0f);
    expectTemperatureMaskFollowsAlpha<PF_PixelFloat>(context, LayerDepth::Float, {0.8f, 0.4f, 0.2f},
                                                     1.0f / 32, 1.0f);
}

TEST_F(LayerImportTest, EightBitVelocityCentresOn127AndMasksAboveHalfAlpha) {
    struct Case {
        PF_Pixel8 pixel;
        float u, v, mask;
    } cases[] = {
        {{255, 127, 127, 0}, 0.0f, 0.0f, 1.0f}, {{255, 255, 127, 0}, 1.00787401f, 0.0f, 1.0f},
        {{255, 0, 127, 0}, -1.0f, 0.0f, 1.0f},  {{255, 127, 255, 0}, 0.0f, -1.00787401f, 1.0f},
        {{127, 255, 255, 0}, 0.0f, 0.0f, 0.0f},  // 127 · 1/254 is exactly one half: not above it
        {{128, 127, 127, 0}, 0.0f, 0.0f, 1.0f},
    };
    settings.velocityScale = 1.0f;
    for (const Case& c : cases) {
        Layer<PF_Pixel8> layer(c.pixel);
        SourceLayerViews views;
        views.velocity = layer.view();
        importInputs(context, &views, LayerDepth::Bits8, settings);
        EXPECT_TRUE(sim().velocityEnabled);
        EXPECT_FLOAT_EQ(interior(sim().velocitySourceU, 2, 1), c.u)
            << int(c.pixel.alpha) << " " << int(c.pixel.red);
        EXPECT_FLOAT_EQ(interior(sim().velocitySourceV, 2, 1), c.v)
            << int(c.pixel.alpha) << " " << int(c.pixel.green);
        EXPECT_EQ(interior(sim().velocitySourceMask, 2, 1), c.mask) << int(c.pixel.alpha);
    }
}

TEST_F(LayerImportTest, ObstaclesAreSolidAboveHalfAlphaInEachDepth) {
    for (auto [alpha, solid] : {std::pair{127, 0.0f}, std::pair{128, 1.0f}}) {
        Layer<PF_Pixel8> layer({A_u_char(alpha), 0, 0, 0});
        SourceLayerViews views;
        views.obstacle = layer.view();
        importInputs(context, &views, LayerDepth::Bits8, settings);
        EXPECT_EQ(interior(sim().obstacleSource, 1, 1), solid) << alpha;
        EXPECT_TRUE(sim().obstacleEnabled);
        EXPECT_FALSE(sim().obstacleVelocityEnabled);
        EXPECT_EQ(interior(sim().obstacleVelocitySourceU, 1, 1), 0.0f);  // no velocity asked for
    }
    for (auto [alpha, solid] : {std::pair{16384, 0.0f}, std::pair{16385, 1.0f}}) {
        Layer<PF_Pixel16> layer({A_u_short(alpha), 0, 0, 0});
        SourceLayerViews views;
        views.obstacle = layer.view();
        importInputs(context, &views, LayerDepth::Bits16, settings);
        EXPECT_EQ(interior(sim().obstacleSource, 1, 1), solid) << alpha;
    }
}

TEST_F(LayerImportTest, FloatLayersPassValuesOutsideTheUnitRangeThrough) {
    Layer<PF_PixelFloat> layer({2.0f, 1.5f, -0.5f, 0.0f});
    SourceLayerViews views;
    views.color = layer.view();
    views.fuel = layer.view();
    settings.fuelScale = 1.0f;
    importInputs(context, &views, LayerDepth::Float, settings);
    EXPECT_EQ(interior(sim().colorSourceR, 0, 0), 1.5f);
    EXPECT_EQ(interior(sim().colorSourceG, 0, 0), -0.5f);
    EXPECT_EQ(interior(sim().colorSourceA, 0, 0), 2.0f);
    EXPECT_FLOAT_EQ(interior(sim().fuelSource, 0, 0), 2.0f * (1.5f * 0.3f - 0.5f * 0.59f));
}

TEST_F(LayerImportTest, NoLayersLeaveClearedSourcesAndEveryEnableOff) {
    Layer<PF_Pixel8> layer({255, 255, 255, 255});
    SourceLayerViews full;
    for (ImageBuffer* v : {&full.density, &full.temperature, &full.fuel, &full.divergence,
                           &full.velocity, &full.obstacle, &full.color})
        *v = layer.view();
    settings.obstacleHasVelocity = true;
    importInputs(context, &full, LayerDepth::Bits8, settings);
    ASSERT_NE(interior(sim().densitySource, 0, 0), 0.0f);

    SourceLayerViews none;
    settings.useTexture = true;
    importInputs(context, &none, LayerDepth::Bits8, settings);
    for (const fmr::FloatGrid* g :
         {&sim().densitySource, &sim().temperatureSource, &sim().temperatureSourceMask,
          &sim().fuelSource, &sim().divergenceSource, &sim().velocitySourceU,
          &sim().velocitySourceMask, &sim().obstacleSource, &sim().colorSourceA})
        EXPECT_EQ(interior(*g, 3, 2), 0.0f);
    EXPECT_EQ(interior(sim().frontSource, 3, 2), std::numeric_limits<float>::infinity());
    EXPECT_FALSE(sim().densityEnabled || sim().colorEnabled || sim().temperatureEnabled ||
                 sim().fuelEnabled || sim().divergenceEnabled || sim().velocityEnabled ||
                 sim().obstacleEnabled || sim().obstacleVelocityEnabled);
    EXPECT_TRUE(sim().textureEnabled);
}

TEST_F(LayerImportTest, LayersOfAnotherSizeAreResampledToTheGrid) {
    std::vector<PF_Pixel8> big(kW * 2 * kH * 2, PF_Pixel8{255, 255, 255, 255});
    SourceLayerViews views;
    views.density = ImageBuffer::wrap(big.data(), kW * 2, kH * 2, kW * 2 * 4);
    importInputs(context, &views, LayerDepth::Bits8, settings);
    EXPECT_FLOAT_EQ(interior(sim().densitySource, kW - 1, kH - 1), 1.0f);
    EXPECT_EQ(context.importImages.densityGridField.width, kW);
    EXPECT_EQ(context.importImages.densityLayerField.width, kW * 2);
}

TEST(LayerImportHost, ACheckOutFailureChecksInTheLayersAlreadyOutAndReturnsTheError) {
    fmrhost::HostProject project = fmrhost::HostProject::builtInScene();
    effecttest::EffectHost effect(project);
    effect.fx->setLayer(ParamVelocityLayer, 2);
    int pixelWork = 0;
    const PF_Err err = effect.inside([&](PF_InData* in) -> PF_Err {
        PluginContext* context = effecttest::EffectHost::contextOf(in);
        context->simulation->resize(8, 8, true);
        PF_InData failing =
            effecttest::FailingCheckout::failing(in, ParamObstacleLayer, PF_Err_OUT_OF_MEMORY);
        return addInputs(Rational::fromPair(0, 1), Rational::fromPair(1, 25), &failing, *context,
                         ImportSettings(), [&](const std::function<void()>& work) {
                             ++pixelWork;
                             work();
                         });
    });
    EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(pixelWork, 0);  // "Use Texture" was never reached: nothing cleared, nothing imported
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty());
}

TEST(LayerImportHost, TheEmitterDiscFeedsDensityTemperatureAndFuel) {
    effecttest::EffectHost effect(fmrhost::HostProject::builtInScene());
    for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
        effect.fx->setLayer(p, 2);
    bool density = false, color = true;
    float peak = 0.0f;
    const PF_Err err = effect.inside([&](PF_InData* in) -> PF_Err {
        PluginContext* context = effecttest::EffectHost::contextOf(in);
        context->simulation->resize(std::uint32_t(in->width), std::uint32_t(in->height), true);
        const PF_Err e =
            addInputs(Rational::fromPair(0, 1), Rational::fromPair(1, 25), in, *context,
                      ImportSettings(), [](const std::function<void()>& work) { work(); });
        density = context->simulation->densityEnabled && context->simulation->temperatureEnabled &&
                  context->simulation->fuelEnabled;
        color = context->simulation->colorEnabled;
        const fmr::FloatGrid& d = context->simulation->densitySource;
        for (std::size_t i = 0; i < d.capacity; ++i) peak = std::max(peak, d.data[i]);
        return e;
    });
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_TRUE(density);
    EXPECT_FALSE(color);
    EXPECT_FLOAT_EQ(peak, 1.0f);
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty());
}

TEST(LayerImportClock, FrameIndexIsTheExactFloor) {
    EXPECT_EQ(frameIndexOf(Rational::fromPair(49, 25), Rational::fromPair(1, 25)), 49);
    EXPECT_EQ(frameIndexOf(Rational::fromPair(29, 25), Rational::fromPair(1, 25)), 29);
    EXPECT_EQ(frameIndexOf(Rational::fromPair(-1, 25), Rational::fromPair(1, 25)), 0);
    EXPECT_EQ(frameIndexOf(Rational::fromPair(1, 1), Rational::fromPair(0, 1)), 0);
}

}  // namespace

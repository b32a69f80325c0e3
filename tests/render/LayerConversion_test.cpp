// One conversion between host layers of every depth and float RGBA: the numbers the
// host names depths by, each depth read and written as its own pixel type at its own
// white, the alpha mask, and views of worlds without pixels.

#include "render/LayerConversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

// ---- Depth names ----------------------------------------------------------------

struct NameCase {
    AEGP_ProjBitDepth project;
    int bits;
    std::optional<LayerDepth> depth;
};

const NameCase kNames[] = {
    {AEGP_ProjBitDepth_8, 8, LayerDepth::Bits8},
    {AEGP_ProjBitDepth_16, 16, LayerDepth::Bits16},
    {AEGP_ProjBitDepth_32, 32, LayerDepth::Float},
    {3, 24, std::nullopt},
    {8, 0, std::nullopt},
};

TEST(LayerDepth, ProjectDepthsAndBitsPerChannelNameTheSameDepths) {
    for (const NameCase& c : kNames) {
        EXPECT_EQ(layerDepthOfProject(c.project), c.depth) << int(c.project);
        EXPECT_EQ(layerDepthOfBits(c.bits), c.depth) << c.bits;
    }
}

// ---- Conversions at each depth ------------------------------------------------------

// A layer of 2 × 1 pixels of type Pixel: white opaque, then (a, r, g, b) at half,
// quarter, eighth and zero of white.
template <typename Pixel>
struct TwoPixelLayer {
    using Channel = decltype(Pixel::alpha);
    static constexpr float white = kLayerWhite<Pixel>;
    Pixel pixels[2] = {
        {Channel(white), Channel(white), Channel(white), Channel(white)},
        {Channel(white / 2), Channel(white / 4), Channel(white / 8), Channel(0)},
    };
    ImageBuffer view() { return ImageBuffer::wrap(pixels, 2, 1, sizeof pixels); }
};

template <typename Pixel>
void expectReadAndWrittenAtItsWhite(LayerDepth depth) {
    SCOPED_TRACE(int(depth));
    TwoPixelLayer<Pixel> layer;
    ImageBuffer rgba;
    layerToFloatRGBA(depth, layer.view(), rgba);
    ASSERT_EQ(rgba.width, 2u);
    ASSERT_EQ(rgba.height, 1u);
    const float* p = rgba.floatRow(0);
    using Channel = typename TwoPixelLayer<Pixel>::Channel;
    const float white = kLayerWhite<Pixel>;
    const auto part = [&](float fraction) { return float(Channel(white * fraction)) / white; };
    // Red, green, blue, alpha: channel / white.
    const float expected[8] = {1, 1, 1, 1, part(0.25f), part(0.125f), 0, part(0.5f)};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(p[i], expected[i]) << i;

    // Back into a layer of the same depth gives the same pixels.
    TwoPixelLayer<Pixel> back;
    ImageBuffer backView = back.view();
    floatRGBAToLayer(depth, backView, rgba, 0, 0, 2, 1);
    for (int x = 0; x < 2; ++x) {
        EXPECT_EQ(back.pixels[x].alpha, layer.pixels[x].alpha) << x;
        EXPECT_EQ(back.pixels[x].red, layer.pixels[x].red) << x;
        EXPECT_EQ(back.pixels[x].green, layer.pixels[x].green) << x;
        EXPECT_EQ(back.pixels[x].blue, layer.pixels[x].blue) << x;
    }

    // Masked by itself: white alpha stays white, half alpha becomes a quarter.
    multiplyLayerAlpha(depth, backView, layer.view());
    EXPECT_EQ(back.pixels[0].alpha, layer.pixels[0].alpha);
    EXPECT_NEAR(float(back.pixels[1].alpha), white / 4, white / 255);
    EXPECT_EQ(back.pixels[1].red, layer.pixels[1].red);
}

TEST(LayerConversion, EachDepthIsReadAndWrittenAsItsOwnPixelTypeAtItsWhite) {
    expectReadAndWrittenAtItsWhite<PF_Pixel8>(LayerDepth::Bits8);
    expectReadAndWrittenAtItsWhite<PF_Pixel16>(LayerDepth::Bits16);
    expectReadAndWrittenAtItsWhite<PF_PixelFloat>(LayerDepth::Float);
}

TEST(LayerConversion, AGivenScaleReplacesTheDepthsWhite) {
    TwoPixelLayer<PF_Pixel8> layer;
    ImageBuffer rgba;
    layerToFloatRGBA(LayerDepth::Bits8, layer.view(), rgba, 1.0f / 254.0f);
    EXPECT_EQ(rgba.floatRow(0)[0], 255.0f * (1.0f / 254.0f));
}

// ---- Views of worlds ------------------------------------------------------------------

TEST(LayerConversion, WorldsWithoutPixelsGiveEmptyViewsAndEmptyImages) {
    PF_Pixel8 pixel{255, 1, 2, 3};
    PF_LayerDef good{};
    good.width = 1;
    good.height = 1;
    good.rowbytes = 4;
    good.data = &pixel;
    EXPECT_FALSE(layerView(good).empty());

    PF_LayerDef noData = good, noWidth = good, noRows = good, noRowBytes = good;
    noData.data = nullptr;
    noWidth.width = -1;
    noRows.height = 0;
    noRowBytes.rowbytes = -4;
    for (const PF_LayerDef& world : {noData, noWidth, noRows, noRowBytes}) {
        const ImageBuffer view = layerView(world);
        EXPECT_TRUE(view.empty());
        ImageBuffer rgba;
        rgba.resize(3, 3, 16);
        layerToFloatRGBA(LayerDepth::Bits8, view, rgba);
        EXPECT_TRUE(rgba.empty());
    }
}

}  // namespace

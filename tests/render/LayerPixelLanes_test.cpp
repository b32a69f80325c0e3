// A layer's pixels as float channels, one or four at a time: each lane holds the bits
// layerToFloatRGBA gives the same pixel (channel order, scale, the zero bias that turns
// -0 into +0, values past white, NaN and infinity passed on), four RGBA pixels of a
// float image come out by channel, and keptOrZero keeps a value's bits or gives +0.

#include "render/LayerPixelLanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "render/LayerConversion.h"
#include "support/SameBits.h"

namespace {

using fmrtest::bitsOf;

// Copies the vector into plain floats so a lane can be read without relying on subscripting the
// vector type.
float lane(Float4 v, int i) {
    float f[4];
    std::memcpy(f, &v, sizeof f);
    return f[i];
}

// Eight pixels whose channels differ from each other and from pixel to pixel.
template <typename Pixel>
std::vector<Pixel> pixels();

// Pixel 3 has a zero blue channel, and alpha falls by 31 per pixel, so no two pixels or channels
// coincide.
template <>
std::vector<PF_Pixel8> pixels() {
    std::vector<PF_Pixel8> p;
    for (int i = 0; i < 8; ++i)
        p.push_back({A_u_char(255 - 31 * i), A_u_char(7 + 30 * i), A_u_char(128 + i),
                     A_u_char(i == 3 ? 0 : 250 - i)});
    return p;
}

// Red starts at 65535, far past the 16-bit white of 32768, and pixel 5 has a zero blue channel.
template <>
std::vector<PF_Pixel16> pixels() {
    std::vector<PF_Pixel16> p;
    for (int i = 0; i < 8; ++i)
        p.push_back({A_u_short(32768 - 4000 * i), A_u_short(65535 - 999 * i), A_u_short(16384 + i),
                     A_u_short(i == 5 ? 0 : 1 + 3 * i)});
    return p;
}

// Float pixels carry -0, NaN, infinities, values past 1 and negatives, all of which must pass
// through with their bits.
template <>
std::vector<PF_PixelFloat> pixels() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    return {{1.0f, 0.25f, -0.0f, 2.5f}, {0.5f, -0.75f, 0.125f, 0.0f}, {-0.0f, nan, 0.5f, 1.0f},
            {3.0f, 0.1f, inf, -1.0f},   {0.75f, -0.0f, -0.0f, -0.0f}, {0.2f, 0.3f, 0.4f, 0.6f},
            {1e-30f, -inf, 7.0f, 0.9f}, {0.0f, 1.0f, 2.0f, 3.0f}};
}

// Three paths must agree bit for bit: layerToFloatRGBA for the whole row, scaledRGBA of
// channelsOf4 for four pixels at once, and layerPixelRGBA for one pixel.
template <typename Pixel>
void expectLanesMatchTheFloatImage(LayerDepth depth, float scale) {
    std::vector<Pixel> p = pixels<Pixel>();
    const ImageBuffer layer = ImageBuffer::wrap(p.data(), std::uint32_t(p.size()), 1,
                                                std::uint32_t(p.size() * sizeof(Pixel)));
    ImageBuffer image;
    layerToFloatRGBA(depth, layer, image, scale);
    const float* rgba = image.floatRow(0);
    // Eight pixels step by four, so both blocks are full.
    for (std::size_t first = 0; first < p.size(); first += 4) {
        const Channels<Float4> four = scaledRGBA(channelsOf4(p.data() + first), scale);
        for (int i = 0; i < 4; ++i) {
            const std::size_t x = first + std::size_t(i);
            const LayerRGBA one = layerPixelRGBA(p[x], scale);
            // Lanes are gathered in red, green, blue, alpha order to match the RGBA layout of the
            // float image.
            const float lanes[4] = {lane(four.red, i), lane(four.green, i), lane(four.blue, i),
                                    lane(four.alpha, i)};
            const float ones[4] = {one.red, one.green, one.blue, one.alpha};
            for (int c = 0; c < 4; ++c) {
                // Comparing bits makes -0 against +0 and NaN against NaN count as they are.
                EXPECT_EQ(bitsOf(lanes[c]), bitsOf(rgba[4 * x + c]))
                    << "pixel " << x << " channel " << c << " (four at a time)";
                EXPECT_EQ(bitsOf(ones[c]), bitsOf(rgba[4 * x + c]))
                    << "pixel " << x << " channel " << c << " (one at a time)";
            }
        }
    }
}

// 1/254 is a scale that is not a depth's own white, and -2 checks a negative scale on float
// layers.
TEST(LayerPixelLanes, EachLaneHasTheBitsOfTheFloatImageAtEveryDepth) {
    expectLanesMatchTheFloatImage<PF_Pixel8>(LayerDepth::Bits8, 1.0f / 255.0f);
    expectLanesMatchTheFloatImage<PF_Pixel8>(LayerDepth::Bits8, 1.0f / 254.0f);
    expectLanesMatchTheFloatImage<PF_Pixel16>(LayerDepth::Bits16, 1.0f / 32768.0f);
    expectLanesMatchTheFloatImage<PF_PixelFloat>(LayerDepth::Float, 1.0f);
    expectLanesMatchTheFloatImage<PF_PixelFloat>(LayerDepth::Float, -2.0f);
}

TEST(LayerPixelLanes, FourRGBAPixelsComeOutByChannel) {
    float rgba[16];
    for (int i = 0; i < 16; ++i) rgba[i] = float(10 * (i % 4) + i / 4);  // channel·10 + pixel
    // rgbaOf4 transposes four interleaved pixels, so lane i of each channel is pixel i.
    const Channels<Float4> c = rgbaOf4(rgba);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lane(c.red, i), float(i));
        EXPECT_EQ(lane(c.green, i), float(10 + i));
        EXPECT_EQ(lane(c.blue, i), float(20 + i));
        EXPECT_EQ(lane(c.alpha, i), float(30 + i));
    }
}

TEST(LayerPixelLanes, KeptOrZeroKeepsTheBitsOrGivesPositiveZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float v : {-0.0f, -1.5f, 2.0f, nan}) {
        EXPECT_EQ(bitsOf(keptOrZero(true, v)), bitsOf(v));
        // A false condition gives all-zero bits, that is +0, even when the value was -0 or NaN.
        EXPECT_EQ(bitsOf(keptOrZero(false, v)), 0u);
    }
    const Float4 values = {-0.0f, -1.5f, nan, 3.0f};
    const Float4 alpha = {0.6f, 0.5f, 0.9f, -1.0f};
    // The comparison is strict: 0.5 is not kept, so lanes 1 and 3 become +0 while lane 0 keeps its
    // -0.
    const Float4 kept = keptOrZero(alpha > 0.5f, values);
    EXPECT_EQ(bitsOf(lane(kept, 0)), bitsOf(-0.0f));
    EXPECT_EQ(bitsOf(lane(kept, 1)), 0u);
    EXPECT_EQ(bitsOf(lane(kept, 2)), bitsOf(nan));
    EXPECT_EQ(bitsOf(lane(kept, 3)), 0u);
}

}  // namespace

// Rendering cached frames: the seven render modes and three alpha modes on small
// crafted frames, refraction and the texture pyramid, frames whose grids have other
// shapes, the failures that must leave a zeroed output, the same bits for any thread
// count without allocating in steady state, and the motion blur of a whole render.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RenderTestSupport.h"
#include "render/GradientTable.h"
#include "render/PixelConversion.h"
#include "render/PreviewPixels.h"
#include "render/RefractedTexture.h"
#include "render/TexturePyramid.h"
#include "runtime/Parallel.h"
#include "support/AllocationCounter.h"
#include "support/SameBits.h"

using fmrtest::allocations;
using fmrtest::bitsOf;
using fmrtest::countedThread;
using fmrtest::counting;

namespace {

// One host test home for the whole file; each LogWatch below is built on it and then asked,
// through mentions and since, about the log text written during a render.
hosttest::TestHome testHome;

using namespace rendertest;

// Quiet NaN used as a cell value so renders meet non-finite input; since kNaN != kAbsent holds, a
// NaN field in SourceCase still counts as present and is stored.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Compared with != only, so -1 itself can never be a field value in SourceCase, while any other
// value, NaN included, is stored as a constant grid.
constexpr float kAbsent = -1.0f;  // a field the frame does not hold

// ---- Source modes and alpha modes -------------------------------------------------

struct SourceCase {
    // Serves both as the suffix of the generated test name and as what PrintTo prints.
    const char* name;
    // Passed unchanged into RenderSettings::renderMode.
    std::int32_t mode;
    std::int32_t alphaMode;
    // Only the AlphaOpaque cases set it to non-zero; the square rule it feeds is traced in
    // FalloffFollowsTheSquareRule.
    float falloff;
    float density, temperature, fuel;  // constant over the grid, kAbsent for none
    int a, r, g, b;                    // expected 8-bit values
};

const SourceCase kSourceCases[] = {
    {"AllSourcesHotCellsOnTheFireRamp", RenderAllSources, AlphaSource, 0.0f, kAbsent, 100.0f,
     kAbsent, 128, 255, 174, 84},
    {"FireAndSmokeSourceAlphaIsTheSum", RenderFireAndSmoke, AlphaSource, 0.0f, 0.5f, kAbsent, 0.25f,
     191, 191, 128, 128},
    {"OpaqueWithoutFalloff", RenderFireAndSmoke, AlphaOpaque, 0.0f, 0.5f, kAbsent, 0.25f, 255, 191,
     128, 128},
    {"OpaqueWithFalloff", RenderFireAndSmoke, AlphaOpaque, 0.8f, 0.5f, kAbsent, 0.25f, 219, 191,
     128, 128},
    {"MaximumAlpha", RenderFireAndSmoke, AlphaMaximum, 0.0f, 0.5f, kAbsent, 0.25f, 128, 191, 128,
     128},
    {"SumsClampToOne", RenderFireAndSmoke, AlphaSource, 0.0f, 0.7f, kAbsent, 0.6f, 255, 255, 179,
     179},
    {"StylizedFireAlphaIsDensity", RenderStylizedFire, AlphaSource, 0.0f, 0.5f, 100.0f, 0.25f, 128,
     255, 97, 0},
    {"StylizedFireFuelWithoutSmokeIsClear", RenderStylizedFire, AlphaSource, 0.0f, 0.0f, kAbsent,
     0.6f, 0, 153, 0, 0},
    {"ColdFrameMapsTemperatureToZero", RenderAllSources, AlphaSource, 0.0f, 0.25f, 0.0f, kAbsent,
     64, 64, 64, 64},
    {"OpaqueEmptyCells", RenderFireAndSmoke, AlphaOpaque, 0.0f, 0.0f, kAbsent, 0.0f, 255, 0, 0, 0},
    {"NaNDensityCountsAsFull", RenderFireAndSmoke, AlphaSource, 0.0f, kNaN, kAbsent, kAbsent, 255,
     255, 255, 255},
};

// A case prints as its name, in test listings and failure messages alike (its bytes
// would show the address of the name).
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// Parameterised fixture; each entry of kSourceCases becomes one test.
class SourceModes : public ::testing::TestWithParam<SourceCase> {};

// The 6 × 5 grids render to a 4 × 3 field image whose pixel (x, y) reads cell (x + 1, y + 1), as
// the formula test below spells out. Every grid is constant, so all twelve pixels must give the
// same four bytes.
TEST_P(SourceModes, GiveTheirColourAndAlpha) {
    const SourceCase& c = GetParam();
    RenderContext rc;
    std::vector<GridSpec> grids;
    // Only present fields are stored, so an absent one is missing from the frame rather than zero.
    if (c.density != kAbsent) grids.push_back(constant(GT::Density, 6, 5, c.density));
    if (c.temperature != kAbsent) grids.push_back(constant(GT::Temperature, 6, 5, c.temperature));
    if (c.fuel != kAbsent) grids.push_back(constant(GT::Fuel, 6, 5, c.fuel));
    rc.store(0, grids);
    RenderSettings s;
    plainGradients(s);
    s.renderMode = c.mode;
    s.alphaMode = c.alphaMode;
    s.alphaFalloff = c.falloff;
    // The render gives float RGBA with alpha in channel 3, which is why the comparison below lists
    // p[3] first, matching the a, r, g, b order of the case.
    const ImageBuffer out = rc.render(0, s, 4, 3);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const float* p = pixel(out, x, y);
            // ASSERT stops at the first wrong pixel, so a bad case reports one message with its
            // coordinates.
            ASSERT_EQ(
                (std::vector<int>{eightBit(p[3]), eightBit(p[0]), eightBit(p[1]), eightBit(p[2])}),
                (std::vector<int>{c.a, c.r, c.g, c.b}))
                << "pixel " << x << ", " << y;
        }
    }
}

// The generator turns each case's name into its test name, so names must stay unique and be valid
// gtest names.
INSTANTIATE_TEST_SUITE_P(Render, SourceModes, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Falloff 0.8 with density 0.5 and fuel 0.25: the larger value 0.5 gives r = 0.375 and alpha 1 −
// r² = 0.859375, the float behind the 219 of the 8-bit case. The same frame under AlphaSource
// gives the plain sum, 0.75.
TEST(FieldRender, FalloffFollowsTheSquareRule) {
    RenderContext rc;
    rc.store(0, {constant(GT::Density, 6, 5, 0.5f), constant(GT::Fuel, 6, 5, 0.25f)});
    RenderSettings s;
    plainGradients(s);
    s.renderMode = RenderFireAndSmoke;
    s.alphaMode = AlphaOpaque;
    s.alphaFalloff = 0.8f;
    EXPECT_NEAR(pixel(rc.render(0, s, 4, 3), 2, 1)[3], 0.859375f, 1e-6f);
    s.alphaMode = AlphaSource;
    EXPECT_EQ(pixel(rc.render(0, s, 4, 3), 2, 1)[3], 0.75f);
}

// Random gradients of 1 to 9 keys in ascending order, next to the fire ramp, a key
// list out of order and an empty gradient, asked below, on, between and above their
// keys, at the neighbouring floats of every key, and at NaN and the infinities.
TEST(FieldRender, GradientTableMatchesSampleGradientBitForBit) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<std::unique_ptr<ColorGradient>> gradients;
    // Four gradients are made but only three are filled, so gradients[3] stays empty and the table
    // must agree with sampleGradient on a gradient with no keys.
    for (int i = 0; i < 4; ++i) gradients.push_back(std::make_unique<ColorGradient>());
    setFireRamp(*gradients[0]);
    // Appended as 0.5, 0.2, 0.9, 0.9, these keys give the out-of-order list, with two keys sharing
    // one position.
    gradients[1]->appendKey({1, 0, 0, 1}, 0.5f);
    gradients[1]->appendKey({0, 1, 0, 1}, 0.2f);
    gradients[1]->appendKey({0, 0, 1, 1}, 0.9f);
    gradients[1]->appendKey({1, 1, 1, 1}, 0.9f);
    gradients[2]->appendKey({1, 0, 0, 1}, 0.2f);  // a NaN key makes the list unordered
    gradients[2]->appendKey({0, 1, 0, 1}, kNaN);
    gradients[2]->appendKey({0, 0, 1, 1}, 0.7f);
    // Fixed seed, so every run draws the same keys and probes and a failure repeats.
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int keys = 1; keys <= 9; ++keys) {
        for (int variant = 0; variant < 8; ++variant) {
            auto g = std::make_unique<ColorGradient>();
            // Spread over [-0.5, 1.5]; a repeated draw is taken again, so no two keys
            // share a position.
            while (g->count < std::uint32_t(keys)) {
                // unit draws from [0, 1), so positions fall in [-0.5, 1.5), past both ends of the
                // unit range.
                const float position = 2.0f * unit(random) - 0.5f;
                bool taken = false;
                // Exact float comparison against every key kept so far.
                for (const ColorGradientKey* k = g->first; k; k = k->next)
                    taken = taken || k->position == position;
                // A key is kept only when its position is new, so the loop runs until count
                // reaches keys. Each kept key uses four further draws for its colour.
                if (!taken)
                    g->insertKey({unit(random), unit(random), unit(random), unit(random)},
                                 position);
            }
            gradients.push_back(std::move(g));
        }
    }
    // The fixed probes include -0.0 beside 0.0, NaN and both infinities, where differing
    // comparisons or indexing between the table and sampleGradient would show.
    std::vector<float> common = {-1.0f, 0.0f, 0.16141f, 0.5f, 1.0f, 2.0f, kNaN, kInf, -kInf, -0.0f};
    // i/997 for i from 0 to 1000 gives 1001 evenly spaced probes from 0 up to about 1.003.
    for (int i = 0; i <= 1000; ++i) common.push_back(float(i) / 997.0f);
    // 1000 random probes in [-1, 2), reaching below and above every key range.
    for (int i = 0; i < 1000; ++i) common.push_back(3.0f * unit(random) - 1.0f);
    // Sizes run 4, 3 and then no keys, then up from 1 to 9, so assign is exercised both shrinking
    // and growing the table.
    GradientTable table;  // refilled from gradients of every size
    for (const auto& g : gradients) {
        std::vector<float> positions = common;
        // Each key's own position and the next float on either side, where a strict and a
        // non-strict comparison would choose different segments.
        for (const ColorGradientKey* k = g->first; k; k = k->next) {
            positions.push_back(k->position);
            positions.push_back(std::nextafter(k->position, -kInf));
            positions.push_back(std::nextafter(k->position, kInf));
        }
        table.assign(*g);
        for (float x : positions) {
            const GradientColor want = sampleGradient(*g, x);
            const GradientColor got = table.at(x);
            // memcmp compares bytes, so NaN results must match and 0.0 is told apart from -0.0,
            // neither of which == would check.
            ASSERT_EQ(0, std::memcmp(&want, &got, sizeof want))
                << "at " << x << " with " << g->count << " keys";
        }
    }
}

// The rendered image copied into a host world at each depth, offset by one pixel
// into the layer, and masked by an input world of half alpha.
TEST(FieldRender, OutputAtEachDepthWithAnInputAlphaMaskAndAnOffset) {
    // One host bit depth, with the input alpha to write and the four stored values expected back.
    struct Depth {
        const char* name;
        std::uint32_t bytes;  // per channel
        double inputAlpha;    // as the world stores it
        // alpha and red of output pixels (0, 0) and (1, 0), as stored
        double a0, r0, a1, r1;
    };
    // Traced in float: output pixel (0, 0) shows rendered (1, 1), with alpha and red 0.75, and (1,
    // 0) shows rendered (2, 1), with both 0.25. The input mask of 0.5 halves only alpha, to 0.375
    // and 0.125. The 16-bit row holds the same values times 32768, e.g. 0.375 × 32768 = 12288.
    const Depth depths[] = {
        {"8 bits", 1, 128, 95, 191, 32, 64},
        {"16 bits", 2, 16384, 12288, 24576, 4096, 8192},
        {"float", 4, 0.5, 0.375, 0.75, 0.125, 0.25},
    };
    RenderContext rc;
    // Pixel 1 of each row: density 0.5 and fuel 0.25; the others fuel alone.
    rc.store(0, {{GT::Density, 6, 5,
                  [](std::uint32_t x, std::uint32_t) { return x == 2 ? 0.5f : 0.0f; }},
                 constant(GT::Fuel, 6, 5, 0.25f)});
    RenderSettings s;
    plainGradients(s);
    s.renderMode = RenderFireAndSmoke;
    s.alphaMode = AlphaSource;
    // Rendered once and reused for all three depths.
    const ImageBuffer rendered = rc.render(0, s, 4, 3);
    for (const Depth& d : depths) {
        // Output world of 3 × 2 at (1, 1) in the layer; input world of the same size.
        std::vector<std::uint8_t> outBytes(3 * 2 * 4 * d.bytes, 0xAB),
            inBytes(3 * 2 * 4 * d.bytes, 0);
        // Only the first channel of each of the six input pixels is written: in the host world
        // alpha comes first, unlike the rendered buffer, so the checks below read channel 0 as
        // alpha and 1 as red.
        for (std::size_t i = 0; i < 6; ++i) {
            std::uint8_t* alpha = inBytes.data() + i * 4 * d.bytes;
            if (d.bytes == 1) *alpha = std::uint8_t(d.inputAlpha);
            if (d.bytes == 2)
                *reinterpret_cast<std::uint16_t*>(alpha) = std::uint16_t(d.inputAlpha);
            if (d.bytes == 4) *reinterpret_cast<float*>(alpha) = float(d.inputAlpha);
        }
        // The checks read outBytes after writing through out, so the wrapped buffer must write
        // into this vector.
        ImageBuffer out = ImageBuffer::wrap(outBytes.data(), 3, 2, 3 * 4 * d.bytes);
        const ImageBuffer in = ImageBuffer::wrap(inBytes.data(), 3, 2, 3 * 4 * d.bytes);
        if (d.bytes == 1) {
            // Copies 3 × 2 pixels starting at layer offset (1, 1); the mask then scales alpha by
            // the input alpha times 1/255. The 16-bit path uses 32768 in place of 255, and float
            // uses 1.
            renderCopyOut8(out, rendered, 1, 1, 255.0f, 0.5f, 3, 2);
            renderMultiplyAlpha8(out, in, 255.0f, 3, 2, 1.0f / 255);
        } else if (d.bytes == 2) {
            renderCopyOut16(out, rendered, 1, 1, 32768.0f, 0.5f, 3, 2);
            renderMultiplyAlpha16(out, in, 32768.0f, 3, 2, 1.0f / 32768);
        } else {
            renderCopyOutFloat(out, rendered, 1, 1, 3, 2);
            renderMultiplyAlphaFloat(out, in, 1.0f, 3, 2, 1.0f);
        }
        // Reads channel c of pixel x in row 0 only, in the depth's own type.
        auto channel = [&](std::uint32_t x, std::uint32_t c) -> double {
            const std::uint8_t* p = outBytes.data() + (x * 4 + c) * d.bytes;
            if (d.bytes == 1) return *p;
            if (d.bytes == 2) return *reinterpret_cast<const std::uint16_t*>(p);
            return *reinterpret_cast<const float*>(p);
        };
        // Values are widened to double, so one comparison serves all three types.
        EXPECT_EQ((std::vector<double>{channel(0, 0), channel(0, 1), channel(1, 0), channel(1, 1)}),
                  (std::vector<double>{d.a0, d.r0, d.a1, d.r1}))
            << d.name;
    }
}

// ---- Colour, texture and velocity modes --------------------------------------------

TEST(FieldRender, ColorModeClampsTheColourGridsAndIgnoresTheAlphaMode) {
    // ColorA holds 1.5 in cell column 1, which is field pixel column 0, and 0.8 elsewhere.
    RenderContext rc;
    rc.store(0, {constant(GT::ColorR, 6, 5, 0.2f),
                 constant(GT::ColorG, 6, 5, 0.4f),
                 constant(GT::ColorB, 6, 5, 0.6f),
                 {GT::ColorA, 6, 5,
                  [](std::uint32_t x, std::uint32_t) { return x == 1 ? 1.5f : 0.8f; }}});
    // Gradients stay at their defaults; the expected bytes are the grid values times 255, e.g. 0.2
    // → 51 and 0.8 → 204.
    RenderSettings s;
    s.renderMode = RenderColor;
    // AlphaOpaque would give 1, yet pixel (1, 1) must show ColorA's 0.8 as 204.
    s.alphaMode = AlphaOpaque;
    const ImageBuffer out = rc.render(0, s, 4, 3);
    const float* p = pixel(out, 1, 1);
    EXPECT_EQ((std::vector<int>{eightBit(p[3]), eightBit(p[0]), eightBit(p[1]), eightBit(p[2])}),
              (std::vector<int>{204, 51, 102, 153}));
    EXPECT_EQ(pixel(out, 0, 1)[3], 1.0f);  // cell 1 holds 1.5
}

// A 3 × 2 texture whose texel (x, y) is (x, y, x + y, 1) / 8.
void smallTexture(ImageBuffer& texture, std::uint32_t w = 3, std::uint32_t h = 2) {
    // 16 bytes per pixel, four floats; the default size is 3 × 2.
    texture.resize(w, h, 16);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            float* t = texture.floatRow(y) + 4 * x;
            t[0] = float(x) / 8;
            t[1] = float(y) / 8;
            t[2] = float(x + y) / 8;
            t[3] = 1.0f;
        }
}

TEST(FieldRender, TextureModeLooksUpClampedCoordinates) {
    // Constant texture coordinates, the texture size, and the red and green expected.
    struct Case {
        float tu, tv;
        std::uint32_t textureWidth, textureHeight;
        float r, g;
    };
    // Coordinates in [0, 1] span texel centres 0 to w − 1 and are interpolated. For example, u =
    // 0.75 on a 3-wide texture lands at 0.75 × 2 = 1.5, giving red 1.5/8, and v = 0.5 on 2 rows
    // lands at 0.5, giving green 0.5/8. On a one-row texture v stays on row 0, so green is 0.
    const Case cases[] = {
        {1.0f, 1.0f, 3, 2, 2.0f / 8, 1.0f / 8},   // bottom-right texel
        {2.0f, -1.0f, 3, 2, 2.0f / 8, 0.0f},      // clamped into [0, 1]
        {0.5f, 0.0f, 3, 2, 1.0f / 8, 0.0f},       // the middle column exactly
        {0.75f, 0.5f, 3, 2, 1.5f / 8, 0.5f / 8},  // between texels
        {0.7f, 0.3f, 1, 1, 0.0f, 0.0f},           // a one-texel texture reads only it
        {0.7f, 1.0f, 3, 1, 1.4f / 8, 0.0f},       // one row: repeated, never passed
    };
    for (const Case& c : cases) {
        RenderContext rc;
        rc.store(0, {constant(GT::TextureU, 6, 5, c.tu), constant(GT::TextureV, 6, 5, c.tv)});
        // Filled after store and before render, on the sourceImage the render reads.
        smallTexture(rc.context.sourceImage, c.textureWidth, c.textureHeight);
        RenderSettings s;
        s.renderMode = RenderTexture;
        const ImageBuffer out = rc.render(0, s, 4, 3);
        // Pixel (3, 2) is the bottom-right of the 4 × 3 image; any pixel would do, since the grids
        // are constant.
        EXPECT_NEAR(pixel(out, 3, 2)[0], c.r, 1e-6f) << c.tu << ", " << c.tv;
        EXPECT_NEAR(pixel(out, 3, 2)[1], c.g, 1e-6f) << c.tu << ", " << c.tv;
        // Every texel has alpha 1, so alpha comes straight from the texture.
        EXPECT_EQ(pixel(out, 3, 2)[3], 1.0f);
    }
}

TEST(FieldRender, VelocityModeMapsMaxVelocityToTheEdgesAndIsNeverBlurred) {
    struct Case {
        float u, v;
        float r, g;
    };
    // With maxVelocity 20, red = 0.5 + u/40 and green = 0.5 − v/40, clamped to [0, 1]: u = −10
    // gives 0.25, v = 20 gives 0, and ±100 clamp to the edges. Blue is 0 and alpha 1.
    const Case cases[] = {{0.0f, 0.0f, 0.5f, 0.5f},
                          {20.0f, 0.0f, 1.0f, 0.5f},
                          {-10.0f, 20.0f, 0.25f, 0.0f},
                          {100.0f, -100.0f, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        RenderContext rc;
        // u grows along x, so a blur would show; the tested pixel reads (c.u, c.v).
        rc.store(0, {{GT::VelocityU, 6, 5,
                      [&](std::uint32_t x, std::uint32_t) { return x == 3 ? c.u : 5.0f * x; }},
                     constant(GT::VelocityV, 6, 5, c.v)});
        RenderSettings s;
        s.renderMode = RenderVelocity;
        s.maxVelocity = 20.0f;
        // A blur of 2.5 would mix columns whose u differ by 5, so an exact float match shows none
        // was applied.
        s.motionBlur = 2.5f;
        const ImageBuffer out = rc.render(0, s, 4, 3);
        // Pixel (2, 1) reads cell (3, 2), the one holding c.u.
        const float* p = pixel(out, 2, 1);
        EXPECT_EQ((std::vector<float>{p[0], p[1], p[2], p[3]}),
                  (std::vector<float>{c.r, c.g, 0.0f, 1.0f}))
            << c.u << ", " << c.v;
    }
}

// ---- Refraction and the texture pyramid ------------------------------------------

TEST(FieldRender, PyramidLevelsFollowTheWidthAndNeverFallBelowOnePixel) {
    struct Case {
        std::uint32_t width, height, levels;
    };
    // 1000 × 3 gives 2 where 1000 × 1000 gives 4, so height limits the count too. A single row or
    // pixel gives 1, and zero width gives none.
    const Case cases[] = {{1000, 1000, 4}, {8, 8, 2},    {1920, 1080, 5}, {8, 1, 1},
                          {1, 1, 1},       {1000, 3, 2}, {0, 5, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(TexturePyramid::levelCount(c.width, c.height), c.levels)
            << c.width << " x " << c.height;
    }
}

TEST(FieldRender, RefractionTapsAreANormalisedGaussianOrTheIdentity) {
    struct Case {
        float sigma;
        bool identity;
    };
    // Zero, negative, NaN and infinite smoothness must all give the identity.
    const Case cases[] = {{3.0f, false}, {1.0f, false},
                          {0.0f, true},  {-2.0f, true},
                          {kNaN, true},  {std::numeric_limits<float>::infinity(), true}};
    for (const Case& c : cases) {
        fmr::FloatGrid taps;
        refractionTaps(c.sigma, taps);
        // Four taps: the centre and three offsets.
        ASSERT_EQ(taps.nx, 4u);
        if (c.identity) {
            EXPECT_EQ((std::vector<float>{taps[0], taps[1], taps[2], taps[3]}),
                      (std::vector<float>{1, 0, 0, 0}))
                << c.sigma;
        } else {
            // taps[0] counts once and taps 1–3 twice, as offsets mirrored on both sides, so the
            // weights sum to 1.
            EXPECT_NEAR(taps[0] + 2 * (taps[1] + taps[2] + taps[3]), 1.0f, 1e-6f) << c.sigma;
            // Weights must fall away from the centre.
            EXPECT_GT(taps[0], taps[1]);
            EXPECT_GT(taps[2], taps[3]);
        }
    }
    fmr::FloatGrid taps;
    refractionTaps(3.0f, taps);
    // For sigma 3 the raw weights are exp(−k²/18), 18 being 2σ². Dividing by the centre weight 1
    // plus twice the three offsets normalises them, and taps[2] must equal that ratio within 1e-7.
    const double w1 = std::exp(-1.0 / 18.0), w2 = std::exp(-4.0 / 18.0), w3 = std::exp(-9.0 / 18.0);
    EXPECT_NEAR(taps[2], float(w2 / (1.0 + 2 * (w1 + w2 + w3))), 1e-7f);
}

// A texture of w × h with values in 1/64 steps (sums and halves stay exact).
void dyadicTexture(ImageBuffer& texture, std::uint32_t w, std::uint32_t h) {
    // Values are multiples of 1/64 below 1, so sums of four texels and their quarter are exact in
    // float, and summation order can't change bits.
    texture.resize(w, h, 16);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < 4; ++c)
                texture.floatRow(y)[4 * x + c] = float((x * 7 + y * 13 + c * 5) % 64) / 64;
}

TEST(FieldRender, RefractionScaleZeroCopiesTheTextureOrItsBoxAverage) {
    // Factor 1 uses an 8 × 6 texture, the output's size; factor 2 uses 16 × 12, twice each way.
    for (std::uint32_t factor : {1u, 2u}) {
        RenderContext rc;
        // Velocity varies and is non-zero, so only the zero scale can explain an undisplaced
        // result.
        rc.store(0, {{GT::VelocityU, 10, 8,
                      [](std::uint32_t x, std::uint32_t y) { return float(x) - float(y); }},
                     constant(GT::VelocityV, 10, 8, 3.0f)});
        dyadicTexture(rc.context.sourceImage, 8 * factor, 6 * factor);
        RenderSettings s;
        s.renderMode = RenderRefractedTexture;
        s.refractionScale = 0.0f;
        // Smoothness is set, yet the expected values are the raw texture or its 2 × 2 mean.
        s.refractionSmoothness = 3.0f;
        const ImageBuffer out = rc.render(0, s, 8, 6);
        const ImageBuffer& t = rc.context.sourceImage;
        for (std::uint32_t y = 0; y < 6; ++y)
            for (std::uint32_t x = 0; x < 8; ++x)
                for (std::uint32_t c = 0; c < 4; ++c) {
                    // For output (x, y), factor 2 averages texels (2x, 2y), (2x+1, 2y), (2x, 2y+1)
                    // and (2x+1, 2y+1) in that order, times 0.25. With factor 1, row1 and x1 fall
                    // on the same texel, so row0 alone is read.
                    const float* row0 = t.floatRow(factor * y);
                    const float* row1 = t.floatRow(factor * y + factor - 1);
                    const std::uint32_t x0 = factor * x, x1 = factor * x + factor - 1;
                    const float want =
                        factor == 1
                            ? row0[4 * x + c]
                            : 0.25f * (((row0[4 * x0 + c] + row0[4 * x1 + c]) + row1[4 * x0 + c]) +
                                       row1[4 * x1 + c]);
                    ASSERT_EQ(pixel(out, x, y)[c], want)
                        << "factor " << factor << " pixel " << x << ", " << y;
                }
    }
}

TEST(FieldRender, RefractionOfTinyTexturesReadsInsideThem) {
    // 1 × 1, one-row, one-column and 2 × 2 textures, with displacements of 0, 40 or 80 along x and
    // −7 along y; every pixel's red must stay finite.
    for (auto [w, h] :
         {std::pair{1u, 1u}, std::pair{5u, 1u}, std::pair{1u, 4u}, std::pair{2u, 2u}}) {
        RenderContext rc;
        rc.store(0, {{GT::VelocityU, 10, 8,
                      [](std::uint32_t x, std::uint32_t) { return 40.0f * float(x % 3); }},
                     constant(GT::VelocityV, 10, 8, -7.0f)});
        dyadicTexture(rc.context.sourceImage, w, h);
        RenderSettings s;
        s.renderMode = RenderRefractedTexture;
        s.refractionScale = 1.0f;
        s.refractionSmoothness = 2.0f;
        const ImageBuffer out = rc.render(0, s, 8, 6);
        for (std::uint32_t y = 0; y < 6; ++y)
            for (std::uint32_t x = 0; x < 8; ++x)
                ASSERT_TRUE(std::isfinite(pixel(out, x, y)[0])) << w << " x " << h;
    }
}

// ---- Frame geometry and grid shapes ------------------------------------------------

TEST(FieldRender, TemperatureOnlyFramesRenderUnshearedForBothSolversGridShapes) {
    struct Case {
        const char* solver;
        std::uint32_t uWidth, uHeight, vWidth, vHeight;
    };
    // QUICK grids all share the cells' 12 × 8, while front tracking stores u one column wider and
    // v one row taller. Either way column 5 must land on pixel 4 in every row.
    const Case cases[] = {{"QUICK", 12, 8, 12, 8}, {"front tracking", 13, 8, 12, 9}};
    for (const Case& c : cases) {
        RenderContext rc;
        // Hot column 5 of every row: t = 0.5 there and 0 elsewhere.
        rc.store(0, {{GT::Temperature, 12, 8,
                      [](std::uint32_t x, std::uint32_t) { return x == 5 ? 100.0f : 0.0f; }},
                     constant(GT::VelocityU, c.uWidth, c.uHeight, 0.0f),
                     constant(GT::VelocityV, c.vWidth, c.vHeight, 0.0f)});
        RenderSettings s;
        setGradient(s.temperatureColors, {{0.0f, {0, 0, 0, 0}}, {1.0f, {1, 1, 1, 1}}});
        s.renderMode = RenderAllSources;
        s.alphaMode = AlphaSource;
        // Under AlphaSource, alpha is t itself: the mean of the non-zero cells is 100, so t =
        // 100/(100 + 100) = 0.5 on the hot column and 0 elsewhere.
        const ImageBuffer out = rc.render(0, s, 10, 6);
        for (std::uint32_t y = 0; y < 6; ++y)
            for (std::uint32_t x = 0; x < 10; ++x)
                ASSERT_EQ(pixel(out, x, y)[3], x == 4 ? 0.5f : 0.0f)
                    << c.solver << " pixel " << x << ", " << y;
    }
}

TEST(FieldRender, EachGridIsReadWithItsOwnRowStride) {
    RenderContext rc;
    // Fuel is wider and taller than density; its column 5 holds 0.5.
    rc.store(0, {constant(GT::Density, 12, 8, 0.0f),
                 {GT::Fuel, 15, 11,
                  [](std::uint32_t x, std::uint32_t) { return x == 5 ? 0.5f : 0.0f; }}});
    RenderSettings s;
    plainGradients(s);
    s.renderMode = RenderFireAndSmoke;
    s.alphaMode = AlphaSource;
    // The 10 × 6 image follows density's 12 × 8, and fuel's extra cells go unread. Reading fuel
    // with density's stride of 12 instead of its own 15 would move the 0.5 column 3 cells per row.
    const ImageBuffer out = rc.render(0, s, 10, 6);
    for (std::uint32_t y = 0; y < 6; ++y)
        for (std::uint32_t x = 0; x < 10; ++x)
            ASSERT_EQ(pixel(out, x, y)[3], x == 4 ? 0.5f : 0.0f) << x << ", " << y;
}

TEST(FieldRender, GridsTooSmallForTheFrameAreLeftOutAndLogged) {
    RenderContext rc;
    // Density and u at 12 × 8 set the frame; fuel at 6 × 4 is too small, and v at 11 × 8 is one
    // column short.
    rc.store(0, {constant(GT::Density, 12, 8, 0.5f), constant(GT::Fuel, 6, 4, 0.25f),
                 constant(GT::VelocityU, 12, 8, 0.0f), constant(GT::VelocityV, 11, 8, 0.0f)});
    RenderSettings s;
    plainGradients(s);
    s.renderMode = RenderFireAndSmoke;
    s.alphaMode = AlphaSource;
    LogWatch watch(testHome);
    // With fuel dropped, alpha is density's 0.5 alone rather than the 0.75 sum.
    EXPECT_EQ(pixel(rc.render(0, s, 10, 6), 3, 3)[3], 0.5f);  // density alone
    EXPECT_TRUE(watch.mentions("grid of type 4 is 6 x 4, too small")) << watch.since();
    // The v grid is a column short of what refraction reads: no velocity, no data.
    s.renderMode = RenderVelocity;
    s.maxVelocity = 1.0f;
    // In velocity mode the dropped v grid leaves nothing to draw.
    const ImageBuffer out = rc.render(0, s, 10, 6);
    EXPECT_TRUE(watch.mentions("grid of type 6 is 11 x 8, too small"));
    EXPECT_TRUE(watch.mentions("No sim data available"));
    // Every byte of the output is checked, not only its pixels' alpha.
    for (std::size_t i = 0; i < out.pixels.size; ++i)
        ASSERT_EQ(out.pixels.data[i], 0) << "byte " << i;
}

// ---- Failures leave a zeroed output ------------------------------------------------

TEST(FieldRender, FailuresZeroTheWholeOutputAndSayWhy) {
    struct Case {
        const char* name;
        int frame;
        std::int32_t mode;
        bool texture;
        const char* log;
    };
    // Frame 7 appears twice because each case checks one log line. Mode 7 lies above the valid
    // modes and −1 below them. With texture false, sourceImage stays empty. Colour mode has only
    // ColorR, and texture mode has no TextureU or TextureV grid.
    const Case cases[] = {
        {"frame not in the cache", 7, RenderFireAndSmoke, false,
         "CacheFrameGuard: failed to acquire frame 7"},
        {"frame not in the cache, then", 7, RenderFireAndSmoke, false, "No sim data available"},
        {"mode above the list", 0, 7, false, "Invalid rendering mode"},
        {"negative mode", 0, -1, false, "Invalid rendering mode"},
        {"texture mode without a texture", 0, RenderTexture, false, "No sim data available"},
        {"refraction without a texture", 0, RenderRefractedTexture, false, "No sim data available"},
        {"colour mode without colour grids", 0, RenderColor, true, "No sim data available"},
        {"texture mode without coordinates", 0, RenderTexture, true, "No sim data available"},
    };
    for (const Case& c : cases) {
        RenderContext rc;
        // The frame holds density, both velocity grids and ColorR only.
        rc.store(0, {constant(GT::Density, 6, 5, 0.5f), constant(GT::VelocityU, 6, 5, 1.0f),
                     constant(GT::VelocityV, 6, 5, 1.0f), constant(GT::ColorR, 6, 5, 1.0f)});
        if (c.texture) smallTexture(rc.context.sourceImage);
        RenderSettings s;
        plainGradients(s);
        s.renderMode = c.mode;
        LogWatch watch(testHome);
        const ImageBuffer out = rc.render(c.frame, s, 9, 7);  // larger than the field image
        // The whole 9 × 7 output must be zero, not only the part the 4 × 3 field image would
        // cover.
        for (std::size_t i = 0; i < out.pixels.size; ++i)
            ASSERT_EQ(out.pixels.data[i], 0) << c.name << ": byte " << i;
        EXPECT_TRUE(watch.mentions(c.log)) << c.name << ": " << watch.since();
    }
}

// ---- The run's preview in 8 bits ---------------------------------------------------

// A 12 × 9 frame of every grid the modes read, whose cells hold NaN, negative values
// and values above 1 among ordinary ones.
std::vector<GridSpec> awkwardFrame() {
    // 14 × 11 cells give the 12 × 9 field image.
    constexpr std::uint32_t nx = 14, ny = 11;
    // pick cycles through 11 values of 5x + 3y + salt: 0 gives NaN, 1 gives 0.5 below low, 2 gives
    // 0.75 above high, 3 gives zero, and the rest a ramp from low to high in 96 steps. The salt
    // moves the special cells to other places in each grid.
    auto awkward = [](std::uint32_t salt, float low, float high) {
        return [=](std::uint32_t x, std::uint32_t y) {
            const std::uint32_t pick = (x * 5 + y * 3 + salt) % 11;
            if (pick == 0) return kNaN;
            if (pick == 1) return low - 0.5f;
            if (pick == 2) return high + 0.75f;
            if (pick == 3) return 0.0f;
            return low + (high - low) * float((x * 31 + y * 17 + salt * 7) % 97) / 96.0f;
        };
    };
    // u is one column wider and v one row taller than the other grids.
    return {{GT::Density, nx, ny, awkward(1, 0.0f, 1.0f)},
            {GT::Temperature, nx, ny, awkward(2, -40.0f, 300.0f)},
            {GT::Fuel, nx, ny, awkward(3, 0.0f, 1.0f)},
            {GT::ColorR, nx, ny, awkward(4, 0.0f, 1.0f)},
            {GT::ColorG, nx, ny, awkward(5, 0.0f, 1.0f)},
            {GT::ColorB, nx, ny, awkward(6, 0.0f, 1.0f)},
            {GT::ColorA, nx, ny, awkward(7, 0.0f, 1.0f)},
            {GT::TextureU, nx, ny, awkward(8, 0.0f, 1.0f)},
            {GT::TextureV, nx, ny, awkward(9, 0.0f, 1.0f)},
            {GT::VelocityU, nx + 1, ny, awkward(10, -30.0f, 30.0f)},
            {GT::VelocityV, nx, ny + 1, awkward(11, -30.0f, 30.0f)}};
}

// A 7 × 5 texture of the same kind of values.
void awkwardTexture(ImageBuffer& texture) {
    texture.resize(7, 5, 16);
    for (std::uint32_t y = 0; y < 5; ++y)
        for (std::uint32_t x = 0; x < 28; ++x) {
            const std::uint32_t pick = (x + y * 7) % 9;
            // NaN, −0.25 and 1.5 mixed among values k/63 in [0, 1].
            texture.floatRow(y)[x] = pick == 0   ? kNaN
                                     : pick == 1 ? -0.25f
                                     : pick == 2 ? 1.5f
                                                 : float((x * 13 + y * 29) % 64) / 63;
        }
}

// One preview run: its settings, the preview's size and the frame asked for.
struct PreviewCase {
    const char* name;
    std::int32_t mode;
    std::int32_t alphaMode;
    float falloff;
    float blur;
    std::uint32_t width, height;  // the preview's
    int frame;
    bool floatUntouched;  // renderImage left as it was: no float frame was drawn
};

// The field image is 12 × 9.
const PreviewCase kPreviewCases[] = {
    {"AllSourcesSourceAlpha", RenderAllSources, AlphaSource, 0.0f, 0.0f, 12, 9, 0, true},
    {"AllSourcesMaximumAlpha", RenderAllSources, AlphaMaximum, 0.0f, 0.0f, 12, 9, 0, true},
    {"AllSourcesOpaqueFalloff", RenderAllSources, AlphaOpaque, 0.3f, 0.0f, 12, 9, 0, true},
    {"FireAndSmokeSourceAlpha", RenderFireAndSmoke, AlphaSource, 0.0f, 0.0f, 12, 9, 0, true},
    {"FireAndSmokeMaximumAlpha", RenderFireAndSmoke, AlphaMaximum, 0.0f, 0.0f, 12, 9, 0, true},
    {"FireAndSmokeOpaque", RenderFireAndSmoke, AlphaOpaque, 0.0f, 0.0f, 12, 9, 0, true},
    {"FireAndSmokeOpaqueFalloff", RenderFireAndSmoke, AlphaOpaque, 0.3f, 0.0f, 12, 9, 0, true},
    {"StylizedFireSourceAlpha", RenderStylizedFire, AlphaSource, 0.0f, 0.0f, 12, 9, 0, true},
    {"StylizedFireMaximumAlpha", RenderStylizedFire, AlphaMaximum, 0.0f, 0.0f, 12, 9, 0, true},
    {"StylizedFireOpaqueFalloff", RenderStylizedFire, AlphaOpaque, 0.3f, 0.0f, 12, 9, 0, true},
    {"Color", RenderColor, AlphaSource, 0.0f, 0.0f, 12, 9, 0, true},
    {"Texture", RenderTexture, AlphaSource, 0.0f, 0.0f, 12, 9, 0, true},
    {"Velocity", RenderVelocity, AlphaSource, 0.0f, 0.0f, 12, 9, 0, true},
    {"VelocityIsNeverBlurred", RenderVelocity, AlphaSource, 0.0f, 0.2f, 12, 9, 0, true},
    {"BlurredFireGoesThroughFloat", RenderFireAndSmoke, AlphaSource, 0.0f, 0.2f, 12, 9, 0, false},
    {"RefractionGoesThroughFloat", RenderRefractedTexture, AlphaSource, 0.0f, 0.0f, 12, 9, 0,
     false},
    {"SmallerFieldImageIsResampled", RenderFireAndSmoke, AlphaOpaque, 0.3f, 0.0f, 24, 18, 0, false},
    {"LargerFieldImageIsResampled", RenderAllSources, AlphaSource, 0.0f, 0.0f, 5, 4, 0, false},
    {"FrameNotCachedIsTransparent", RenderFireAndSmoke, AlphaSource, 0.0f, 0.0f, 12, 9, 7, true},
    {"InvalidModeIsTransparent", 9, AlphaSource, 0.0f, 0.0f, 12, 9, 0, true},
};

// Prints the case name, as for SourceCase.
void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }

// Parameterised fixture, one test per entry of kPreviewCases.
class Preview : public ::testing::TestWithParam<PreviewCase> {};

// The preview's bytes and answer are those of the float render converted for the
// preview, straight from the fields where the sizes match and nothing is blurred or
// refracted.
TEST_P(Preview, GivesTheBytesOfTheFloatRenderConverted) {
    const PreviewCase& c = GetParam();
    RenderContext rc;
    rc.store(0, awkwardFrame());
    awkwardTexture(rc.context.sourceImage);
    RenderSettings s;
    plainGradients(s);
    s.renderMode = c.mode;
    s.alphaMode = c.alphaMode;
    s.alphaFalloff = c.falloff;
    s.motionBlur = c.blur;
    s.maxVelocity = 20.0f;
    s.refractionScale = 0.5f;
    s.refractionSmoothness = 3.0f;

    // The reference is the float render at the preview's size, converted by convertToPreview8.
    ImageBuffer floatImage;
    floatImage.resize(c.width, c.height, 16);
    const PluginContext::FrameRender wantAnswer =
        rc.context.render(c.frame, &floatImage, &rc.context.sourceImage, &s);
    ImageBuffer want;
    convertToPreview8(floatImage, want);

    PluginContext& context = rc.context;
    // renderImage is filled with 0xA5 so any write by the preview path shows. previewImage is
    // given a stale 3 × 3 size, so the size checks prove it was resized.
    context.renderImage.resize(c.width, c.height, 16);
    std::memset(context.renderImage.pixels.data, 0xA5, context.renderImage.pixels.size);
    context.previewImage.resize(3, 3, 4);  // another size, stale bytes
    std::memset(context.previewImage.pixels.data, 0x5A, context.previewImage.pixels.size);
    const PluginContext::FrameRender answer =
        context.renderPreview(c.frame, &context.sourceImage, &s);

    // The returned FrameRender must match the float render's, failing frames included.
    EXPECT_EQ(answer, wantAnswer);
    const ImageBuffer& got = context.previewImage;
    ASSERT_EQ(got.width, c.width);
    ASSERT_EQ(got.height, c.height);
    // Four bytes per pixel with no row padding.
    ASSERT_EQ(got.rowBytes, c.width * 4);
    for (std::uint32_t y = 0; y < c.height; ++y)
        for (std::uint32_t i = 0; i < 4 * c.width; ++i)
            ASSERT_EQ(int(got.byteRow(y)[i]), int(want.byteRow(y)[i]))
                << "pixel " << i / 4 << ", " << y << " channel " << i % 4;
    // renderImage counts as untouched only while every byte still reads 0xA5. The cases expect
    // this for direct renders and failures, but not for blur, refraction or resampling.
    bool renderImageUntouched = true;
    for (std::size_t i = 0; i < context.renderImage.pixels.size; ++i)
        renderImageUntouched = renderImageUntouched && context.renderImage.pixels.data[i] == 0xA5;
    EXPECT_EQ(renderImageUntouched, c.floatUntouched);
}

INSTANTIATE_TEST_SUITE_P(Render, Preview, ::testing::ValuesIn(kPreviewCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The source modes pixel by pixel against their formula written out with
// sampleGradient, over a frame of runs: neighbours share all of density, fuel and
// temperature, or differ in one of them only, so a pixel that takes its neighbour's
// colour for a wrong reason shows. Both the float render and the preview's bytes.
TEST(FieldRender, SourceModesFollowTheirFormulaAcrossRunsOfEqualCells) {
    // 42 × 7 cells give a 40 × 5 image.
    constexpr std::uint32_t nx = 42, ny = 7;
    // Levels change every 3, 5 and 7 cells along a row, from row to row at other places.
    auto runs = [](std::uint32_t period, float scale, float offset) {
        return [=](std::uint32_t x, std::uint32_t y) {
            // level = ((x + y)/period) mod 4, so runs shift by one cell per row. Only fuel, with
            // period 5, holds NaN, at level 3.
            const std::uint32_t level = ((x + y) / period) % 4;
            return level == 3 && period == 5 ? kNaN : float(level) * scale + offset;
        };
    };
    // Density levels are −0.1, 0.3, 0.7 and 1.1; fuel 0, 0.3, 0.6 and NaN; temperature −20, 40,
    // 100 and 160. So mapped values fall below 0 and above 1.
    const std::vector<GridSpec> grids = {{GT::Density, nx, ny, runs(3, 0.4f, -0.1f)},
                                         {GT::Fuel, nx, ny, runs(5, 0.3f, 0.0f)},
                                         {GT::Temperature, nx, ny, runs(7, 60.0f, -20.0f)}};
    // gridStatistics over one block: the non-zero finite cells summed in double in order.
    double sum = 0.0;
    std::size_t count = 0;
    for (std::uint32_t y = 0; y < ny; ++y)
        for (std::uint32_t x = 0; x < nx; ++x) {
            const float v = grids[2].value(x, y);
            if (v != 0.0f && std::isfinite(v)) {
                sum += v;
                ++count;
            }
        }
    // No temperature level is zero, so every one of the 294 cells enters the mean. m is its
    // absolute value, taken as float.
    const float m = std::fabs(float(sum / double(count)));

    RenderContext rc;
    rc.store(0, grids);
    for (std::int32_t mode : {RenderAllSources, RenderFireAndSmoke, RenderStylizedFire}) {
        for (std::int32_t alphaMode : {AlphaSource, AlphaMaximum, AlphaOpaque}) {
            RenderSettings s;
            plainGradients(s);
            // Three density keys with colours unlike plainGradients, so density colour differs
            // from the density value.
            setGradient(s.densityColors, {{0.0f, {0.1f, 0.2f, 0.3f, 0.4f}},
                                          {0.5f, {0.9f, 0.1f, 0.5f, 0.7f}},
                                          {1.0f, {0.3f, 0.8f, 0.2f, 1.0f}}});
            s.renderMode = mode;
            s.alphaMode = alphaMode;
            s.alphaFalloff = 0.6f;
            const ImageBuffer out = rc.render(0, s, nx - 2, ny - 2);
            // The preview takes its size from renderImage, sized here to match the float render.
            rc.context.renderImage.resize(nx - 2, ny - 2, 16);
            rc.context.renderPreview(0, &rc.context.sourceImage, &s);
            for (std::uint32_t y = 0; y < ny - 2; ++y)
                for (std::uint32_t x = 0; x < nx - 2; ++x) {
                    const float d = clampUnit(grids[0].value(x + 1, y + 1));
                    const float f = clampUnit(grids[1].value(x + 1, y + 1));
                    const float tv = grids[2].value(x + 1, y + 1);
                    // Negative temperatures give negative t, which clamps to 0; tv = 100 with m =
                    // 100 would give 0.5.
                    const float t = clampUnit(tv / (std::fabs(tv) + m));
                    const GradientColor dc = sampleGradient(s.densityColors, d);
                    const GradientColor fc = sampleGradient(s.fuelColors, f);
                    GradientColor c;
                    float alphaSum, maximum;
                    if (mode == RenderAllSources) {
                        const GradientColor tc = sampleGradient(s.temperatureColors, t);
                        c = {dc.red + fc.red + tc.red, dc.green + fc.green + tc.green,
                             dc.blue + fc.blue + tc.blue, dc.alpha + fc.alpha + tc.alpha};
                        alphaSum = f + d + t;
                        maximum = std::max(std::max(f, d), t);
                    } else if (mode == RenderFireAndSmoke) {
                        c = {dc.red + fc.red, dc.green + fc.green, dc.blue + fc.blue,
                             dc.alpha + fc.alpha};
                        alphaSum = f + d;
                        maximum = std::max(f, d);
                    } else {
                        // Stylized fire samples temperature colour at t × d (t 0.5 and d 0.7 give
                        // 0.35) and leaves out density's own colour.
                        const GradientColor tc = sampleGradient(s.temperatureColors, t * d);
                        c = {fc.red + tc.red, fc.green + tc.green, fc.blue + tc.blue,
                             fc.alpha + tc.alpha};
                        alphaSum = d;
                        // Its alpha sum is density alone, while the maximum still compares fuel
                        // and density.
                        maximum = std::max(f, d);
                    }
                    // AlphaSource takes the sum and the other modes the larger value; AlphaOpaque
                    // then replaces that below.
                    float alpha = alphaMode == AlphaSource ? alphaSum : maximum;
                    if (alphaMode == AlphaOpaque) {
                        // Falloff 0.6: a maximum of 0.3 gives r = 0.5 and alpha 0.75, and any
                        // maximum above 0.6 gives 1.
                        const float r = (0.6f - maximum) / 0.6f;
                        alpha = maximum > 0.6f ? 1.0f : 1.0f - r * r;
                    }
                    const float want[4] = {clampUnit(c.red), clampUnit(c.green), clampUnit(c.blue),
                                           clampUnit(alpha)};
                    for (int ch = 0; ch < 4; ++ch) {
                        // bitsOf compares bit patterns, so even a last-bit difference from the
                        // written-out formula fails.
                        ASSERT_EQ(bitsOf(pixel(out, x, y)[ch]), bitsOf(want[ch]))
                            << "mode " << mode << ", alpha " << alphaMode << ", pixel " << x << ", "
                            << y << " channel " << ch;
                        ASSERT_EQ(int(rc.context.previewImage.byteRow(y)[4 * x + ch]),
                                  int(previewByte(want[ch])))
                            << "mode " << mode << ", alpha " << alphaMode << ", pixel " << x << ", "
                            << y << " channel " << ch;
                    }
                }
        }
    }
}

// ---- Threads and steady state ------------------------------------------------------

float noise(std::uint32_t x, std::uint32_t y, std::uint32_t salt) {
    // Mixes the three inputs by products, XORs and shifts, then keeps the low 16 bits, giving [0,
    // 1) in steps of 1/65536. The same (x, y, salt) gives the same value, so frames repeat
    // exactly.
    std::uint32_t h = x * 73856093u ^ y * 19349663u ^ salt * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h & 0xFFFF) / 65536.0f;
}

// Density and fuel lie in [0, 1), temperature in [−50, 250) and both velocities in [−30, 30). u is
// one column wider and v one row taller.
std::vector<GridSpec> noisyFrame(std::uint32_t nx, std::uint32_t ny) {
    return {{GT::Density, nx, ny, [](std::uint32_t x, std::uint32_t y) { return noise(x, y, 1); }},
            {GT::Temperature, nx, ny,
             [](std::uint32_t x, std::uint32_t y) { return 300.0f * noise(x, y, 2) - 50.0f; }},
            {GT::Fuel, nx, ny, [](std::uint32_t x, std::uint32_t y) { return noise(x, y, 3); }},
            {GT::VelocityU, nx + 1, ny,
             [](std::uint32_t x, std::uint32_t y) { return 60.0f * noise(x, y, 4) - 30.0f; }},
            {GT::VelocityV, nx, ny + 1,
             [](std::uint32_t x, std::uint32_t y) { return 60.0f * noise(x, y, 5) - 30.0f; }}};
}

TEST(FieldRender, OneAndEightThreadsGiveTheSameBits) {
    RenderContext rc;
    rc.store(0, noisyFrame(131, 77));
    dyadicTexture(rc.context.sourceImage, 100, 60);
    // Saved so the loop thread count is set back after the modes.
    const int threads = fmr::loopThreads();
    for (std::int32_t mode :
         {RenderAllSources, RenderFireAndSmoke, RenderStylizedFire, RenderRefractedTexture}) {
        RenderSettings s;
        plainGradients(s);
        s.renderMode = mode;
        s.alphaMode = AlphaOpaque;
        s.alphaFalloff = 0.3f;
        s.refractionScale = 0.5f;
        s.refractionSmoothness = 3.0f;
        s.motionBlur = 0.2f;
        // The same frame and settings with 1 and then 8 threads, with blur and refraction active,
        // must give identical bytes.
        fmr::setLoopThreads(1);
        const ImageBuffer one = rc.render(0, s, 129, 75);
        fmr::setLoopThreads(8);
        const ImageBuffer eight = rc.render(0, s, 129, 75);
        ASSERT_EQ(one.pixels.size, eight.pixels.size);
        EXPECT_EQ(0, std::memcmp(one.pixels.data, eight.pixels.data, one.pixels.size))
            << "mode " << mode;
    }
    fmr::setLoopThreads(threads);
}

TEST(FieldRender, ARepeatedRenderAllocatesNothing) {
    RenderContext rc;
    rc.store(0, noisyFrame(131, 77));
    dyadicTexture(rc.context.sourceImage, 100, 60);
    for (std::int32_t mode : {RenderFireAndSmoke, RenderRefractedTexture, RenderVelocity}) {
        RenderSettings s;
        plainGradients(s);
        s.renderMode = mode;
        s.refractionSmoothness = 3.0f;
        s.maxVelocity = 20.0f;
        s.motionBlur = 0.2f;
        ImageBuffer out;
        out.resize(129, 75, 16);
        // The first render sizes whatever it needs; only the second, counted render must allocate
        // nothing.
        rc.context.render(0, &out, &rc.context.sourceImage, &s);
        allocations = 0;
        // Counting is tied to the calling thread's id, set here before counting is switched on.
        countedThread = std::this_thread::get_id();
        counting = true;
        rc.context.render(0, &out, &rc.context.sourceImage, &s);
        counting = false;
        EXPECT_EQ(allocations.load(), 0) << "mode " << mode;

        // The preview gets the same warm-up: renderImage is resized and one call is made before
        // the counted one.
        rc.context.renderImage.resize(129, 75, 16);
        rc.context.renderPreview(0, &rc.context.sourceImage, &s);
        allocations = 0;
        counting = true;
        rc.context.renderPreview(0, &rc.context.sourceImage, &s);
        counting = false;
        EXPECT_EQ(allocations.load(), 0) << "preview, mode " << mode;
    }
}

TEST(MotionBlur, ALinearDensityFieldStreaksByTheFrameLength) {
    RenderContext rc;
    // Field image 32 × 8: density x / 31 at pixel x, u = 25, v = 0.
    rc.store(0, {{GT::Density, 34, 10,
                  [](std::uint32_t x, std::uint32_t) { return (float(x) - 1.0f) / 31; }},
                 constant(GT::VelocityU, 34, 10, 25.0f),
                 constant(GT::VelocityV, 34, 10, 0.0f)});
    RenderSettings s;
    plainGradients(s);
    s.renderMode = RenderFireAndSmoke;
    s.alphaMode = AlphaOpaque;
    s.alphaFalloff = 0.0f;
    // "Time Scale" 1 × "Motion Blur" 2.5 × one frame at 25 fps.
    s.motionBlur = float(1.0 * 2.5 * 1.0 / 25.0);
    // motionBlur here is 1 × 2.5 × 1/25 = 0.1.
    const ImageBuffer out = rc.render(0, s, 32, 8);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 2; x <= 29; ++x) {
            // Expected red is the ramp x/31 taken 1/28 of a pixel lower: x = 2 gives (2 −
            // 0.0357)/31 ≈ 0.0634.
            const float want = (float(x) - 1.0f / 28) / 31;
            ASSERT_NEAR(pixel(out, x, y)[0], want, 1e-4f) << x << ", " << y;
            // AlphaOpaque with falloff 0 must keep alpha at 1 through the blur.
            ASSERT_NEAR(pixel(out, x, y)[3], 1.0f, 1e-6f) << x << ", " << y;
        }
}

}  // namespace

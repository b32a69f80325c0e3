// Source-layer import: layer pixels at grid size become source grids with the values
// the conversions promise (the temperature layer's alpha its source mask); absent
// layers leave cleared grids; the host half checks out and in what it should, also when
// a check-out fails.

#include "host/LayerImport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "host/PluginContext.h"
#include "model/ParamIndex.h"
#include "render/Resampling.h"
#include "sim/Simulation2D.h"
#include "support/SameBits.h"

namespace {

// Checks how source layers become the simulation's source grids. `importInputs` is given
// `SourceLayerViews` and `ImportSettings` and fills the grids of `context.simulation`; the tests
// then read interior cells back through `interior`. The first group checks single conversions on a
// 6 × 4 grid. `ReferenceImport` then recomputes all 17 grids in scalar code and compares them bit
// for bit over a sequence of frames, depths, layer sizes and row paddings. The last tests run
// `addInputs` inside an `EffectHost` to cover check-out failure and the emitter disc, and check
// `frameIndexOf` as an exact floor.
hosttest::TestHome testHome;

constexpr std::uint32_t kW = 6, kH = 4;

// A layer of one 8-bit (or 16-bit, float) pixel everywhere, at grid size.
template <typename Pixel>
struct Layer {
    // Fills every one of the kW·kH pixels with `p`, so any cell of the result shows the conversion
    // of that one pixel.
    explicit Layer(Pixel p) : pixels(kW * kH, p) {}
    // Rows are packed, with a stride of exactly kW pixels.
    ImageBuffer view() { return ImageBuffer::wrap(pixels.data(), kW, kH, kW * sizeof(Pixel)); }
    std::vector<Pixel> pixels;
};

// The grid's rows are kW + 2 cells wide, with a one-cell ghost ring around the interior, so (x, y)
// is cell (y + 1)·(kW + 2) + x + 1. For example, (0, 0) is cell 9 and (kW − 1, kH − 1) is cell 38.
float interior(const fmr::FloatGrid& grid, std::uint32_t x, std::uint32_t y) {
    return grid.data[(y + 1) * (kW + 2) + x + 1];
}

class LayerImportTest : public ::testing::Test {
protected:
    // Each test starts from a kW × kH grid, with `true` passed for the reset.
    void SetUp() override { context.simulation->resize(kW, kH, true); }
    fmr::Simulation2D& sim() { return *context.simulation; }
    PluginContext context;
    ImportSettings settings;
};

// The pixel order is alpha, red, green, blue. Density is (A/255)·(0.3·R + 0.59·G + 0.11·B)/255
// times "Density Scale". For example, {128, 255, 255, 255} gives 128/255 ≈ 0.50196, and {255, 255,
// 0, 0} (red only) gives 0.3.
TEST_F(LayerImportTest, EightBitLuminanceTimesAlphaAtGridSize) {
    struct Case {
        PF_Pixel8 pixel;
        float density;
    } cases[] = {
        {{255, 255, 255, 255}, 1.0f},     {{128, 255, 255, 255}, 0.501960814f},
        {{0, 255, 255, 255}, 0.0f},       {{255, 255, 0, 0}, 0.300000012f},
        {{255, 0, 255, 0}, 0.589999974f}, {{255, 0, 0, 255}, 0.110000007f},
    };
    // Makes the expected values the bare luminance times alpha.
    settings.densityScale = 1.0f;  // "Density Scale" 100
    for (const Case& c : cases) {
        Layer<PF_Pixel8> layer(c.pixel);
        SourceLayerViews views;
        views.density = layer.view();
        importInputs(context, &views, LayerDepth::Bits8, settings);
        EXPECT_TRUE(sim().densityEnabled);
        EXPECT_FLOAT_EQ(interior(sim().densitySource, 0, 0), c.density)
            << int(c.pixel.alpha) << " " << int(c.pixel.red);
        // A uniform layer must give the same value in the far corner as at (0, 0).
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
    // Alpha grows by `alphaStep` per pixel in raw channel units. Up to pixel 23 it stays below
    // white in each depth: 230 of 255, 23000 of 32768, and 0.72 in float.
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
    // The colour is the same in every pixel, so one luminance, scaled to [0, 1] by `s`, serves
    // every cell.
    const double luma = (0.3 * rgb[0] + 0.59 * rgb[1] + 0.11 * rgb[2]) * s;
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            // The expected mask is the pixel's own alpha scaled by `s` and nothing else. For
            // example, in 8 bits cell (1, 0) is 10/255.
            const double alpha = double(x + kW * y) * alphaStep * s;
            EXPECT_NEAR(interior(sim.temperatureSourceMask, x, y), alpha, 1e-6)
                << int(depth) << " at " << x << ", " << y;
            // The source is mask · luminance · "Temp. Scale" (2). For example, 8-bit cell (1, 0)
            // is (10/255)·(124.5/255)·2.
            EXPECT_NEAR(interior(sim.temperatureSource, x, y), alpha * luma * 2.0, 1e-5)
                << int(depth) << " at " << x << ", " << y;
        }
}

// The three depths take white as 255, 32768 and 1.0, so each call passes the matching `s`.
TEST_F(LayerImportTest, TheTemperatureLayersAlphaIsItsSourceMaskInEachDepth) {
    expectTemperatureMaskFollowsAlpha<PF_Pixel8>(context, LayerDepth::Bits8, {200, 100, 50}, 10.0f,
                                                 1.0f / 255.0f);
    expectTemperatureMaskFollowsAlpha<PF_Pixel16>(context, LayerDepth::Bits16, {32768, 16384, 8192},
                                                  1000.0f, 1.0f / 32768.0f);
    expectTemperatureMaskFollowsAlpha<PF_PixelFloat>(context, LayerDepth::Float, {0.8f, 0.4f, 0.2f},
                                                     1.0f / 32, 1.0f);
}

// 8-bit velocity uses the constant 1/254, so 127 maps to 0.5 and to a velocity of 0. Red 255 gives
// 2·(255/254 − 0.5) ≈ 1.00787. Green is flipped, so green 255 gives −1.00787. Cells whose alpha is
// not above one half read 0 with mask 0.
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
    // A scale of 1 leaves the expected u and v as the bare mapped values.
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
    // A cell is solid only when the scaled alpha is strictly above one half. 8-bit 127 is below it
    // and 128 above.
    for (auto [alpha, solid] : {std::pair{127, 0.0f}, std::pair{128, 1.0f}}) {
        Layer<PF_Pixel8> layer({A_u_char(alpha), 0, 0, 0});
        SourceLayerViews views;
        views.obstacle = layer.view();
        importInputs(context, &views, LayerDepth::Bits8, settings);
        EXPECT_EQ(interior(sim().obstacleSource, 1, 1), solid) << alpha;
        EXPECT_TRUE(sim().obstacleEnabled);
        EXPECT_FALSE(sim().obstacleVelocityEnabled);
        // Without "obstacleHasVelocity" the obstacle velocity grids keep their cleared 0, even
        // though the layer is present.
        EXPECT_EQ(interior(sim().obstacleVelocitySourceU, 1, 1), 0.0f);  // no velocity asked for
    }
    // The 16-bit scale of 1/32768 used in the temperature test puts 16384 at exactly one half.
    // That cell is therefore not solid, and 16385 is.
    for (auto [alpha, solid] : {std::pair{16384, 0.0f}, std::pair{16385, 1.0f}}) {
        Layer<PF_Pixel16> layer({A_u_short(alpha), 0, 0, 0});
        SourceLayerViews views;
        views.obstacle = layer.view();
        importInputs(context, &views, LayerDepth::Bits16, settings);
        EXPECT_EQ(interior(sim().obstacleSource, 1, 1), solid) << alpha;
    }
}

TEST_F(LayerImportTest, FloatLayersPassValuesOutsideTheUnitRangeThrough) {
    // Alpha 2, red 1.5, green −0.5 and blue 0. Every value but blue lies outside [0, 1] or is
    // negative, so any clamp would show.
    Layer<PF_PixelFloat> layer({2.0f, 1.5f, -0.5f, 0.0f});
    SourceLayerViews views;
    views.color = layer.view();
    views.fuel = layer.view();
    settings.fuelScale = 1.0f;
    importInputs(context, &views, LayerDepth::Float, settings);
    EXPECT_EQ(interior(sim().colorSourceR, 0, 0), 1.5f);
    EXPECT_EQ(interior(sim().colorSourceG, 0, 0), -0.5f);
    EXPECT_EQ(interior(sim().colorSourceA, 0, 0), 2.0f);
    // Fuel is alpha times luminance times "Fuel Scale": 2·(1.5·0.3 − 0.5·0.59).
    EXPECT_FLOAT_EQ(interior(sim().fuelSource, 0, 0), 2.0f * (1.5f * 0.3f - 0.5f * 0.59f));
}

TEST_F(LayerImportTest, NoLayersLeaveClearedSourcesAndEveryEnableOff) {
    // Fills every source first with a white layer, so the import without layers that follows must
    // clear grids that really held values.
    Layer<PF_Pixel8> layer({255, 255, 255, 255});
    SourceLayerViews full;
    for (ImageBuffer* v : {&full.density, &full.temperature, &full.fuel, &full.divergence,
                           &full.velocity, &full.obstacle, &full.color})
        *v = layer.view();
    settings.obstacleHasVelocity = true;
    importInputs(context, &full, LayerDepth::Bits8, settings);
    ASSERT_NE(interior(sim().densitySource, 0, 0), 0.0f);

    SourceLayerViews none;
    // "Use Texture" is set on the layerless import, to show that texture's enable follows the
    // setting and not any layer.
    settings.useTexture = true;
    importInputs(context, &none, LayerDepth::Bits8, settings);
    for (const fmr::FloatGrid* g :
         {&sim().densitySource, &sim().temperatureSource, &sim().temperatureSourceMask,
          &sim().fuelSource, &sim().divergenceSource, &sim().velocitySourceU,
          &sim().velocitySourceMask, &sim().obstacleSource, &sim().colorSourceA})
        EXPECT_EQ(interior(*g, 3, 2), 0.0f);
    // The front grid's cleared value is +infinity, not 0.
    EXPECT_EQ(interior(sim().frontSource, 3, 2), std::numeric_limits<float>::infinity());
    EXPECT_FALSE(sim().densityEnabled || sim().colorEnabled || sim().temperatureEnabled ||
                 sim().fuelEnabled || sim().divergenceEnabled || sim().velocityEnabled ||
                 sim().obstacleEnabled || sim().obstacleVelocityEnabled);
    EXPECT_TRUE(sim().textureEnabled);
}

TEST_F(LayerImportTest, LayersOfAnotherSizeAreResampledToTheGrid) {
    // A white layer twice the grid's size in each direction must still resample to 1 in the grid's
    // last cell.
    std::vector<PF_Pixel8> big(kW * 2 * kH * 2, PF_Pixel8{255, 255, 255, 255});
    SourceLayerViews views;
    views.density = ImageBuffer::wrap(big.data(), kW * 2, kH * 2, kW * 2 * 4);
    importInputs(context, &views, LayerDepth::Bits8, settings);
    EXPECT_FLOAT_EQ(interior(sim().densitySource, kW - 1, kH - 1), 1.0f);
    // The import's working images keep one field at grid size and one at layer size, here 6 and 12
    // wide.
    EXPECT_EQ(context.importImages.densityGridField.width, kW);
    EXPECT_EQ(context.importImages.densityLayerField.width, kW * 2);
}

// ---- every grid, bit for bit, against the layers taken the long way --------------
//
// The reference takes each layer through a float image at layer size (its luminance
// times alpha, its alpha, or float RGBA), resamples that to the grid and packs it,
// cell by cell, in plain scalar code. The import must give the same bits in every
// cell of all 17 source grids, ghost ring included, frame after frame as the set of
// layers changes (grids of sources that went away must read as cleared again).

using GridMember = fmr::FloatGrid fmr::Simulation2D::*;
// Member pointers to all 17 source grids, so one loop can read the same grid from the simulation
// and from the reference.
constexpr GridMember kSourceGrids[] = {
    &fmr::Simulation2D::densitySource,
    &fmr::Simulation2D::colorSourceR,
    &fmr::Simulation2D::colorSourceG,
    &fmr::Simulation2D::colorSourceB,
    &fmr::Simulation2D::colorSourceA,
    &fmr::Simulation2D::temperatureSource,
    &fmr::Simulation2D::temperatureSourceMask,
    &fmr::Simulation2D::fuelSource,
    &fmr::Simulation2D::divergenceSource,
    &fmr::Simulation2D::obstacleSource,
    &fmr::Simulation2D::obstacleVelocitySourceU,
    &fmr::Simulation2D::obstacleVelocitySourceV,
    &fmr::Simulation2D::velocitySourceU,
    &fmr::Simulation2D::velocitySourceV,
    &fmr::Simulation2D::velocitySourceMask,
    &fmr::Simulation2D::frontSource,
    &fmr::Simulation2D::frontAuxiliary,
};
// These names follow `kSourceGrids` entry for entry and label failure messages by index.
constexpr const char* kSourceGridNames[] = {
    "density",    "colour R",   "colour G",      "colour B", "colour A",   "temperature",
    "temp mask",  "fuel",       "divergence",    "obstacle", "obstacle U", "obstacle V",
    "velocity U", "velocity V", "velocity mask", "front",    "front aux",
};
// The count, 17, sets the size of `ReferenceGrids` and bounds every loop over grids.
constexpr std::size_t kGridCount = std::size(kSourceGrids);

// A layer's pixels in rows `rowBytes` apart; the bytes past each row's pixels hold
// a pattern that must never reach a grid.
struct PaddedLayer {
    // `rowBytes` is the width in bytes plus the padding. The pixels of row y start at y·rowBytes.
    std::uint32_t width = 0, height = 0, rowBytes = 0;
    std::vector<std::uint8_t> bytes;
    ImageBuffer view() { return ImageBuffer::wrap(bytes.data(), width, height, rowBytes); }
};

// Pixels over the whole range of the depth; float layers also get values outside
// [0, 1], exact halves, negative zeros, an infinity and a NaN (never two of those
// specials in one pixel, so that which NaN comes out does not hang on operand order).
template <typename Pixel>
PaddedLayer patternLayer(std::uint32_t width, std::uint32_t height, std::uint32_t padBytes,
                         unsigned seed) {
    PaddedLayer layer;
    layer.width = width;
    layer.height = height;
    // Padding after each row makes the stride differ from the row's pixel bytes, so an import that
    // stepped by width alone would read the 0xA7 fill.
    layer.rowBytes = width * std::uint32_t(sizeof(Pixel)) + padBytes;
    // Every byte starts as 0xA7. Pixel writes overwrite only the pixel part of each row, so the
    // padding keeps the pattern.
    layer.bytes.assign(std::size_t(layer.rowBytes) * height, 0xA7);
    // A fixed seed makes each layer's pixels the same on every run.
    std::mt19937 random(seed);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            Pixel p{};
            if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
                p = {A_u_char(random()), A_u_char(random()), A_u_char(random()),
                     A_u_char(random())};
                // Every fifth column has alpha 127 or 128 by row parity, so the 8-bit mask and
                // obstacle thresholds are hit from both sides.
                if (x % 5 == 0) p.alpha = A_u_char(127 + (y & 1));  // either side of one half
            } else if constexpr (std::is_same_v<Pixel, PF_Pixel16>) {
                // Taking `% 32769` covers 0 through 32768, the full 16-bit range the temperature
                // test scales by 1/32768.
                p = {A_u_short(random() % 32769), A_u_short(random() % 32769),
                     A_u_short(random() % 32769), A_u_short(random() % 32769)};
                // 16384 and 16385 lie either side of one half at that scale.
                if (x % 5 == 0) p.alpha = A_u_short(16384 + (y & 1));
                // Red values from 40000 to 64999 lie above the 16-bit white used here.
                if (x % 9 == 4) p.red = A_u_short(40000 + random() % 25000);  // past white
            } else {
                std::uniform_real_distribution<float> value(-0.5f, 1.5f);
                p = {value(random), value(random), value(random), value(random)};
                // (x + 3y) % 16 picks at most one special case per pixel, so each special lands in
                // a single channel or pixel.
                switch ((x + 3 * y) % 16) {
                    case 0:
                        p.red = std::numeric_limits<float>::quiet_NaN();
                        break;
                    case 3:
                        p.green = std::numeric_limits<float>::infinity();
                        break;
                    case 5:
                        p.blue = -0.0f;
                        break;
                    case 7:
                        p.alpha = 0.5f;
                        break;
                    case 9:
                        p.alpha = -0.0f;
                        break;
                    case 11:
                        // Pairs a negative zero alpha with non-zero colour.
                        p = {0.75f, -0.0f, 0.5f, -0.0f};
                        break;
                    case 13:
                        p.red = 0.5f;
                        p.green = 0.5f;
                        break;
                    default:
                        break;
                }
            }
            // Pixels go in at y·rowBytes + x·sizeof(Pixel) by `memcpy`, so the byte buffer needs
            // no alignment for Pixel.
            std::memcpy(layer.bytes.data() + std::size_t(y) * layer.rowBytes + x * sizeof(Pixel),
                        &p, sizeof p);
        }
    return layer;
}

// The constants of a depth: value scale s and velocity scale v.
template <typename Pixel>
constexpr float kValueScale = 1.0f / kLayerWhite<Pixel>;
template <typename Pixel>
constexpr float kVelocityConstant = 1.0f / kLayerWhite<Pixel>;
template <>
constexpr float kVelocityConstant<PF_Pixel8> = 1.0f / 254.0f;

// Luminance times alpha and alpha, at layer size: with a = s·A,
// ((a·R·(s·0.3) + a·G·(s·0.59)) + a·B·(s·0.11)).
template <typename Pixel>
void referenceLumaAlpha(const ImageBuffer& layer, ImageBuffer& luma, ImageBuffer& alpha, float s) {
    // Both output images are resized to the layer's size, 4 bytes per float cell.
    luma.resize(layer.width, layer.height, 4);
    alpha.resize(layer.width, layer.height, 4);
    // The luminance weights are folded with `s` once. The bracketing (R term + G term) + B term
    // fixes the rounding, and the comparison is bit for bit, so a different order could differ in
    // the last bit.
    const float cR = s * 0.3f, cG = s * 0.59f, cB = s * 0.11f;
    for (std::uint32_t y = 0; y < layer.height; ++y) {
        const Pixel* in = reinterpret_cast<const Pixel*>(layer.byteRow(y));
        for (std::uint32_t x = 0; x < layer.width; ++x) {
            // `a` is the scaled alpha. It is stored as the alpha image and multiplies each colour
            // term.
            const float a = s * float(in[x].alpha);
            luma.floatRow(y)[x] = (a * float(in[x].red) * cR + a * float(in[x].green) * cG) +
                                  a * float(in[x].blue) * cB;
            alpha.floatRow(y)[x] = a;
        }
    }
}

// Source grids as the reference computes them, one vector of cells per grid.
using ReferenceGrids = std::array<std::vector<float>, kGridCount>;

struct ReferenceImport {
    // Grid interior size. Each reference grid has a ghost ring, making it (width + 2)·(height + 2)
    // cells.
    std::uint32_t width, height;
    ReferenceGrids grids;
    // Working images at layer size (layer…) and grid size (grid…), reused by each layer the import
    // visits.
    ImageBuffer layerLuma, layerAlpha, layerImage, gridLuma, gridAlpha, gridImage;

    ReferenceImport(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
        for (std::size_t g = 0; g < kGridCount; ++g) {
            // Starts every grid cleared: +infinity for the two front grids and 0 for the rest. Any
            // grid whose layer is absent stays exactly this.
            const bool front = kSourceGrids[g] == &fmr::Simulation2D::frontSource ||
                               kSourceGrids[g] == &fmr::Simulation2D::frontAuxiliary;
            grids[g].assign(std::size_t(w + 2) * (h + 2),
                            front ? std::numeric_limits<float>::infinity() : 0.0f);
        }
    }
    // A linear search over the 17 members. An unknown member throws `std::logic_error` rather than
    // writing into a wrong grid.
    std::vector<float>& grid(GridMember member) {
        for (std::size_t g = 0; g < kGridCount; ++g)
            if (kSourceGrids[g] == member) return grids[g];
        throw std::logic_error("no such grid");
    }
    float& cell(GridMember member, std::uint32_t x, std::uint32_t y) {
        // Indexes the same way as `interior`, with this reference's width.
        return grid(member)[std::size_t(y + 1) * (width + 2) + x + 1];
    }
    template <typename Pixel>
    void luma(const ImageBuffer& layer, float s) {
        // Computes luminance·alpha and alpha at layer size, then resamples each to grid size with
        // `resampleField1`.
        referenceLumaAlpha<Pixel>(layer, layerLuma, layerAlpha, s);
        gridLuma.resize(width, height, 4);
        gridAlpha.resize(width, height, 4);
        resampleField1(layerLuma, gridLuma);
        resampleField1(layerAlpha, gridAlpha);
    }
    void rgba(LayerDepth depth, const ImageBuffer& layer, float scale) {
        // Converts the layer to float RGBA with `scale`, then resamples it with `resampleField4`.
        // The grid image has 16 bytes per cell, four floats.
        layerToFloatRGBA(depth, layer, layerImage, scale);
        gridImage.resize(width, height, 16);
        resampleField4(layerImage, gridImage);
    }
    template <typename Pixel>
    void scaledLuma(const ImageBuffer& layer, GridMember member, float scale) {
        // Only the resampled luminance is used here. The alpha image is computed but read only by
        // temperature.
        luma<Pixel>(layer, kValueScale<Pixel>);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                cell(member, x, y) = gridLuma.floatRow(y)[x] * scale;
    }

    template <typename Pixel>
    void import(LayerDepth depth, const SourceLayerViews& views, const ImportSettings& k) {
        using S = fmr::Simulation2D;
        // Each layer that is present overwrites its own grids. Grids of absent layers keep the
        // cleared values the constructor set.
        if (!views.density.empty())
            scaledLuma<Pixel>(views.density, &S::densitySource, k.densityScale);
        if (!views.fuel.empty()) scaledLuma<Pixel>(views.fuel, &S::fuelSource, k.fuelScale);
        if (!views.divergence.empty())
            scaledLuma<Pixel>(views.divergence, &S::divergenceSource, k.divergenceScale);
        if (!views.temperature.empty()) {
            // The mask is the resampled alpha, unscaled. Only the source gets "Temp. Scale".
            luma<Pixel>(views.temperature, kValueScale<Pixel>);
            for (std::uint32_t y = 0; y < height; ++y)
                for (std::uint32_t x = 0; x < width; ++x) {
                    cell(&S::temperatureSource, x, y) =
                        gridLuma.floatRow(y)[x] * k.temperatureScale;
                    cell(&S::temperatureSourceMask, x, y) = gridAlpha.floatRow(y)[x];
                }
        }
        if (!views.color.empty()) {
            // The four channels are interleaved in the grid image at 4·x + c, in R, G, B, A order.
            rgba(depth, views.color, kValueScale<Pixel>);
            const GridMember channels[] = {&S::colorSourceR, &S::colorSourceG, &S::colorSourceB,
                                           &S::colorSourceA};
            for (std::uint32_t y = 0; y < height; ++y)
                for (std::uint32_t x = 0; x < width; ++x)
                    for (int c = 0; c < 4; ++c)
                        cell(channels[c], x, y) = gridImage.floatRow(y)[4 * x + c];
        }
        if (!views.obstacle.empty()) {
            // Obstacles use the velocity constant, 1/254 in 8 bits, so its alpha threshold matches
            // velocity's.
            rgba(depth, views.obstacle, kVelocityConstant<Pixel>);
            for (std::uint32_t y = 0; y < height; ++y)
                for (std::uint32_t x = 0; x < width; ++x) {
                    const float* c = gridImage.floatRow(y) + 4 * x;
                    // Obstacle velocity is written only when asked for. Otherwise those grids stay
                    // 0.
                    if (k.obstacleHasVelocity) {
                        cell(&S::obstacleVelocitySourceU, x, y) =
                            2.0f * ((c[0] - 0.5f) * k.obstacleVelocityScale);
                        cell(&S::obstacleVelocitySourceV, x, y) =
                            2.0f * ((0.5f - c[1]) * k.obstacleVelocityScale);
                    }
                    // Solid is strictly above one half. For example, 8-bit alpha 127 gives 127/254
                    // = 0.5, which is not solid.
                    cell(&S::obstacleSource, x, y) = c[3] > 0.5f ? 1.0f : 0.0f;
                }
        }
        if (!views.velocity.empty()) {
            rgba(depth, views.velocity, kVelocityConstant<Pixel>);
            for (std::uint32_t y = 0; y < height; ++y)
                for (std::uint32_t x = 0; x < width; ++x) {
                    const float* c = gridImage.floatRow(y) + 4 * x;
                    // Cells at or below one half get 0 for u, v and the mask, whatever their
                    // colour.
                    const bool masked = c[3] > 0.5f;
                    // u = 2·((R − 0.5)·scale) and v = 2·((0.5 − G)·scale). With the 8-bit
                    // constant, R = 255 gives 2·(255/254 − 0.5) ≈ 1.00787 before the scale.
                    cell(&S::velocitySourceU, x, y) =
                        masked ? 2.0f * ((c[0] - 0.5f) * k.velocityScale) : 0.0f;
                    cell(&S::velocitySourceV, x, y) =
                        masked ? 2.0f * ((0.5f - c[1]) * k.velocityScale) : 0.0f;
                    cell(&S::velocitySourceMask, x, y) = masked ? 1.0f : 0.0f;
                }
        }
    }
};

struct ExactCase {
    LayerDepth depth;
    std::uint32_t gridWidth, gridHeight;
    // Layers 0, 2, 4, 6 (density, temperature, divergence, velocity) take the first
    // size, the others (colour, fuel, obstacle) the second.
    std::uint32_t evenWidth, evenHeight, oddWidth, oddHeight;
    // Bytes added after each row of every layer. 0 means packed rows.
    std::uint32_t padBytes;
};

// The frames of a case: which layers are there (density, colour, temperature, fuel,
// divergence, obstacle, velocity) and whether the obstacle carries velocity. A
// frame without layers is an import whose check-out failed.
struct ExactFrame {
    // One letter per layer that is present, in the order density, colour, temperature, fuel,
    // divergence, obstacle, velocity (D, C, T, F, V, O, W). A '-' holds the place of an absent
    // one.
    const char* layers;
    bool obstacleHasVelocity;
    bool withLayers = true;
};
// Frames 0 and 1 repeat all layers. Later frames drop and restore layers, so a grid must be
// cleared again the frame after its layer goes. Frame 3 imports with no layers, and frame 5 passes
// no views at all.
constexpr ExactFrame kFrames[] = {
    {"DCTFVOW", true},  {"DCTFVOW", true},  {"-C-F-O-", false}, {"", false},
    {"D--FV-W", false}, {"", false, false}, {"-CT--O-", true},  {"DCTFVOW", false},
};

template <typename Pixel>
void expectSameBitsAsReference(const ExactCase& c) {
    PluginContext context;
    fmr::Simulation2D& sim = *context.simulation;
    // `true` is passed as the reset, so the first frame starts from the grids as `resize` leaves
    // them.
    sim.resize(c.gridWidth, c.gridHeight, true);
    std::vector<PaddedLayer> layers;
    for (unsigned i = 0; i < 7; ++i) {
        const bool even = i % 2 == 0;
        // Layers at even indices take the case's first size and odd ones the second. The seed 17·i
        // + 3 gives each of the seven a different pattern.
        layers.push_back(patternLayer<Pixel>(even ? c.evenWidth : c.oddWidth,
                                             even ? c.evenHeight : c.oddHeight, c.padBytes,
                                             17 * i + 3));
    }
    ImportSettings k;
    // The scales are uneven, and divergence's is negative, so a setting applied to the wrong grid
    // or lost would change bits.
    k.densityScale = 1.7f;
    k.temperatureScale = 0.63f;
    k.fuelScale = 2.3f;
    k.velocityScale = 0.77f;
    k.obstacleVelocityScale = 1.9f;
    k.divergenceScale = -0.41f;
    int frameNumber = 0;
    for (const ExactFrame& frame : kFrames) {
        const std::string present = frame.layers;
        auto has = [&](char letter) { return present.find(letter) != std::string::npos; };
        SourceLayerViews views;
        if (has('D')) views.density = layers[0].view();
        if (has('C')) views.color = layers[1].view();
        if (has('T')) views.temperature = layers[2].view();
        if (has('F')) views.fuel = layers[3].view();
        if (has('V')) views.divergence = layers[4].view();
        if (has('O')) views.obstacle = layers[5].view();
        if (has('W')) views.velocity = layers[6].view();
        k.obstacleHasVelocity = frame.obstacleHasVelocity;
        // A frame without layers passes a null views pointer, the import's path for a failed
        // check-out.
        importInputs(context, frame.withLayers ? &views : nullptr, c.depth, k);

        // A fresh reference each frame starts cleared. With no layers it stays all cleared, and
        // that is what the import must match.
        ReferenceImport reference(c.gridWidth, c.gridHeight);
        if (frame.withLayers) reference.import <Pixel>(c.depth, views, k);
        for (std::size_t g = 0; g < kGridCount; ++g) {
            const fmr::FloatGrid& grid = sim.*kSourceGrids[g];
            const std::vector<float>& expected = reference.grids[g];
            ASSERT_EQ(grid.size(), expected.size());
            std::size_t differ = 0, first = 0;
            for (std::size_t i = 0; i < expected.size(); ++i)
                if (!fmrtest::sameBits(grid.data[i], expected[i]) && differ++ == 0) first = i;
            EXPECT_EQ(differ, 0u) << kSourceGridNames[g] << ", frame " << frameNumber << " ("
                                  << frame.layers << "): first at cell " << first << ", "
                                  << grid.data[first] << " instead of " << expected[first];
        }
        // Enables are checked only for frames that had layers. On the null-views path the test
        // asserts nothing about them.
        if (frame.withLayers) {  // a failed check-out leaves the enables as they were
            EXPECT_EQ(sim.densityEnabled, has('D'));
            EXPECT_EQ(sim.colorEnabled, has('C'));
            EXPECT_EQ(sim.obstacleVelocityEnabled, has('O') && frame.obstacleHasVelocity);
        }
        ++frameNumber;
    }
}

class LayerImportExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(LayerImportExact, EveryGridHasTheBitsOfTheLayersTakenThroughFloatImages) {
    const ExactCase& c = GetParam();
    // The generic lambda is instantiated for the type of the value it is called with, and
    // `decltype(pixel)` names that type for the template.
    withLayerPixel(c.depth, [&](auto pixel) { expectSameBitsAsReference<decltype(pixel)>(c); });
}

std::vector<ExactCase> exactCases() {
    std::vector<ExactCase> cases;
    // Seven cases for each of three depths, 21 in all.
    for (LayerDepth depth : {LayerDepth::Bits8, LayerDepth::Bits16, LayerDepth::Float}) {
        cases.push_back({depth, 37, 23, 37, 23, 37, 23, 0});        // grid size, packed rows
        cases.push_back({depth, 37, 23, 37, 23, 37, 23, 24});       // grid size, padded rows
        // The even layers are smaller than the grid and the odd ones larger, so resampling runs in
        // both directions in one frame.
        cases.push_back({depth, 37, 23, 20, 11, 50, 40, 8});        // growing and shrinking
        cases.push_back({depth, 37, 23, 37, 23, 60, 15, 16});       // some at grid size, some mixed
        cases.push_back({depth, 37, 23, 37, 23, 25, 30, 0});        // the other mixed direction
        cases.push_back({depth, 301, 130, 301, 130, 150, 65, 32});  // rows over the team
        // A 1 × 1 grid has a single interior cell inside an 8-cell ghost ring.
        cases.push_back({depth, 1, 1, 1, 1, 3, 2, 4});              // one cell
    }
    return cases;
}

std::string exactCaseName(const ::testing::TestParamInfo<ExactCase>& info) {
    const ExactCase& c = info.param;
    // The name is built from the case's fields. For example,
    // 8bit_grid37x23_layers20x11_50x40_pad8.
    const char* depth = c.depth == LayerDepth::Bits8    ? "8bit"
                        : c.depth == LayerDepth::Bits16 ? "16bit"
                                                        : "float";
    return std::string(depth) + "_grid" + std::to_string(c.gridWidth) + "x" +
           std::to_string(c.gridHeight) + "_layers" + std::to_string(c.evenWidth) + "x" +
           std::to_string(c.evenHeight) + "_" + std::to_string(c.oddWidth) + "x" +
           std::to_string(c.oddHeight) + "_pad" + std::to_string(c.padBytes);
}

INSTANTIATE_TEST_SUITE_P(DepthsSizesAndPadding, LayerImportExact, ::testing::ValuesIn(exactCases()),
                         exactCaseName);

// A resize without a reset zeroes the source grids, the front grids included; the next
// import still leaves the front grids at +infinity and every other one cleared.
TEST_F(LayerImportTest, AResizeWithoutResetLeavesTheNextImportWithClearedGrids) {
    Layer<PF_Pixel8> layer({255, 200, 100, 50});
    SourceLayerViews views;
    views.density = layer.view();
    views.obstacle = layer.view();
    settings.obstacleHasVelocity = true;
    importInputs(context, &views, LayerDepth::Bits8, settings);
    // Two resizes without reset, to 7 × 4 and back, leave the grids at the test's size but zeroed,
    // the front grids included.
    sim().resize(kW + 1, kH, false);
    sim().resize(kW, kH, false);
    SourceLayerViews none;
    importInputs(context, &none, LayerDepth::Bits8, settings);
    // (6 + 2)·(4 + 2) = 48 cells, ghost ring included, checked cell by cell.
    const std::size_t cells = (kW + 2) * (kH + 2);
    for (std::size_t g = 0; g < kGridCount; ++g) {
        const fmr::FloatGrid& grid = sim().*kSourceGrids[g];
        const bool front = kSourceGrids[g] == &fmr::Simulation2D::frontSource ||
                           kSourceGrids[g] == &fmr::Simulation2D::frontAuxiliary;
        ASSERT_EQ(grid.size(), cells);
        for (std::size_t i = 0; i < cells; ++i)
            ASSERT_EQ(grid.data[i], front ? std::numeric_limits<float>::infinity() : 0.0f)
                << kSourceGridNames[g] << " at " << i;
    }
}

TEST(LayerImportHost, ACheckOutFailureChecksInTheLayersAlreadyOutAndReturnsTheError) {
    fmrhost::HostProject project = fmrhost::HostProject::builtInScene();
    effecttest::EffectHost effect(project);
    // Velocity's layer is set so that one check-out can succeed before the obstacle's fails.
    effect.fx->setLayer(ParamVelocityLayer, 2);
    int pixelWork = 0;
    const PF_Err err = effect.inside([&](PF_InData* in) -> PF_Err {
        PluginContext* context = effecttest::EffectHost::contextOf(in);
        context->simulation->resize(8, 8, true);
        // Makes checking out the obstacle layer fail with out-of-memory. The call then runs
        // against this changed in-data.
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
    // No check-out is left open, so a layer already out when the failure came has been checked
    // back in.
    EXPECT_EQ(effect.fx->openCheckouts(), 0u);
    EXPECT_TRUE(effect.host.problems().empty());
}

TEST(LayerImportHost, TheEmitterDiscFeedsDensityTemperatureAndFuel) {
    effecttest::EffectHost effect(fmrhost::HostProject::builtInScene());
    // Density, temperature and fuel are all set to layer 2. Colour is left unset.
    for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
        effect.fx->setLayer(p, 2);
    // `color` starts true so that reading false afterwards shows the lambda really stored a false.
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
        // The scan runs over the whole capacity, ghost ring included. A peak of exactly 1.0 means
        // the disc's brightest cell came through as full density.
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
    // 49/25 s at 1/25 s per frame is frame 49, with no rounding of the rational.
    EXPECT_EQ(frameIndexOf(Rational::fromPair(49, 25), Rational::fromPair(1, 25)), 49);
    EXPECT_EQ(frameIndexOf(Rational::fromPair(29, 25), Rational::fromPair(1, 25)), 29);
    // A negative time and a zero frame duration (the next check) both yield frame 0.
    EXPECT_EQ(frameIndexOf(Rational::fromPair(-1, 25), Rational::fromPair(1, 25)), 0);
    EXPECT_EQ(frameIndexOf(Rational::fromPair(1, 1), Rational::fromPair(0, 1)), 0);
}

}  // namespace

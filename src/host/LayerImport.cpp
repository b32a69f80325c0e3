/*
 * Fills the simulation's source grids from seven host layers for one frame. addInputs checks the
 * layers out at the start of the frame that holds the clock, and pendingImport gathers their
 * views, the project's colour depth and the settings into a work item; that work, run through the
 * caller's PixelWork, calls importInputs. importInputs sets the simulation's enable flags and
 * then, for the pixel type of the depth, plans which grids each present layer writes, brings the
 * other grids to rest, resamples layers not of grid size into the context's ImportImages, and
 * writes every cell of the planned grids in parallel blocks of rows. The simulation and the
 * ImportImages scratch are shared by these steps, so their order matters.
 */
#include "host/LayerImport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>

#include "host/ParameterReading.h"
#include "host/PluginContext.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "render/LayerConversion.h"
#include "render/LayerPixelLanes.h"
#include "render/Resampling.h"
#include "runtime/Parallel.h"
#include "sim/Simulation2D.h"

namespace {

// ---- constants of the three depths ----------------------------------------------

struct DepthConstants {
    // Turns a layer channel into a fraction of white; used for the density, colour, temperature,
    // fuel and divergence layers.
    float valueScale;     // s
    // Used for the obstacle and velocity layers, whose red and green are read around one half.
    float velocityScale;  // v
};

// Values are read as fractions of white; 8-bit velocity and obstacle layers over 254
// steps.
template <typename Pixel>
constexpr DepthConstants kDepthConstants = {1.0f / kLayerWhite<Pixel>, 1.0f / kLayerWhite<Pixel>};
// With 254 steps an 8-bit value of 127 sits at one half, the zero point of movingSolidRow and
// velocityRow.
template <>
constexpr DepthConstants kDepthConstants<PF_Pixel8> = {1.0f / kLayerWhite<PF_Pixel8>,
                                                       1.0f / 254.0f};

// Any pixel type that is neither the 8-bit nor the 16-bit one is taken as float.
template <typename Pixel>
constexpr LayerDepth depthOf() {
    if constexpr (std::is_same_v<Pixel, PF_Pixel8>)
        return LayerDepth::Bits8;
    else if constexpr (std::is_same_v<Pixel, PF_Pixel16>)
        return LayerDepth::Bits16;
    else
        return LayerDepth::Float;
}

// ---- luminance of one pixel or of four (render/LayerPixelLanes.h) --------------------

template <typename Pixel>
const Pixel* pixelRow(const ImageBuffer& layer, std::uint32_t y) {
    // Reads a layer row as pixels of the given type; the depth chosen by the caller must match how
    // the layer is stored.
    return reinterpret_cast<const Pixel*>(layer.byteRow(y));
}

// Luminance times alpha, with a = s·A: ((a·R·cR + a·G·cG) + a·B·cB), the weights
// premultiplied by s once.
struct LumaWeights {
    // Each weight carries s too, so with a = s·A every channel is scaled by s: with s the
    // reciprocal of white, as kDepthConstants gives it, an opaque white pixel has a = 1 and luma
    // 0.3 + 0.59 + 0.11 = 1, up to rounding.
    explicit LumaWeights(float s) : s(s), cR(s * 0.3f), cG(s * 0.59f), cB(s * 0.11f) {}
    float s, cR, cG, cB;
};

template <typename T>
FMR_ALWAYS_INLINE T alphaOf(const Channels<T>& c, const LumaWeights& w) {
    return w.s * c.alpha;
}

template <typename T>
FMR_ALWAYS_INLINE T lumaOf(const Channels<T>& c, const LumaWeights& w) {
    const T a = alphaOf(c, w);
    // The grouping is spelled out so that the one-lane and four-lane forms, and the Direct and
    // Resampled routes that both reach this function, round alike.
    return (a * c.red * w.cR + a * c.green * w.cG) + a * c.blue * w.cB;
}

// ---- conversions at layer size, for layers resampled to the grid ---------------------

// The luminance field and, with `alpha`, the alpha field in one pass.
template <typename Pixel>
void lumaFields(const ImageBuffer& layer, ImageBuffer& luma, ImageBuffer* alpha, float s) {
    // Four bytes per cell: one float each.
    luma.resize(layer.width, layer.height, 4);
    if (alpha) alpha->resize(layer.width, layer.height, 4);
    const LumaWeights w(s);
    const std::int64_t rows = layer.height;
    // Each row's work is given as the layer width, doubled when the alpha field is written as
    // well.
    fmr::forEachRow(0, rows, std::size_t(layer.width) * (alpha ? 2 : 1),
                    [=, &layer, &luma](std::int64_t y) {
                        const Pixel* in = pixelRow<Pixel>(layer, std::uint32_t(y));
                        float* l = luma.floatRow(std::uint32_t(y));
                        for (std::uint32_t x = 0; x < layer.width; ++x)
                            l[x] = lumaOf(channelsOf(in[x]), w);
                        if (!alpha) return;
                        float* a = alpha->floatRow(std::uint32_t(y));
                        for (std::uint32_t x = 0; x < layer.width; ++x)
                            a[x] = alphaOf(channelsOf(in[x]), w);
                    });
}

bool present(const ImageBuffer& view) {
    // The area is taken in 64 bits so two large sides cannot wrap to zero; a view with no pixel
    // data counts as absent too.
    return std::uint64_t(view.width) * view.height != 0 && view.pixels.data;
}

// ---- the plan of a frame -------------------------------------------------------------

using SourceGrid = fmr::FloatGrid fmr::Simulation2D::*;
using S = fmr::Simulation2D;

// Every source grid; those no layer fills in a frame are brought to their rest value
// (the simulation skips those already there).
constexpr auto& kSourceGrids = fmr::kSimulationSourceGrids;
// The written array holds one slot per source grid.
constexpr std::size_t kMaxWritten = std::size(kSourceGrids);

// How a layer reaches its grids: not at all, converted straight from its pixels (it
// has the grid's size), or through a float image resampled to the grid.
enum class Route { Off, Direct, Resampled };

// The routes of a frame's layers and the grids they write, every cell of each.
struct ImportPlan {
    // Filled by planOf in declaration order.
    Route density, color, temperature, fuel, divergence, obstacle, velocity;
    // Copied from the settings; when set it adds the obstacle's two velocity grids to the plan.
    bool obstacleVelocity;
    std::size_t writtenCount = 0;
    fmr::FloatGrid* written[kMaxWritten] = {};

    // A linear search by address over the filled entries.
    bool writes(const fmr::FloatGrid& grid) const {
        for (std::size_t i = 0; i < writtenCount; ++i)
            if (written[i] == &grid) return true;
        return false;
    }
};

template <typename Pixel>
Route routeOf(const ImageBuffer& layer, const fmr::Simulation2D& sim) {
    if (!present(layer)) return Route::Off;
    const bool gridSize = layer.width == sim.width && layer.height == sim.height;
    // A layer of grid size whose pixels holdsLayerPixels rejects still goes through the resampled
    // float image.
    return gridSize && holdsLayerPixels<Pixel>(layer) ? Route::Direct : Route::Resampled;
}

template <typename Pixel>
ImportPlan planOf(fmr::Simulation2D& sim, const SourceLayerViews& layers, const ImportSettings& k) {
    ImportPlan plan{routeOf<Pixel>(layers.density, sim),     routeOf<Pixel>(layers.color, sim),
                    routeOf<Pixel>(layers.temperature, sim), routeOf<Pixel>(layers.fuel, sim),
                    routeOf<Pixel>(layers.divergence, sim),  routeOf<Pixel>(layers.obstacle, sim),
                    routeOf<Pixel>(layers.velocity, sim),    k.obstacleHasVelocity};
    // A layer that is Off adds none of its grids; any other adds all of them, so each planned grid
    // is written in every cell.
    auto add = [&](Route route, std::initializer_list<SourceGrid> grids) {
        if (route == Route::Off) return;
        for (SourceGrid g : grids) plan.written[plan.writtenCount++] = &(sim.*g);
    };
    add(plan.density, {&S::densitySource});
    add(plan.color, {&S::colorSourceR, &S::colorSourceG, &S::colorSourceB, &S::colorSourceA});
    add(plan.temperature, {&S::temperatureSource, &S::temperatureSourceMask});
    add(plan.fuel, {&S::fuelSource});
    add(plan.divergence, {&S::divergenceSource});
    add(plan.obstacle, {&S::obstacleSource});
    // The obstacle's velocity grids follow the obstacle's route, so they stay out of the plan
    // without an obstacle layer, whatever the setting.
    if (plan.obstacleVelocity)
        add(plan.obstacle, {&S::obstacleVelocitySourceU, &S::obstacleVelocitySourceV});
    add(plan.velocity, {&S::velocitySourceU, &S::velocitySourceV, &S::velocitySourceMask});
    return plan;
}

// Grids the plan writes are marked written; every other one is brought to rest.
void restUnwritten(fmr::Simulation2D& sim, const ImportPlan& plan) {
    for (SourceGrid g : kSourceGrids) {
        // Written grids are only marked here; their values come from writeGrids afterwards.
        if (plan.writes(sim.*g))
            sim.markSourceWritten(sim.*g);
        else
            sim.clearSourceGrid(sim.*g);
    }
}

// Used when there is nothing to import: every source grid goes to rest.
void restAll(fmr::Simulation2D& sim) {
    for (SourceGrid g : kSourceGrids) sim.clearSourceGrid(sim.*g);
}

void setEnables(fmr::Simulation2D& sim, const SourceLayerViews& layers,
                const ImportSettings& settings) {
    sim.textureEnabled = settings.useTexture;
    // The flags follow presence alone, whatever route a layer takes.
    sim.densityEnabled = present(layers.density);
    sim.colorEnabled = present(layers.color);
    sim.temperatureEnabled = present(layers.temperature);
    sim.fuelEnabled = present(layers.fuel);
    sim.divergenceEnabled = present(layers.divergence);
    sim.obstacleEnabled = present(layers.obstacle);
    // Obstacle velocity needs an obstacle layer as well as the setting.
    sim.obstacleVelocityEnabled = sim.obstacleEnabled && settings.obstacleHasVelocity;
    sim.velocityEnabled = present(layers.velocity);
}

// The simulation's source grids hold its padded size (a simulation never resized
// holds none).
bool gridsReady(const fmr::Simulation2D& sim) {
    // Interior plus a one-cell ghost ring on each side: a 100 × 50 grid needs 102 · 52 = 5304
    // cells. Only the density source's buffer is checked.
    const std::size_t cells = (std::size_t(sim.width) + 2) * (std::size_t(sim.height) + 2);
    return sim.width > 0 && sim.height > 0 && sim.densitySource.data &&
           sim.densitySource.capacity >= cells;
}

// ---- layers of another size: float images at grid size -------------------------------

template <typename Pixel>
void resampleLuma(const ImageBuffer& layer, ImageBuffer& layerField, ImageBuffer& gridField,
                  const fmr::Simulation2D& sim, float s) {
    // The luminance at layer size first, then resampled into a grid-size field.
    lumaFields<Pixel>(layer, layerField, nullptr, s);
    gridField.resize(sim.width, sim.height, 4);
    resampleField1(layerField, gridField);
}

void resampleRGBA(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& layerImage,
                  ImageBuffer& gridImage, const fmr::Simulation2D& sim, float scale) {
    layerToFloatRGBA(depth, layer, layerImage, scale);
    // Sixteen bytes per cell: four floats, red, green, blue and alpha.
    gridImage.resize(sim.width, sim.height, 16);
    resampleField4(layerImage, gridImage);
}

template <typename Pixel>
void resampleLayers(const ImportPlan& plan, const SourceLayerViews& layers, ImportImages& img,
                    const fmr::Simulation2D& sim) {
    constexpr DepthConstants c = kDepthConstants<Pixel>;
    constexpr LayerDepth depth = depthOf<Pixel>();
    if (plan.density == Route::Resampled)
        resampleLuma<Pixel>(layers.density, img.densityLayerField, img.densityGridField, sim,
                            c.valueScale);
    if (plan.color == Route::Resampled)
        resampleRGBA(depth, layers.color, img.colorLayerImage, img.colorGridImage, sim,
                     c.valueScale);
    // Temperature resamples its alpha as well, which becomes the temperature mask.
    if (plan.temperature == Route::Resampled) {
        lumaFields<Pixel>(layers.temperature, img.temperatureLayerField, &img.temperatureLayerAlpha,
                          c.valueScale);
        img.temperatureGridField.resize(sim.width, sim.height, 4);
        img.temperatureGridAlpha.resize(sim.width, sim.height, 4);
        resampleField1(img.temperatureLayerField, img.temperatureGridField);
        resampleField1(img.temperatureLayerAlpha, img.temperatureGridAlpha);
    }
    if (plan.fuel == Route::Resampled)
        resampleLuma<Pixel>(layers.fuel, img.fuelLayerField, img.fuelGridField, sim, c.valueScale);
    if (plan.divergence == Route::Resampled)
        resampleLuma<Pixel>(layers.divergence, img.divergenceLayerField, img.divergenceGridField,
                            sim, c.valueScale);
    // Obstacle and velocity share one layer-size scratch image; each is resampled into its own
    // grid image before the next one overwrites the scratch.
    if (plan.obstacle == Route::Resampled)
        resampleRGBA(depth, layers.obstacle, img.layerScratchImage, img.obstacleGridImage, sim,
                     c.velocityScale);
    if (plan.velocity == Route::Resampled)
        resampleRGBA(depth, layers.velocity, img.layerScratchImage, img.velocityGridImage, sim,
                     c.velocityScale);
}

// ---- writing the grids, row by row ----------------------------------------------------
//
// Each source is written through readers of its values at column x of a grid row,
// the same for both routes: from the layer's pixels (Direct) or from the resampled
// float image (Resampled). The grid values are then the same arithmetic on the same
// values either way.

// The cells of a row: four at a time (tag Lanes4, values Float4), then one at a time
// (tag Lane1, values float).
struct Lane1 {
    using T = float;
};
struct Lanes4 {
    using T = Float4;
};

template <class Body>
FMR_ALWAYS_INLINE void forCells(std::uint32_t width, Body&& body) {
    std::uint32_t x = 0;
    // A width of 10 runs cells 0–3 and 4–7 four at a time, then 8 and 9 one at a time.
    for (; x + 4 <= width; x += 4) body(x, Lanes4{});
    for (; x < width; ++x) body(x, Lane1{});
}

FMR_ALWAYS_INLINE void store(float* at, float v) { *at = v; }
// memcpy writes four floats without assuming the address suits a vector store.
FMR_ALWAYS_INLINE void store(float* at, Float4 v) { std::memcpy(at, &v, sizeof v); }
FMR_ALWAYS_INLINE float loadCells(const float* at, Lane1) { return *at; }
FMR_ALWAYS_INLINE Float4 loadCells(const float* at, Lanes4) { return lanes::load<Float4>(at); }
template <class Cells>
FMR_ALWAYS_INLINE typename Cells::T splat(float v) {
    // Adding v to zeroed lanes gives v in each lane, for one cell or for four.
    return typename Cells::T{} + v;
}

template <typename Pixel>
FMR_ALWAYS_INLINE Channels<float> pixelChannels(const Pixel* in, std::uint32_t x, Lane1) {
    return channelsOf(in[x]);
}
template <typename Pixel>
FMR_ALWAYS_INLINE Channels<Float4> pixelChannels(const Pixel* in, std::uint32_t x, Lanes4) {
    return channelsOf4(in + x);
}
FMR_ALWAYS_INLINE Channels<float> imageChannels(const float* rgba, std::uint32_t x, Lane1) {
    // The resampled image holds four floats per cell in red, green, blue, alpha order.
    return {rgba[4 * x + 0], rgba[4 * x + 1], rgba[4 * x + 2], rgba[4 * x + 3]};
}
FMR_ALWAYS_INLINE Channels<Float4> imageChannels(const float* rgba, std::uint32_t x, Lanes4) {
    return rgbaOf4(rgba + 4 * x);
}

// Luminance times alpha, and alpha, of a row.
template <typename Pixel>
struct LayerLumaRow {
    const Pixel* in;
    LumaWeights w;
    template <class Cells>
    FMR_ALWAYS_INLINE auto luma(std::uint32_t x, Cells cells) const {
        return lumaOf(pixelChannels(in, x, cells), w);
    }
    template <class Cells>
    FMR_ALWAYS_INLINE auto alpha(std::uint32_t x, Cells cells) const {
        return alphaOf(pixelChannels(in, x, cells), w);
    }
};
// alphas is read only by temperatureRow; for the other luma sources it is null.
struct FieldLumaRow {
    const float* luminance;
    const float* alphas;
    template <class Cells>
    FMR_ALWAYS_INLINE auto luma(std::uint32_t x, Cells cells) const {
        return loadCells(luminance + x, cells);
    }
    template <class Cells>
    FMR_ALWAYS_INLINE auto alpha(std::uint32_t x, Cells cells) const {
        return loadCells(alphas + x, cells);
    }
};

// Float RGBA of a row.
template <typename Pixel>
struct LayerRGBARow {
    const Pixel* in;
    float scale;
    template <class Cells>
    FMR_ALWAYS_INLINE auto operator()(std::uint32_t x, Cells cells) const {
        return scaledRGBA(pixelChannels(in, x, cells), scale);
    }
};
struct ImageRGBARow {
    const float* c;
    template <class Cells>
    FMR_ALWAYS_INLINE auto operator()(std::uint32_t x, Cells cells) const {
        return imageChannels(c, x, cells);
    }
};

// The interior cells of grid row y (0-based over the interior).
struct GridRow {
    // Offset of the row's first interior cell, (y + 1) · stride + 1: with width 100 (stride 102)
    // interior row 0 starts at 103.
    std::size_t base;
    float* of(fmr::FloatGrid& grid) const { return grid.data + base; }
};

template <class Luma>
FMR_ALWAYS_INLINE void scaledLuma(float* out, std::uint32_t width, const Luma& l, float scale) {
    forCells(width, [&](std::uint32_t x, auto cells) { store(out + x, l.luma(x, cells) * scale); });
}

template <class Luma>
FMR_ALWAYS_INLINE void temperatureRow(float* out, float* mask, std::uint32_t width, const Luma& l,
                                      float scale) {
    forCells(width, [&](std::uint32_t x, auto cells) {
        store(out + x, l.luma(x, cells) * scale);
        // The mask takes alpha as a fraction of white, without the temperature scale.
        store(mask + x, l.alpha(x, cells));
    });
}

template <class RGBA>
FMR_ALWAYS_INLINE void colorRow(float* r, float* g, float* b, float* a, std::uint32_t width,
                                const RGBA& rgba) {
    forCells(width, [&](std::uint32_t x, auto cells) {
        const auto p = rgba(x, cells);
        store(r + x, p.red);
        store(g + x, p.green);
        store(b + x, p.blue);
        store(a + x, p.alpha);
    });
}

// Solid where alpha > 1/2 (1, else 0).
template <class RGBA>
FMR_ALWAYS_INLINE void solidRow(float* solid, std::uint32_t width, const RGBA& rgba) {
    forCells(width, [&](std::uint32_t x, auto cells) {
        // A cell is solid only where alpha is above one half; exactly one half is not.
        store(solid + x, keptOrZero(rgba(x, cells).alpha > 0.5f, splat<decltype(cells)>(1.0f)));
    });
}

// The same, with the obstacle's velocity u, v from red and green around one half.
template <class RGBA>
FMR_ALWAYS_INLINE void movingSolidRow(float* solid, float* u, float* v, std::uint32_t width,
                                      const RGBA& rgba, float scale) {
    forCells(width, [&](std::uint32_t x, auto cells) {
        const auto p = rgba(x, cells);
        // Red 1 gives u = +scale, one half gives 0 and 0 gives −scale; green runs the other way,
        // so green 1 gives v = −scale.
        store(u + x, 2.0f * ((p.red - 0.5f) * scale));
        store(v + x, 2.0f * ((0.5f - p.green) * scale));
        store(solid + x, keptOrZero(p.alpha > 0.5f, splat<decltype(cells)>(1.0f)));
    });
}

// Velocity u, v and its mask where alpha > 1/2, zero elsewhere.
template <class RGBA>
FMR_ALWAYS_INLINE void velocityRow(float* u, float* v, float* mask, std::uint32_t width,
                                   const RGBA& rgba, float scale) {
    forCells(width, [&](std::uint32_t x, auto cells) {
        const auto p = rgba(x, cells);
        const auto masked = p.alpha > 0.5f;
        // Velocity and mask are zero wherever alpha is at or below one half, so transparent pixels
        // leave zero.
        store(u + x, keptOrZero(masked, 2.0f * ((p.red - 0.5f) * scale)));
        store(v + x, keptOrZero(masked, 2.0f * ((0.5f - p.green) * scale)));
        store(mask + x, keptOrZero(masked, splat<decltype(cells)>(1.0f)));
    });
}

// Interior grid rows [y0, y1) of every source the plan writes, a source at a time, so
// that each reads and writes a run of consecutive rows.
template <typename Pixel>
FMR_ALWAYS_INLINE void writeSourceRows(fmr::Simulation2D& sim, const SourceLayerViews& layers,
                                       const ImportImages& img, const ImportPlan& plan,
                                       const ImportSettings& k, std::uint32_t y0,
                                       std::uint32_t y1) {
    constexpr DepthConstants c = kDepthConstants<Pixel>;
    const std::uint32_t width = sim.width;
    const std::size_t stride = std::size_t(width) + 2;
    // Runs a row writer over interior rows [y0, y1), handing it each row's offset into the padded
    // grid.
    auto rows = [&](auto&& row) {
        for (std::uint32_t y = y0; y < y1; ++y) row(y, GridRow{(std::size_t(y) + 1) * stride + 1});
    };
    // Direct reads luminance from the layer's own pixels; Resampled reads the grid-size float
    // fields resampleLayers made, which must already be filled.
    auto luma = [&](Route route, const ImageBuffer& layer, const ImageBuffer* field,
                    const ImageBuffer* alpha, auto&& write) {
        if (route == Route::Direct)
            rows([&](std::uint32_t y, GridRow row) {
                write(row,
                      LayerLumaRow<Pixel>{pixelRow<Pixel>(layer, y), LumaWeights(c.valueScale)});
            });
        else
            rows([&](std::uint32_t y, GridRow row) {
                // Only the temperature passes an alpha field; the others leave the pointer null.
                write(row, FieldLumaRow{field->floatRow(y), alpha ? alpha->floatRow(y) : nullptr});
            });
    };
    auto rgba = [&](Route route, const ImageBuffer& layer, const ImageBuffer& image, float scale,
                    auto&& write) {
        if (route == Route::Direct)
            rows([&](std::uint32_t y, GridRow row) {
                // On the Direct route each cell is scaled here; the resampled image already
                // carries the same scale from resampleRGBA.
                write(row, LayerRGBARow<Pixel>{pixelRow<Pixel>(layer, y), scale});
            });
        else
            rows(
                [&](std::uint32_t y, GridRow row) { write(row, ImageRGBARow{image.floatRow(y)}); });
    };
    auto scaled = [&](Route route, const ImageBuffer& layer, const ImageBuffer& field,
                      fmr::FloatGrid& grid, float scale) {
        if (route == Route::Off) return;
        luma(route, layer, &field, nullptr,
             [&](GridRow row, const auto& l) { scaledLuma(row.of(grid), width, l, scale); });
    };
    // Density, fuel and divergence differ only in their grid and their scale from the settings.
    scaled(plan.density, layers.density, img.densityGridField, sim.densitySource, k.densityScale);
    if (plan.color != Route::Off)
        rgba(plan.color, layers.color, img.colorGridImage, c.valueScale,
             [&](GridRow row, const auto& p) {
                 colorRow(row.of(sim.colorSourceR), row.of(sim.colorSourceG),
                          row.of(sim.colorSourceB), row.of(sim.colorSourceA), width, p);
             });
    if (plan.temperature != Route::Off)
        luma(plan.temperature, layers.temperature, &img.temperatureGridField,
             &img.temperatureGridAlpha, [&](GridRow row, const auto& l) {
                 temperatureRow(row.of(sim.temperatureSource), row.of(sim.temperatureSourceMask),
                                width, l, k.temperatureScale);
             });
    scaled(plan.fuel, layers.fuel, img.fuelGridField, sim.fuelSource, k.fuelScale);
    scaled(plan.divergence, layers.divergence, img.divergenceGridField, sim.divergenceSource,
           k.divergenceScale);
    if (plan.obstacle != Route::Off)
        rgba(plan.obstacle, layers.obstacle, img.obstacleGridImage, c.velocityScale,
             [&](GridRow row, const auto& p) {
                 // The same choice for every row, taken from the plan so the grids written match
                 // the ones planned.
                 if (plan.obstacleVelocity)
                     movingSolidRow(row.of(sim.obstacleSource), row.of(sim.obstacleVelocitySourceU),
                                    row.of(sim.obstacleVelocitySourceV), width, p,
                                    k.obstacleVelocityScale);
                 else
                     solidRow(row.of(sim.obstacleSource), width, p);
             });
    if (plan.velocity != Route::Off)
        rgba(plan.velocity, layers.velocity, img.velocityGridImage, c.velocityScale,
             [&](GridRow row, const auto& p) {
                 velocityRow(row.of(sim.velocitySourceU), row.of(sim.velocitySourceV),
                             row.of(sim.velocitySourceMask), width, p, k.velocityScale);
             });
}

// Padded grid rows a piece of work takes. Each source then reads and writes runs of
// this many consecutive rows rather than one row of every source in turn (with seven
// layers and fifteen grids, some 10 % less time at 8 threads, where the memory is the
// limit), and a full-HD grid still makes well over a hundred pieces to share out.
constexpr std::int64_t kBlockRows = 8;

// Every cell of every grid the plan writes: the sources inside, zero on the ghost ring
// (so no cell keeps what an earlier frame left).
template <typename Pixel>
void writeGrids(fmr::Simulation2D& sim, const SourceLayerViews& layers, const ImportImages& img,
                const ImportPlan& plan, const ImportSettings& k) {
    const std::size_t stride = std::size_t(sim.width) + 2;
    const std::int64_t paddedRows = std::int64_t(sim.height) + 2;
    // Padded rows rounded up to whole blocks: height 100 gives 102 padded rows and 13 blocks, the
    // last holding padded rows 96–101.
    const std::int64_t blocks = (paddedRows + kBlockRows - 1) / kBlockRows;
    // Each block's work is its padded rows times the stride times the number of grids written.
    fmr::forEachRow(0, blocks, stride * plan.writtenCount * kBlockRows,
                    [=, &sim, &layers, &img, &plan, &k](std::int64_t block) {
                        const std::int64_t p0 = block * kBlockRows;
                        const std::int64_t p1 = std::min(p0 + kBlockRows, paddedRows);
                        for (std::int64_t py = p0; py < p1; ++py) {
                            const std::size_t first = std::size_t(py) * stride;
                            for (std::size_t i = 0; i < plan.writtenCount; ++i) {
                                float* cells = plan.written[i]->data + first;
                                // The top and bottom padded rows are all ghost cells; an inner row
                                // has one ghost cell at each end, and writeSourceRows fills the
                                // cells between.
                                if (py == 0 || py == paddedRows - 1) {
                                    std::fill_n(cells, stride, 0.0f);
                                } else {
                                    cells[0] = 0.0f;
                                    cells[stride - 1] = 0.0f;
                                }
                            }
                        }
                        // Padded rows [p0, p1) become interior rows without the ghost rows: block
                        // 0 gives interior 0–6 (padded 1–7), block 1 gives 7–14 (padded 8–15), and
                        // for height 100 the last gives 95–99.
                        const std::int64_t y0 = std::max<std::int64_t>(p0, 1) - 1;
                        const std::int64_t y1 = std::min(p1, paddedRows - 1) - 1;
                        // A block of ghost rows alone writes no interior: with height 7 the second
                        // block holds only padded row 8.
                        if (y1 > y0)
                            writeSourceRows<Pixel>(sim, layers, img, plan, k, std::uint32_t(y0),
                                                   std::uint32_t(y1));
                    });
}

template <typename Pixel>
void importLayers(fmr::Simulation2D& sim, const SourceLayerViews& layers, ImportImages& img,
                  const ImportSettings& settings) {
    // The plan comes first, the unwritten grids rest, and the resampled images are made before
    // writeGrids reads them.
    const ImportPlan plan = planOf<Pixel>(sim, layers, settings);
    restUnwritten(sim, plan);
    resampleLayers<Pixel>(plan, layers, img, sim);
    writeGrids<Pixel>(sim, layers, img, plan, settings);
}

}  // namespace

void importInputs(PluginContext& context, const SourceLayerViews* layers, LayerDepth depth,
                  const ImportSettings& settings) {
    if (!context.simulation) return;
    fmr::Simulation2D& sim = *context.simulation;
    // Enables are set only when views were given; without them, or with grids not yet sized, every
    // source grid rests and no layer is read.
    if (layers) setEnables(sim, *layers, settings);
    if (!layers || !gridsReady(sim)) {
        restAll(sim);
        return;
    }
    // Dispatches on the depth to the matching pixel type, so every step below is compiled for it.
    withLayerPixel(depth, [&](auto pixel) {
        importLayers<decltype(pixel)>(sim, *layers, context.importImages, settings);
    });
}

std::int64_t frameIndexOf(const Rational& time, const Rational& frameDuration) noexcept {
    // The negated tests send a NaN duration to 0 as well as a zero or negative one.
    if (!(frameDuration.num > 0.0) || !(frameDuration.den > 0.0)) return 0;
    // Floors, so time 5/4 with frames of 1/2 is frame 2; a time before 0, such as −1/4, floors to
    // −1 and is clamped to frame 0.
    const std::int64_t index = (time / frameDuration).floorToInt64();
    return index < 0 ? 0 : index;
}

namespace {

// The source layers in check-out order, with where each view goes.
struct LayerSlot {
    ParamIndex index;
    ImageBuffer SourceLayerViews::*view;
};
// Order matters twice: layers_ is indexed by it, and a failed check-out skips every layer after
// it.
constexpr LayerSlot kLayerSlots[] = {
    {ParamDensityLayer, &SourceLayerViews::density},
    {ParamColorLayer, &SourceLayerViews::color},
    {ParamTemperatureLayer, &SourceLayerViews::temperature},
    {ParamFuelLayer, &SourceLayerViews::fuel},
    {ParamDivergenceLayer, &SourceLayerViews::divergence},
    {ParamObstacleLayer, &SourceLayerViews::obstacle},
    {ParamVelocityLayer, &SourceLayerViews::velocity},
};
constexpr std::size_t kLayerCount = sizeof kLayerSlots / sizeof kLayerSlots[0];
// Keeps this table and the checkout's layer array the same size.
static_assert(kLayerCount == SourceLayerCheckout::kLayers);

// The project's colour depth into `depth`, none for one this code does not know; an
// error of the project queries is returned.
PF_Err projectDepth(const PF_InData* inData, std::optional<LayerDepth>& depth) {
    HostSuiteHandler suites(inData->pica_basicP);
    const AEGP_ProjSuite7* proj = suites.projSuite7();
    AEGP_ProjectH project = nullptr;
    // A failing query returns its error and leaves depth unset.
    if (const A_Err err = proj->AEGP_GetProjectByIndex(0, &project)) return err;
    AEGP_ProjBitDepth bits = 8;  // no depth has this value
    if (const A_Err err = proj->AEGP_GetProjectBitDepth(project, &bits)) return err;
    depth = layerDepthOfProject(bits);
    return PF_Err_NONE;
}

}  // namespace

SourceLayerCheckout::SourceLayerCheckout(const PF_InData* inData, A_long time) : time_(time) {
    // Check-outs stop at the first failure.
    for (std::size_t i = 0; i < kLayerCount && !error_; ++i) {
        layers_[i] = std::make_unique<CheckedOutParam>(inData, kLayerSlots[i].index, time);
        // A failed slot is emptied and the loop stops, so the slots after it stay null too.
        if (!layers_[i]->ok()) {
            error_ = layers_[i]->error();
            layers_[i].reset();
        }
    }
    // After a failed layer the texture checkbox is not checked out and reachedTexture_ is not set
    // here.
    if (error_) return;
    CheckedOutParam useTexture(inData, ParamUseTexture, time);
    reachedTexture_ = true;
    // Reads as on only when its check-out succeeded and the box is checked.
    useTexture_ = useTexture.ok() && useTexture.checked();
    // A failed checkbox check-out is still reported, though reachedTexture_ is already set.
    error_ = useTexture.error();
}

SourceLayerCheckout::~SourceLayerCheckout() {
    // Check-ins run in reverse check-out order; resetting an empty slot does nothing.
    for (std::size_t i = kLayerCount; i-- > 0;) layers_[i].reset();
}

SourceLayerViews SourceLayerCheckout::views() const {
    SourceLayerViews views;
    // On any check-out error the views stay empty, since some slots may be null.
    if (error_) return views;
    for (std::size_t i = 0; i < kLayerCount; ++i)
        views.*(kLayerSlots[i].view) = layerView(layers_[i]->def.u.ld);
    return views;
}

PendingImport pendingImport(const SourceLayerCheckout& layers, const PF_InData* inData,
                            PluginContext& context, const ImportSettings& given) {
    // The caller's settings, with useTexture taken from this frame's checkbox.
    ImportSettings settings = given;
    settings.useTexture = layers.useTexture();
    PendingImport pending;
    pending.error = layers.error();
    SourceLayerViews views;
    std::optional<LayerDepth> depth;
    // Views and depth are read only after every check-out succeeded.
    if (!pending.error) {
        views = layers.views();
        pending.error = projectDepth(inData, depth);
    }
    // No work is made unless every layer was checked out; the grids are then left as they are.
    if (layers.reachedTexture()) {
        // Without layers the depth is not read.
        std::shared_ptr<const SourceLayerViews> imported;
        // On an error or an unknown depth the work gets no views, and importInputs then brings
        // every source grid to rest.
        if (!pending.error && depth)
            imported = std::make_shared<SourceLayerViews>(std::move(views));
        // context is captured by reference and must outlive the work; the views are shared, so
        // each copy of the work keeps them.
        pending.work = [&context, imported, depth, settings] {
            // The default depth is used only when imported is null, and importInputs returns
            // before reading it then.
            importInputs(context, imported.get(), depth.value_or(LayerDepth{}), settings);
        };
    }
    return pending;
}

PF_Err addInputs(const Rational& clock, const Rational& frameDuration, const PF_InData* inData,
                 PluginContext& context, const ImportSettings& settings, const PixelWork& run) {
    // Snaps the clock to the start of its frame in host time: clock 5/4, frames of 1/2 and a
    // time_step of 100 check out at 200.
    const SourceLayerCheckout layers(
        inData, A_long(frameIndexOf(clock, frameDuration) * inData->time_step));
    const PendingImport pending = pendingImport(layers, inData, context, settings);
    // run is called while layers is still in scope, so the checked-out layers the views were made
    // from are held while the work runs.
    if (pending.work) run(pending.work);
    // An error is returned even when the work ran and brought the grids to rest.
    return pending.error;
}

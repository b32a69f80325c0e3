#include "host/LayerImport.h"

#include <cmath>
#include <limits>
#include <optional>

#include "host/ParameterReading.h"
#include "host/PluginContext.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "render/LayerConversion.h"
#include "render/Resampling.h"
#include "runtime/Parallel.h"
#include "sim/Simulation2D.h"

namespace {

// ---- constants of the three depths ----------------------------------------------

struct DepthConstants {
    float valueScale;     // s
    float velocityScale;  // v
};

// Values are read as fractions of white; 8-bit velocity and obstacle layers over 254
// steps.
template <typename Pixel>
constexpr DepthConstants kDepthConstants = {1.0f / kLayerWhite<Pixel>, 1.0f / kLayerWhite<Pixel>};
template <>
constexpr DepthConstants kDepthConstants<PF_Pixel8> = {1.0f / kLayerWhite<PF_Pixel8>,
                                                       1.0f / 254.0f};

DepthConstants constantsOf(LayerDepth depth) {
    DepthConstants constants{};
    withLayerPixel(depth, [&](auto pixel) { constants = kDepthConstants<decltype(pixel)>; });
    return constants;
}

// ---- conversions at layer size ------------------------------------------------------

template <typename Pixel>
const Pixel* pixelRow(const ImageBuffer& layer, std::uint32_t y) {
    return reinterpret_cast<const Pixel*>(layer.byteRow(y));
}

// Luminance times alpha per pixel: with a = s·A, ((a·R·cR + a·G·cG) + a·B·cB), the
// weights premultiplied by s once.
template <typename Pixel>
void lumaField(const ImageBuffer& layer, ImageBuffer& out, float s) {
    out.resize(layer.width, layer.height, 4);
    const float cR = s * 0.3f, cG = s * 0.59f, cB = s * 0.11f;
    const std::int64_t rows = layer.height;
    fmr::forEachRow(0, rows, std::size_t(layer.width), [=, &layer, &out](std::int64_t y) {
        const Pixel* in = pixelRow<Pixel>(layer, std::uint32_t(y));
        float* o = out.floatRow(std::uint32_t(y));
        for (std::uint32_t x = 0; x < layer.width; ++x) {
            const float a = s * float(in[x].alpha);
            o[x] = (a * float(in[x].red) * cR + a * float(in[x].green) * cG) +
                   a * float(in[x].blue) * cB;
        }
    });
}

// Luminance and alpha fields in one pass.
template <typename Pixel>
void lumaAlphaField(const ImageBuffer& layer, ImageBuffer& luma, ImageBuffer& alpha, float s) {
    luma.resize(layer.width, layer.height, 4);
    alpha.resize(layer.width, layer.height, 4);
    const float cR = s * 0.3f, cG = s * 0.59f, cB = s * 0.11f;
    const std::int64_t rows = layer.height;
    fmr::forEachRow(0, rows, std::size_t(layer.width) * 2,
                    [=, &layer, &luma, &alpha](std::int64_t y) {
                        const Pixel* in = pixelRow<Pixel>(layer, std::uint32_t(y));
                        float* l = luma.floatRow(std::uint32_t(y));
                        float* al = alpha.floatRow(std::uint32_t(y));
                        for (std::uint32_t x = 0; x < layer.width; ++x) {
                            const float a = s * float(in[x].alpha);
                            l[x] = (a * float(in[x].red) * cR + a * float(in[x].green) * cG) +
                                   a * float(in[x].blue) * cB;
                            al[x] = a;
                        }
                    });
}

void luma(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& out, float s) {
    withLayerPixel(depth, [&](auto pixel) { lumaField<decltype(pixel)>(layer, out, s); });
}

void lumaAlpha(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& l, ImageBuffer& a,
               float s) {
    withLayerPixel(depth, [&](auto pixel) { lumaAlphaField<decltype(pixel)>(layer, l, a, s); });
}

bool present(const ImageBuffer& view) {
    return std::uint64_t(view.width) * view.height != 0 && view.pixels.data;
}

// ---- packing into the simulation grids ------------------------------------------------

struct PackFlags {
    bool density, color, temperature, fuel, divergence, obstacle, velocity;
};

void packInputs(fmr::Simulation2D& sim, ImportImages& img, const PackFlags& on,
                const ImportSettings& k) {
    const std::uint32_t width = sim.width;
    const std::int64_t rows = sim.height;
    const std::size_t stride = std::size_t(width) + 2;
    fmr::forEachRow(0, rows, std::size_t(width) * 8, [=, &sim, &img](std::int64_t yy) {
        const std::uint32_t y = std::uint32_t(yy);
        const std::size_t base = (std::size_t(y) + 1) * stride + 1;
        // A luminance field times its scale, into the interior of a source grid.
        auto packScaled = [&](const ImageBuffer& field, fmr::FloatGrid& grid, float scale) {
            const float* f = field.floatRow(y);
            for (std::uint32_t x = 0; x < width; ++x) grid.data[base + x] = f[x] * scale;
        };
        if (on.density) packScaled(img.densityGridField, sim.densitySource, k.densityScale);
        if (on.color) {
            const float* c = img.colorGridImage.floatRow(y);
            for (std::uint32_t x = 0; x < width; ++x) {
                sim.colorSourceR.data[base + x] = c[4 * x + 0];
                sim.colorSourceG.data[base + x] = c[4 * x + 1];
                sim.colorSourceB.data[base + x] = c[4 * x + 2];
                sim.colorSourceA.data[base + x] = c[4 * x + 3];
            }
        }
        if (on.temperature) {
            const float* f = img.temperatureGridField.floatRow(y);
            const float* a = img.temperatureGridAlpha.floatRow(y);
            for (std::uint32_t x = 0; x < width; ++x) {
                sim.temperatureSource.data[base + x] = f[x] * k.temperatureScale;
                sim.temperatureSourceMask.data[base + x] = a[x];
            }
        }
        if (on.fuel) packScaled(img.fuelGridField, sim.fuelSource, k.fuelScale);
        if (on.divergence)
            packScaled(img.divergenceGridField, sim.divergenceSource, k.divergenceScale);
        if (on.obstacle) {
            const float* c = img.obstacleGridImage.floatRow(y);
            for (std::uint32_t x = 0; x < width; ++x) {
                const float r = c[4 * x + 0], g = c[4 * x + 1], a = c[4 * x + 3];
                if (k.obstacleHasVelocity) {
                    sim.obstacleVelocitySourceU.data[base + x] =
                        2.0f * ((r - 0.5f) * k.obstacleVelocityScale);
                    sim.obstacleVelocitySourceV.data[base + x] =
                        2.0f * ((0.5f - g) * k.obstacleVelocityScale);
                }
                sim.obstacleSource.data[base + x] = a > 0.5f ? 1.0f : 0.0f;
            }
        }
        if (on.velocity) {
            const float* c = img.velocityGridImage.floatRow(y);
            for (std::uint32_t x = 0; x < width; ++x) {
                const float r = c[4 * x + 0], g = c[4 * x + 1], a = c[4 * x + 3];
                const bool masked = a > 0.5f;
                sim.velocitySourceU.data[base + x] =
                    masked ? 2.0f * ((r - 0.5f) * k.velocityScale) : 0.0f;
                sim.velocitySourceV.data[base + x] =
                    masked ? 2.0f * ((0.5f - g) * k.velocityScale) : 0.0f;
                sim.velocitySourceMask.data[base + x] = masked ? 1.0f : 0.0f;
            }
        }
    });
}

// The simulation's source grids hold its padded size (a simulation never resized
// holds none).
bool gridsReady(const fmr::Simulation2D& sim) {
    const std::size_t cells = (std::size_t(sim.width) + 2) * (std::size_t(sim.height) + 2);
    return sim.width > 0 && sim.height > 0 && sim.densitySource.data &&
           sim.densitySource.capacity >= cells;
}

// One scalar layer: luminance at layer size, resampled to the grid.
void importField(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& layerField,
                 ImageBuffer& gridField, const fmr::Simulation2D& sim, float s) {
    luma(depth, layer, layerField, s);
    gridField.resize(sim.width, sim.height, 4);
    resampleField1(layerField, gridField);
}

// One RGBA layer: float RGBA at layer size and `scale`, resampled to the grid.
void importImage(LayerDepth depth, const ImageBuffer& layer, ImageBuffer& layerImage,
                 ImageBuffer& gridImage, const fmr::Simulation2D& sim, float scale) {
    layerToFloatRGBA(depth, layer, layerImage, scale);
    gridImage.resize(sim.width, sim.height, 16);
    resampleField4(layerImage, gridImage);
}

}  // namespace

void importInputs(PluginContext& context, const SourceLayerViews* layers, LayerDepth depth,
                  const ImportSettings& settings) {
    if (!context.simulation) return;
    fmr::Simulation2D& sim = *context.simulation;
    sim.clearGrids();
    if (!layers) return;

    ImportImages& img = context.importImages;
    const DepthConstants c = constantsOf(depth);
    const PackFlags on{present(layers->density),     present(layers->color),
                       present(layers->temperature), present(layers->fuel),
                       present(layers->divergence),  present(layers->obstacle),
                       present(layers->velocity)};
    sim.textureEnabled = settings.useTexture;
    sim.densityEnabled = on.density;
    sim.colorEnabled = on.color;
    sim.temperatureEnabled = on.temperature;
    sim.fuelEnabled = on.fuel;
    sim.divergenceEnabled = on.divergence;
    sim.obstacleEnabled = on.obstacle;
    sim.obstacleVelocityEnabled = on.obstacle && settings.obstacleHasVelocity;
    sim.velocityEnabled = on.velocity;
    if (!gridsReady(sim)) return;

    if (on.density)
        importField(depth, layers->density, img.densityLayerField, img.densityGridField, sim,
                    c.valueScale);
    if (on.color)
        importImage(depth, layers->color, img.colorLayerImage, img.colorGridImage, sim,
                    c.valueScale);
    if (on.temperature) {
        lumaAlpha(depth, layers->temperature, img.temperatureLayerField, img.temperatureLayerAlpha,
                  c.valueScale);
        img.temperatureGridField.resize(sim.width, sim.height, 4);
        img.temperatureGridAlpha.resize(sim.width, sim.height, 4);
        resampleField1(img.temperatureLayerField, img.temperatureGridField);
        resampleField1(img.temperatureLayerAlpha, img.temperatureGridAlpha);
    }
    if (on.fuel)
        importField(depth, layers->fuel, img.fuelLayerField, img.fuelGridField, sim, c.valueScale);
    if (on.divergence)
        importField(depth, layers->divergence, img.divergenceLayerField, img.divergenceGridField,
                    sim, c.valueScale);
    if (on.obstacle)
        importImage(depth, layers->obstacle, img.layerScratchImage, img.obstacleGridImage, sim,
                    c.velocityScale);
    if (on.velocity)
        importImage(depth, layers->velocity, img.layerScratchImage, img.velocityGridImage, sim,
                    c.velocityScale);
    packInputs(sim, img, on, settings);
}

std::int64_t frameIndexOf(const Rational& time, const Rational& frameDuration) noexcept {
    if (!(frameDuration.num > 0.0) || !(frameDuration.den > 0.0)) return 0;
    const std::int64_t index = (time / frameDuration).floorToInt64();
    return index < 0 ? 0 : index;
}

namespace {

// The source layers in check-out order, with where each view goes.
struct LayerSlot {
    ParamIndex index;
    ImageBuffer SourceLayerViews::*view;
};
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
static_assert(kLayerCount == SourceLayerCheckout::kLayers);

// The project's colour depth into `depth`, none for one this code does not know; an
// error of the project queries is returned.
PF_Err projectDepth(const PF_InData* inData, std::optional<LayerDepth>& depth) {
    HostSuiteHandler suites(inData->pica_basicP);
    const AEGP_ProjSuite7* proj = suites.projSuite7();
    AEGP_ProjectH project = nullptr;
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
        if (!layers_[i]->ok()) {
            error_ = layers_[i]->error();
            layers_[i].reset();
        }
    }
    if (error_) return;
    CheckedOutParam useTexture(inData, ParamUseTexture, time);
    reachedTexture_ = true;
    useTexture_ = useTexture.ok() && useTexture.checked();
    error_ = useTexture.error();
}

SourceLayerCheckout::~SourceLayerCheckout() {
    for (std::size_t i = kLayerCount; i-- > 0;) layers_[i].reset();
}

SourceLayerViews SourceLayerCheckout::views() const {
    SourceLayerViews views;
    if (error_) return views;
    for (std::size_t i = 0; i < kLayerCount; ++i)
        views.*(kLayerSlots[i].view) = layerView(layers_[i]->def.u.ld);
    return views;
}

PendingImport pendingImport(const SourceLayerCheckout& layers, const PF_InData* inData,
                            PluginContext& context, const ImportSettings& given) {
    ImportSettings settings = given;
    settings.useTexture = layers.useTexture();
    PendingImport pending;
    pending.error = layers.error();
    SourceLayerViews views;
    std::optional<LayerDepth> depth;
    if (!pending.error) {
        views = layers.views();
        pending.error = projectDepth(inData, depth);
    }
    if (layers.reachedTexture()) {
        // Without layers the depth is not read.
        std::shared_ptr<const SourceLayerViews> imported;
        if (!pending.error && depth) imported = std::make_shared<SourceLayerViews>(std::move(views));
        pending.work = [&context, imported, depth, settings] {
            importInputs(context, imported.get(), depth.value_or(LayerDepth{}), settings);
        };
    }
    return pending;
}

PF_Err importCheckedOut(const SourceLayerCheckout& layers, const PF_InData* inData,
                        PluginContext& context, const ImportSettings& settings,
                        const PixelWork& run) {
    const PendingImport pending = pendingImport(layers, inData, context, settings);
    if (pending.work) run(pending.work);
    return pending.error;
}

PF_Err addInputs(const Rational& clock, const Rational& frameDuration, const PF_InData* inData,
                 PluginContext& context, const ImportSettings& settings, const PixelWork& run) {
    const SourceLayerCheckout layers(
        inData, A_long(frameIndexOf(clock, frameDuration) * inData->time_step));
    return importCheckedOut(layers, inData, context, settings, run);
}

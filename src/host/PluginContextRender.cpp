// PluginContext's rendering members: one cached frame to a float RGBA image.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "host/PluginContext.h"
#include "render/FieldRenderer.h"
#include "render/MotionBlur.h"
#include "render/PreviewPixels.h"
#include "render/RefractedTexture.h"
#include "render/RenderFields.h"
#include "render/Resampling.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"

namespace {

namespace GT = fmr::GridType;

// A source image the texture modes can read: not empty, rows as wide as its pixels
// and a buffer that holds them all.
bool usableSource(const ImageBuffer& source) {
    return !source.empty() && std::uint64_t(source.rowBytes) >= std::uint64_t(source.width) * 16 &&
           source.pixels.size >= std::uint64_t(source.rowBytes) * source.height;
}

// Whether the frame holds what the mode reads (the mode is valid).
bool modeHasData(std::int32_t mode, const RenderFields& fields, const ImageBuffer& source) {
    if (fields.width() == 0 || fields.height() == 0) return false;
    switch (mode) {
        case RenderAllSources:
        case RenderFireAndSmoke:
        case RenderStylizedFire:
            return fields.has(GT::Density) || fields.has(GT::Temperature) || fields.has(GT::Fuel);
        case RenderColor:
            return fields.has(GT::ColorR) && fields.has(GT::ColorG) && fields.has(GT::ColorB) &&
                   fields.has(GT::ColorA);
        case RenderTexture:
            return fields.has(GT::TextureU) && fields.has(GT::TextureV) && usableSource(source);
        case RenderRefractedTexture:
            return fields.has(GT::VelocityU) && fields.has(GT::VelocityV) && usableSource(source);
        default:
            return fields.has(GT::VelocityU) && fields.has(GT::VelocityV);
    }
}

bool validMode(std::int32_t mode) { return mode >= RenderAllSources && mode <= RenderVelocity; }

bool blurWanted(std::int32_t mode, const RenderFields& fields, float amount) {
    return mode != RenderVelocity && amount > 0.0f && fields.has(GT::VelocityU) &&
           fields.has(GT::VelocityV);
}

void zero(ImageBuffer& image) {
    if (image.pixels.data) std::memset(image.pixels.data, 0, image.pixels.size);
}

// Cells per statistics block: fixed, so the blocks (and the order their sums are
// added in) do not depend on the thread count.
constexpr std::size_t kStatisticsBlock = 1 << 16;
constexpr std::size_t kStatisticsStackBlocks = 256;

struct Statistics {
    float minimum = FLT_MAX;
    float maximum = -FLT_MAX;
    double sum = 0.0;
    std::size_t count = 0;
};

Statistics blockStatistics(const float* cells, std::size_t begin, std::size_t end) {
    Statistics s;
    for (std::size_t i = begin; i < end; ++i) {
        const float v = cells[i];
        // One cell that is not a number or infinite would make the mean so, and the
        // temperature colours of the whole frame would go with it.
        if (v == 0.0f || !std::isfinite(v)) continue;
        s.minimum = std::min(s.minimum, v);
        s.maximum = std::max(s.maximum, v);
        s.sum += v;
        ++s.count;
    }
    return s;
}

}  // namespace

void PluginContext::gridStatistics(const fmr::FloatGrid& grid, float* minimum, float* maximum,
                                   float* mean) {
    const std::size_t cells = grid.data ? grid.size() : 0;
    // Blocks grow for grids too large for the stack's block list.
    const std::size_t blockCells =
        std::max(kStatisticsBlock, (cells + kStatisticsStackBlocks - 1) / kStatisticsStackBlocks);
    const std::ptrdiff_t blocks = std::ptrdiff_t((cells + blockCells - 1) / blockCells);
    Statistics parts[kStatisticsStackBlocks];
    fmr::forEachRow(0, blocks, blockCells, [=, &grid, &parts](std::int64_t b) {
        const std::size_t begin = std::size_t(b) * blockCells;
        parts[b] = blockStatistics(grid.data, begin, std::min(cells, begin + blockCells));
    });
    Statistics all;
    for (std::ptrdiff_t b = 0; b < blocks; ++b) {
        all.minimum = std::min(all.minimum, parts[b].minimum);
        all.maximum = std::max(all.maximum, parts[b].maximum);
        all.sum += parts[b].sum;
        all.count += parts[b].count;
    }
    if (all.count == 0) {
        *minimum = *maximum = *mean = 0.0f;
        return;
    }
    *minimum = all.minimum;
    *maximum = all.maximum;
    *mean = float(all.sum / double(all.count));
}

namespace {

// The renderer's table of a cached frame: the first grid of each type that holds
// cells (none for no frame).
RenderFields renderFieldsOf(const fmr::FieldFrame* frame) {
    const fmr::FloatGrid* byType[RenderFields::kTableSize] = {};
    for (std::uint32_t i = 0; frame && i < frame->gridCount; ++i) {
        const fmr::FieldFrameEntry& entry = frame->entry(i);
        if (entry.typeId < RenderFields::kTableSize && !byType[entry.typeId] && entry.grid.data &&
            !entry.grid.empty())
            byType[entry.typeId] = &entry.grid;
    }
    return RenderFields::fromGrids(byType);
}

using FrameRender = PluginContext::FrameRender;

// What drawFrame did: anything but Drawn leaves its images untouched (logged).
enum class Drawing { Drawn, NothingToDraw, NotCached, Unreadable, NoRoom };

// Whether the preview can take the frame's bytes straight from the fields: the field
// image has the preview's size (so the resampling would be a copy), no blur follows,
// and the pass is not refraction, whose pyramid and taps work in float.
bool straightToPreview(std::int32_t mode, const RenderFields& fields,
                       const RenderSettings& settings, const ImageBuffer& preview) {
    return mode != RenderRefractedTexture && !blurWanted(mode, fields, settings.motionBlur) &&
           fields.width() == preview.width && fields.height() == preview.height;
}

// The source modes' gradients in flat form and the temperature mean they normalise
// by ("Fire + Smoke" reads no temperature, so its mean is left at 0).
float prepareSourceModes(PluginContext& c, const RenderFields& fields,
                         const RenderSettings& settings) {
    float temperatureMean = 0.0f;
    const fmr::FloatGrid* t = fields.get(GT::Temperature);
    if (t && settings.renderMode != RenderFireAndSmoke) {
        float lowest = 0.0f, highest = 0.0f;
        PluginContext::gridStatistics(*t, &lowest, &highest, &temperatureMean);
    }
    c.renderGradients.density.assign(settings.densityColors);
    c.renderGradients.temperature.assign(settings.temperatureColors);
    c.renderGradients.fuel.assign(settings.fuelColors);
    return temperatureMean;
}

// The mode's pass over the fields into `image`, sized to the field image with the
// pixel size `pixels` names (refraction: float only).
void renderPass(PluginContext& c, const RenderFields& fields, const RenderSettings& settings,
                const ImageBuffer& source, ImageBuffer& image, FieldPixels pixels) {
    switch (settings.renderMode) {
        case RenderColor:
            renderColorMode(fields, image, pixels);
            break;
        case RenderTexture:
            renderTextureMode(fields, source, image, pixels);
            break;
        case RenderRefractedTexture:
            renderRefractedTexture(fields, settings, source,
                                   {c.texturePyramid, c.refractionTaps, c.refractionScratch,
                                    c.refractionU, c.refractionV},
                                   image);
            break;
        case RenderVelocity:
            renderVelocityMode(fields, settings, image, pixels);
            break;
        default: {
            const float temperatureMean = prepareSourceModes(c, fields, settings);
            renderSourceModes(fields, settings, c.renderGradients, temperatureMean, image, pixels);
            break;
        }
    }
}

// The frame drawn into `out` (float RGBA at its own size) or, with `preview` (8-bit
// RGBA already sized as `out`), into the preview: straight from the fields where it
// can be, else through `out`.
Drawing drawFrame(PluginContext& c, int frame, ImageBuffer& out, ImageBuffer* preview,
                  const ImageBuffer& source, const RenderSettings& settings) {
    // The guard holds the frame (and keeps the cache from reusing its slot) until the
    // drawing is done; a frame it cannot get is logged by the guard, and there is no
    // data to draw.
    fmr::CacheFrameGuard guard(c.frameCache(), frame);
    if (!guard) {
        fmr::logLine(fmr::logError, "No sim data available");
        using Unavailable = fmr::BufferedFieldStream<float>::Unavailable;
        switch (guard.unavailable()) {
            case Unavailable::Missing:
                return Drawing::NotCached;
            case Unavailable::NoRoom:
                return Drawing::NoRoom;
            default:
                return Drawing::Unreadable;
        }
    }
    const RenderFields fields = renderFieldsOf(guard.frame());
    const std::int32_t mode = settings.renderMode;
    if (!validMode(mode)) {
        fmr::logLine(fmr::logError, "Invalid rendering mode");
        return Drawing::NothingToDraw;
    }
    if (!modeHasData(mode, fields, source)) {
        fmr::logLine(fmr::logError, "No sim data available");
        return Drawing::NothingToDraw;
    }

    if (preview && straightToPreview(mode, fields, settings, *preview)) {
        renderPass(c, fields, settings, source, *preview, FieldPixels::Preview8);
        return Drawing::Drawn;
    }
    const bool texture = mode == RenderTexture || mode == RenderRefractedTexture;
    ImageBuffer& image = texture ? c.textureImage : c.fieldImage;
    image.resize(fields.width(), fields.height(), 16);
    renderPass(c, fields, settings, source, image, FieldPixels::Float);
    if (blurWanted(mode, fields, settings.motionBlur)) {
        applyMotionBlur(c.blurImage, image, *fields.get(GT::VelocityU), *fields.get(GT::VelocityV),
                        settings.motionBlur);
        // The blurred image becomes the field image; the old one is the next blur's
        // destination (same size, so neither is reallocated).
        std::swap(image, c.blurImage);
    }
    resampleField4(image, out);
    if (preview) convertToPreview8(out, *preview);
    return Drawing::Drawn;
}

// drawFrame with its failures turned into the caller's answer, `preview` (when given)
// first sized as `out`: a frame not drawn leaves every byte of the image the caller
// asked for 0 (`preview` when given, else `out`).
FrameRender drawOrClear(PluginContext& c, int frame, ImageBuffer& out, ImageBuffer* preview,
                        const ImageBuffer& source, const RenderSettings& settings) {
    Drawing drawing = Drawing::Unreadable;
    try {
        if (preview) preview->resize(out.width, out.height, 4);
        drawing = drawFrame(c, frame, out, preview, source, settings);
    } catch (const std::bad_alloc&) {
        // A work image (or the preview) of a frame too large for the memory left.
        fmr::logLine(fmr::logError, "Render: out of memory for frame ", frame);
    }
    if (drawing != Drawing::Drawn) zero(preview ? *preview : out);
    switch (drawing) {
        case Drawing::NotCached:
            return FrameRender::NotCached;
        case Drawing::Unreadable:
            return FrameRender::Unreadable;
        case Drawing::NoRoom:
            return FrameRender::NoRoom;
        default:
            return FrameRender::Drawn;
    }
}

}  // namespace

PluginContext::FrameRender PluginContext::render(int frame, ImageBuffer* out, ImageBuffer* source,
                                                 const RenderSettings* settings) {
    return drawOrClear(*this, frame, *out, nullptr, *source, *settings);
}

PluginContext::FrameRender PluginContext::renderPreview(int frame, ImageBuffer* source,
                                                        const RenderSettings* settings) {
    return drawOrClear(*this, frame, renderImage, &previewImage, *source, *settings);
}

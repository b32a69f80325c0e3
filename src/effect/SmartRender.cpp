#include "effect/SmartRender.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "effect/CacheDialogs.h"
#include "effect/RunFingerprint.h"
#include "effect/SequenceData.h"
#include "host/AESimulationHost.h"
#include "host/DiskCacheScan.h"
#include "host/ParameterReading.h"
#include "host/PluginContext.h"
#include "host/RenderParams.h"
#include "host/SimulationRun.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "render/LayerConversion.h"
#include "runtime/Log.h"

namespace {

constexpr A_long kInputCheckout = 1;
constexpr A_long kTextureCheckout = 2;

// The layers of one smart render, checked in again when it ends, whatever happens.
class LayerPixels {
public:
    LayerPixels(PF_InData* in_data, PF_SmartRenderExtra* extra) : in_data(in_data), extra(extra) {}
    ~LayerPixels() {
        for (int i = 0; i < 2; ++i)
            if (out[i])
                extra->cb->checkin_layer_pixels(in_data->effect_ref,
                                                i == 0 ? kInputCheckout : kTextureCheckout);
    }
    LayerPixels(const LayerPixels&) = delete;
    LayerPixels& operator=(const LayerPixels&) = delete;

    PF_Err checkOut(A_long id, PF_EffectWorld** world) {
        *world = nullptr;
        const PF_Err err = extra->cb->checkout_layer_pixels(in_data->effect_ref, id, world);
        out[id == kInputCheckout ? 0 : 1] = err == PF_Err_NONE;
        return err;
    }

private:
    PF_InData* in_data;
    PF_SmartRenderExtra* extra;
    bool out[2] = {false, false};
};

ImageBuffer viewOf(PF_EffectWorld* world) { return world ? layerView(*world) : ImageBuffer(); }

// The frame of the current time; -1 when the time is no frame of the layer.
int frameIndex(const PF_InData* in_data) {
    if (in_data->time_step <= 0 || in_data->current_time < 0) return -1;
    return int(in_data->current_time / in_data->time_step);
}

std::uint32_t scaled(A_long size, PF_RationalScale factor) {
    if (size <= 0 || factor.den == 0) return 0;
    const double value = double(size) * double(factor.num) / double(factor.den);
    return value > 0.0 ? std::uint32_t(value) : 0u;
}

// Frames of a simulation that has no size in this process yet (a project opened with
// its cache, before any run) are judged by the grid a run would give them now; once
// the simulation has a size, its own.
void expectFrameShape(PF_InData* in_data, PluginContext& context) {
    if (context.simulation->width > 0 && context.simulation->height > 0) return;
    CheckedOutParam resolution(in_data, ParamResolutionScale, in_data->current_time);
    if (!resolution.ok()) return;
    const GridSize grid = gridSizeFor(in_data->width, in_data->height, resolution.sliderValue());
    resolution.checkIn();
    context.frameCache().setFrameShape(fmr::FrameShape{grid.width, grid.height});
}

// Whether a run would give a frame of the scan's reach: not when the cache gives it (it
// is read into RAM for that, where the render then finds it; what only reading shows,
// a damaged payload or a field that is not finite, counts too), nor when its file is
// sound but cannot come into RAM for unsaved frames the cache directory refuses (starting
// over would drop those frames to make them again, into the same directory; the
// frame's render fails instead).
bool aRunWouldGive(fmr::BufferedFieldStream<float>& cache, int frame) {
    const fmr::CacheFrameGuard guard(cache, frame);
    return !guard && guard.unavailable() != fmr::BufferedFieldStream<float>::Unavailable::NoRoom;
}

// While the render queue renders (`inQueue`), a frame the cache does not give starts a
// run. The run starts over from frame 0, as the Restart button does, when the cache is
// stale, or when the frame or one before it was made by this simulation and can no
// longer be read (continuing would not make it again; see aRunWouldGive). An aborted
// queue run starts no further runs until a render outside the queue.
PF_Err simulateForTheQueue(PF_InData* in_data, HostSuiteHandler& suites, PluginContext& context,
                           ProjectSettings& settings, int frame, bool& inQueue) {
    AEGP_RenderQueueState state = AEGP_RenderQueueState_STOPPED;
    const A_Err queryError = suites.renderQueueSuite()->AEGP_GetRenderQueueState(&state);
    if (queryError) return queryError;
    inQueue = state == AEGP_RenderQueueState_RENDERING;
    if (!inQueue) {
        context.queueRunAborted = false;
        return PF_Err_NONE;
    }
    if (context.queueRunAborted || frame < 0) return PF_Err_NONE;
    fmr::BufferedFieldStream<float>& cache = context.frameCache();
    fmr::Simulation2D& simulation = *context.simulation;
    bool startOver = context.cacheDirectory().needsResimulation();
    if (!startOver) {
        const int reach = scanDiskCacheFrames(cache, 0, frame, &context.diskCacheScan);
        if (reach > frame) {
            if (!aRunWouldGive(cache, frame)) return PF_Err_NONE;
            startOver = true;
        } else {
            startOver = reach < simulation.frameCounter;
        }
    }
    if (startOver) simulation.started = false;
    if (!prepareCacheForRun(context.cacheDirectory())) return PF_Err_NONE;
    noteRunSettings(settings, context);
    const PF_Err err = runSimulation(in_data, &context);
    // A run that reaches the end of the layer ends through the abort flag too; only
    // one that stopped short of it was aborted.
    const std::uint32_t layerFrames = AESimulationHost::framesOfLayer(
        in_data->total_time, in_data->time_scale, in_data->time_scale, in_data->time_step);
    if (context.abortRequested &&
        std::uint32_t(std::max(0, context.simulation->frameCounter)) < layerFrames)
        context.queueRunAborted = true;
    return err;
}

// The part of the float RGBA render that the output world covers, into it.
void copyOut(LayerDepth depth, ImageBuffer& output, const ImageBuffer& image,
             const PF_EffectWorld& world) {
    const std::int64_t columns =
        std::min<std::int64_t>(std::int64_t(image.width) - world.origin_x, world.width);
    const std::int64_t rows =
        std::min<std::int64_t>(std::int64_t(image.height) - world.origin_y, world.height);
    floatRGBAToLayer(depth, output, image, world.origin_x, world.origin_y, columns, rows);
}

// The frame of the current time into `image`. An error for a frame that must not be
// drawn empty: one the cache holds and cannot give, and in the render queue, which
// renders final frames, one the simulation did not reach (outside the queue a frame
// not simulated yet renders empty). A time that is no frame of the layer renders empty.
PF_Err drawFrame(const PF_InData* in_data, PluginContext& context, int frame, bool inQueue,
                 ImageBuffer& image) {
    if (frame < 0) {
        fmr::logLine(fmr::logWarning, "SmartRender: time ", std::int64_t(in_data->current_time),
                     " is no frame of the layer; rendered empty");
        std::memset(image.pixels.data, 0, image.pixels.size);
        return PF_Err_NONE;
    }
    using FrameRender = PluginContext::FrameRender;
    const FrameRender drawn =
        context.render(frame, &image, &context.sourceImage, &context.renderSettings);
    if (drawn == FrameRender::Drawn || (drawn == FrameRender::NotCached && !inQueue))
        return PF_Err_NONE;
    fmr::logLine(fmr::logError, "SmartRender: frame ", frame, " cannot be drawn: ",
                 drawn == FrameRender::Unreadable ? "the cached frame cannot be read"
                 : drawn == FrameRender::NoRoom
                     ? "the cache's memory is full of frames the cache directory refuses"
                     : "the simulation did not reach it");
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
}

void clearWorld(PF_EffectWorld* world) {
    if (world && world->data && world->rowbytes > 0 && world->height > 0)
        std::memset(world->data, 0, std::size_t(world->rowbytes) * std::size_t(world->height));
}

}  // namespace

PF_Err SmartPreRender(PF_InData* in_data, PF_OutData*, PF_PreRenderExtra* extra) {
    if (!in_data || !extra || !extra->output) return PF_Err_BAD_CALLBACK_PARAM;
    HostSuiteHandler suites(in_data->pica_basicP);
    PluginContext* context = liveContext(suites, in_data->sequence_data);
    PF_PreRenderOutput& result = *extra->output;
    result.result_rect = result.max_result_rect = PF_LRect{0, 0, 0, 0};
    result.solid = 0;
    result.flags = 0;
    if (!context) return PF_Err_NONE;

    PF_Err err;
    {
        CheckedOutParam ram(in_data, ParamRAMCacheSize, in_data->current_time);
        err = ram.error();
        if (ram.ok()) {
            context->frameCache().memoryLimit = cacheBytesFromMegabytes(ram.sliderValue());
            err = ram.checkIn();
        }
    }
    const PF_Err settingsError =
        readRenderParams(in_data->current_time, in_data, context->renderSettings);
    if (err == PF_Err_NONE) err = settingsError;
    if (err != PF_Err_NONE) return err;

    PF_CheckoutResult input{};
    err = extra->cb->checkout_layer(in_data->effect_ref, 0, kInputCheckout,
                                    &extra->input->output_request, in_data->current_time,
                                    in_data->time_step, in_data->time_scale, &input);
    if (err == PF_Err_NONE) {
        PF_CheckoutResult texture{};
        err = extra->cb->checkout_layer(in_data->effect_ref, ParamTextureLayer, kTextureCheckout,
                                        &extra->input->output_request, in_data->current_time,
                                        in_data->time_step, in_data->time_scale, &texture);
        result.result_rect = input.result_rect;
        result.max_result_rect = input.max_result_rect;
    }
    return err;
}

PF_Err SmartRender(PF_InData* in_data, PF_OutData*, PF_SmartRenderExtra* extra) {
    if (!in_data || !extra || !extra->input || !extra->cb) return PF_Err_BAD_CALLBACK_PARAM;
    HostSuiteHandler suites(in_data->pica_basicP);
    PluginContext* context = liveContext(suites, in_data->sequence_data);
    if (!context) return PF_Err_NONE;

    const int frame = frameIndex(in_data);
    expectFrameShape(in_data, *context);
    ProjectSettings settings(in_data);
    judgeCachedFrames(settings, *context);
    bool inQueue = false;
    PF_Err err = simulateForTheQueue(in_data, suites, *context, settings, frame, inQueue);
    if (err != PF_Err_NONE) return err;

    LayerPixels layers(in_data, extra);
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* texture = nullptr;
    PF_EffectWorld* output = nullptr;
    if ((err = layers.checkOut(kInputCheckout, &input)) != PF_Err_NONE) return err;
    if ((err = layers.checkOut(kTextureCheckout, &texture)) != PF_Err_NONE) return err;
    if ((err = extra->cb->checkout_output(in_data->effect_ref, &output)) != PF_Err_NONE) return err;
    if (!output) return PF_Err_NONE;

    const std::optional<LayerDepth> depth = layerDepthOfBits(extra->input->bitdepth);
    if (!depth) {
        fmr::logLine(fmr::logError, "SmartRender: unsupported bit depth ", extra->input->bitdepth);
        clearWorld(output);
        return PF_Err_NONE;
    }
    ImageBuffer& image = context->renderImage;
    image.resize(scaled(in_data->width, in_data->downsample_x),
                 scaled(in_data->height, in_data->downsample_y), 16);
    layerToFloatRGBA(*depth, viewOf(texture), context->sourceImage);
    if ((err = drawFrame(in_data, *context, frame, inQueue, image)) != PF_Err_NONE) {
        clearWorld(output);
        return err;
    }
    ImageBuffer outputView = viewOf(output);
    copyOut(*depth, outputView, image, *output);
    multiplyLayerAlpha(*depth, outputView, viewOf(input));
    return PF_Err_NONE;
}

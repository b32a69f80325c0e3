// A frame through the whole smart-render path, next to the render alone.
//
//   BM_SmartRender: the effect, linked in, on a 1920 × 1080 layer of the stand-in host
//     while the render queue renders; frame 0 is in the frame cache's RAM window, so
//     no run starts. Each iteration times SmartPreRender and SmartRender at 16 bits
//     (the effect's parameter check-outs, the cache check, the render, the copy-out
//     and the input layer's alpha as mask), and right before it the render alone:
//     PluginContext::render with the settings pre-render read, the copy-out and the
//     mask, as bench_render's field-render benchmark does. 8 threads.
//
// The host's side of a frame that is not the effect's work (the layer worlds and the
// output world) is made once, before the timed loop: the check-out callbacks hand
// out the same worlds every time.
//
// Counters:
//   render_ms          median time of the render alone
//   smart_ms           median time of pre-render and render
//   smart_over_render  median of each iteration's smart time over its render time
//   allocs_per_frame   the effect's allocations during pre-render and render (on
//                      the host's main thread and the row team's workers; what the host
//                      allocates inside the suite and parameter calls does not count)
//
// Goal: smart_over_render at most 1.3.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "AllocationCount.h"
#include "EffectHarness.h"
#include "shared/Median.h"
#include "PlumeFrame.h"
#include "effect/SmartRender.h"
#include "model/ParamIndex.h"
#include "render/PixelConversion.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"
#include "support/TempHome.h"

using namespace benchrender;
using benchshared::median;

namespace {

constexpr int kThreads = 8;
constexpr A_long kInputCheckout = 1;
constexpr int kDepth = 16;

// The host's worlds of one frame, made once: the input layer (a grey, half
// transparent solid) and the output. The texture layer is not set: no pixels.
struct Worlds {
    Worlds()
        : input(std::int32_t(kWidth), std::int32_t(kHeight), kDepth),
          output(std::int32_t(kWidth), std::int32_t(kHeight), kDepth) {
        const float grey[4] = {0.5f, 0.5f, 0.5f, 0.5f};
        input.fill(
            fmrhost::SolidSource(std::int32_t(kWidth), std::int32_t(kHeight), grey).frame(0));
    }
    fmrhost::World input;
    fmrhost::World output;
};
Worlds* worlds = nullptr;

PF_Err checkoutLayer(PF_ProgPtr, PF_ParamIndex index, A_long, const PF_RenderRequest*, A_long,
                     A_long, A_u_long, PF_CheckoutResult* result) {
    *result = PF_CheckoutResult{};
    result->par = PF_RationalScale{1, 1};
    if (index == ParamInput) {
        result->result_rect = PF_LRect{0, 0, A_long(kWidth), A_long(kHeight)};
        result->max_result_rect = result->result_rect;
        result->ref_width = A_long(kWidth);
        result->ref_height = A_long(kHeight);
    }
    return PF_Err_NONE;
}
PF_Err checkoutLayerPixels(PF_ProgPtr, A_long id, PF_EffectWorld** pixels) {
    *pixels = id == kInputCheckout ? worlds->input.def() : nullptr;
    return PF_Err_NONE;
}
PF_Err checkinLayerPixels(PF_ProgPtr, A_long) { return PF_Err_NONE; }
PF_Err checkoutOutput(PF_ProgPtr, PF_EffectWorld** output) {
    *output = worlds->output.def();
    return PF_Err_NONE;
}

// The host's suite and parameter calls, with the host's allocations in them not
// counted.
const SPBasicSuite* hostBasic = nullptr;
PF_InteractCallbacks hostInteract{};

SPErr acquireSuite(const char* name, int32_t version, const void** suite) {
    UncountedAllocations host;
    return hostBasic->AcquireSuite(name, version, suite);
}
SPErr releaseSuite(const char* name, int32_t version) {
    UncountedAllocations host;
    return hostBasic->ReleaseSuite(name, version);
}
int32_t isEqual(const char* a, const char* b) { return hostBasic->IsEqual(a, b); }
PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step, A_u_long scale,
                     PF_ParamDef* param) {
    UncountedAllocations host;
    return hostInteract.checkout_param(ref, index, time, step, scale, param);
}
PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param) {
    UncountedAllocations host;
    return hostInteract.checkin_param(ref, param);
}
SPBasicSuite uncountedBasic{acquireSuite, releaseSuite, isEqual};

// `in` with the calls above in place of the host's.
PF_InData uncountedHostCalls(const PF_InData& in) {
    hostBasic = in.pica_basicP;
    hostInteract = in.inter;
    PF_InData out = in;
    out.pica_basicP = &uncountedBasic;
    out.inter.checkout_param = checkoutParam;
    out.inter.checkin_param = checkinParam;
    return out;
}

fmrhost::HostProject project() {
    fmrhost::HostProject p;
    p.width = std::int32_t(kWidth);
    p.height = std::int32_t(kHeight);
    p.durationFrames = 1;
    const float black[4] = {0, 0, 0, 1};
    effecttest::addSolidLayer(p, 1, p.width, p.height, black);
    return p;
}

// One frame: pre-render and render as the host sends them.
PF_Err smartFrame(PF_InData* in) {
    PF_PreRenderInput preIn{};
    preIn.output_request.rect = PF_LRect{0, 0, A_long(kWidth), A_long(kHeight)};
    preIn.output_request.field = PF_Field_FRAME;
    preIn.output_request.channel_mask = PF_ChannelMask_ARGB;
    preIn.bitdepth = kDepth;
    PF_PreRenderOutput preOut{};
    PF_PreRenderCallbacks preCb{checkoutLayer};
    PF_PreRenderExtra pre{&preIn, &preOut, &preCb};
    PF_OutData out{};
    PF_Err err = SmartPreRender(in, &out, &pre);
    if (err != PF_Err_NONE) return err;
    PF_SmartRenderInput renderIn{};
    renderIn.output_request = preIn.output_request;
    renderIn.bitdepth = kDepth;
    PF_SmartRenderCallbacks cb{checkoutLayerPixels, checkinLayerPixels, checkoutOutput};
    PF_SmartRenderExtra extra{&renderIn, &cb};
    return SmartRender(in, &out, &extra);
}

// The render alone, as bench_render's field-render benchmark does it at 16 bits.
void renderAlone(PluginContext& context) {
    context.render(0, &context.renderImage, &context.sourceImage, &context.renderSettings);
    ImageBuffer out = ImageBuffer::wrap(worlds->output.def()->data, kWidth, kHeight,
                                        std::uint32_t(worlds->output.def()->rowbytes));
    const ImageBuffer in = ImageBuffer::wrap(worlds->input.def()->data, kWidth, kHeight,
                                             std::uint32_t(worlds->input.def()->rowbytes));
    renderCopyOut16(out, context.renderImage, 0, 0, 32768.0f, 0.5f, kWidth, kHeight);
    renderMultiplyAlpha16(out, in, 32768.0f, kWidth, kHeight, 1.0f / 32768);
}

void BM_SmartRender(benchmark::State& state) {
    static const fmrtest::TempHome home("/tmp/fmr_bench_render_XXXXXX");
    fmr::setLoopThreads(kThreads);
    Worlds frameWorlds;
    worlds = &frameWorlds;
    effecttest::EffectHost effect(project());
    fmrhost::EffectInstance& fx = *effect.fx;
    // The field-render benchmark's fire ("Fire + Smoke", "Source" alpha, no blur) with
    // the effect's default gradients.
    fx.setValue(ParamRenderMode, RenderFireAndSmoke + 1);
    fx.setValue(ParamAlphaMode, AlphaSource + 1);
    fx.setValue(ParamMotionBlur, 0.0);
    fx.setValue(ParamMaxVelocity, 20.0);
    effect.host.setRenderQueueState(AEGP_RenderQueueState_RENDERING);

    std::vector<double> renderTimes, smartTimes, ratios;
    renderTimes.reserve(1024);
    smartTimes.reserve(1024);
    ratios.reserve(1024);
    long allocated = 0;
    const PF_Err err = effect.inside([&](PF_InData* hostIn) -> PF_Err {
        PF_InData inData = uncountedHostCalls(*hostIn);
        PF_InData* in = &inData;
        PluginContext& context = *effecttest::EffectHost::contextOf(in);
        writePlumeFrame(context.frameCache(), 0);
        context.cacheDirectory().runFinished(true);  // as after a run from frame 0
        // The first frame sizes every work image.
        if (const PF_Err first = smartFrame(in)) return first;
        renderAlone(context);
        for (auto _ : state) {
            const double t0 = fmr::wallSeconds();
            renderAlone(context);
            const double t1 = fmr::wallSeconds();
            startCountingAllocations();
            const PF_Err e = smartFrame(in);
            const double t2 = fmr::wallSeconds();
            allocated += stopCountingAllocations();
            if (e != PF_Err_NONE) {
                state.SkipWithError("smart render failed");
                break;
            }
            renderTimes.push_back(t1 - t0);
            smartTimes.push_back(t2 - t1);
            ratios.push_back((t2 - t1) / (t1 - t0));
        }
        return PF_Err_NONE;
    });
    worlds = nullptr;
    if (err != PF_Err_NONE || smartTimes.empty()) {
        if (!state.error_occurred()) state.SkipWithError("smart render failed");
        return;
    }
    if (!effect.host.windows().records().empty()) {
        state.SkipWithError("the frame was not in the cache: a run started");
        return;
    }
    state.counters["render_ms"] = median(renderTimes) * 1e3;
    state.counters["smart_ms"] = median(smartTimes) * 1e3;
    state.counters["smart_over_render"] = median(ratios);
    state.counters["allocs_per_frame"] = double(allocated) / double(smartTimes.size());
}

BENCHMARK(BM_SmartRender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

// A run's preview frame: the frame the simulation just finished, 1280 × 720 in the
// built-in fire's look ("Fire + Smoke", opaque, at full resolution), drawn from the
// frame cache's RAM into the preview's 8-bit RGBA image on the run's worker.
//
//   PreviewFrame/path:0  the float way: PluginContext::render into the float RGBA
//                        renderImage, then convertPreviewImage
//   PreviewFrame/path:1  PluginContext::renderPreview, which writes the bytes
//                        straight from the fields
//   .../threads:N        on 1 or 8 threads (the run's team here)
//   PreviewFrameGain/threads:N  both ways back to back in every iteration (their
//                        order alternating), so that both see the same load
// Both give the same bytes; the benchmarks check that once before timing.
// Counters:
//   ms                median frame time
//   triad_passes      median of each frame's time over that of a pass of out = x + s y
//                     across a 1280 × 720 float RGBA image (three such buffers, not
//                     cache resident) timed just before it, on the same row team
//   allocs_per_frame  allocations during a frame (0 in steady state)
//   speedup           (Gain) median over iterations of the float way's time over the
//                     straight way's; float_ms and straight_ms their median times
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "AllocationCount.h"
#include "shared/Median.h"
#include "PlumeFrame.h"
#include "TriadReference.h"
#include "host/PluginContext.h"
#include "render/RenderSettings.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"

using namespace benchrender;
using benchshared::median;

namespace {

constexpr std::uint32_t kPreviewWidth = 1280;
constexpr std::uint32_t kPreviewHeight = 720;

struct PreviewScene {
    PreviewScene() {
        context.cacheDirectory().startTemporary();
        writePlumeFrame(context.frameCache(), 0, kPreviewWidth, kPreviewHeight);
        builtInFireSettings(settings);
        // As a run sizes it when it opens its preview.
        context.renderImage.resize(kPreviewWidth, kPreviewHeight, 16);
    }

    void frame(bool straight) {
        if (straight) {
            context.renderPreview(0, &context.sourceImage, &settings);
        } else {
            context.render(0, &context.renderImage, &context.sourceImage, &settings);
            context.convertPreviewImage();
        }
    }

    // Both ways give the same bytes.
    bool sameBytes() {
        frame(false);
        const std::vector<std::uint8_t> viaFloat(
            context.previewImage.pixels.data,
            context.previewImage.pixels.data + context.previewImage.pixels.size);
        frame(true);
        return viaFloat.size() == context.previewImage.pixels.size &&
               std::memcmp(viaFloat.data(), context.previewImage.pixels.data, viaFloat.size()) == 0;
    }

    PluginContext context;
    RenderSettings settings;
    TriadReference triad{kPreviewWidth, kPreviewHeight};
};

PreviewScene& previewScene() {
    static PreviewScene s;
    return s;
}

void BM_PreviewFrame(benchmark::State& state) {
    PreviewScene& sc = previewScene();
    fmr::setLoopThreads(int(state.range(1)));
    if (!sc.sameBytes()) {
        state.SkipWithError("the two ways to the preview give different bytes");
        return;
    }
    const bool straight = state.range(0) != 0;
    sc.frame(straight);  // sizes every work image
    timeFramesAgainstTriad(state, sc.triad, [&] { sc.frame(straight); });
}

void BM_PreviewFrameGain(benchmark::State& state) {
    PreviewScene& sc = previewScene();
    fmr::setLoopThreads(int(state.range(0)));
    if (!sc.sameBytes()) {
        state.SkipWithError("the two ways to the preview give different bytes");
        return;
    }
    std::vector<double> viaFloat, straight, ratios;
    bool floatFirst = true;
    for (auto _ : state) {
        double t[2];
        for (int turn = 0; turn < 2; ++turn) {
            const bool straightTurn = (turn == 0) != floatFirst;
            const double t0 = fmr::wallSeconds();
            sc.frame(straightTurn);
            t[straightTurn ? 1 : 0] = fmr::wallSeconds() - t0;
        }
        floatFirst = !floatFirst;
        viaFloat.push_back(t[0]);
        straight.push_back(t[1]);
        ratios.push_back(t[0] / t[1]);
    }
    state.counters["float_ms"] = median(viaFloat) * 1e3;
    state.counters["straight_ms"] = median(straight) * 1e3;
    state.counters["speedup"] = median(ratios);
}

BENCHMARK(BM_PreviewFrame)
    ->ArgNames({"path", "threads"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);

BENCHMARK(BM_PreviewFrameGain)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace

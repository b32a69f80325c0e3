// One frame through the renderer and out to the host's pixels, as smart render does
// it: PluginContext::render of a 1920 × 1080 frame already in the frame cache's RAM,
// then the copy to an output world of the request's depth and the input layer's
// alpha mask. 8 threads.
//
//   render/<mode>/<blur>/<depth>: mode 1 "Fire + Smoke", 2 "Stylized Fire",
//     5 "Refracted Texture" (a 1920 × 1080 texture), 6 "Velocity"; blur 0 or
//     "Motion Blur" 2.5 at 25 fps ("Time Scale" 1); depth 8, 16 or 32 bits.
// Counters:
//   ms                median frame time
//   triad_passes      median of each frame's time over that of a pass of out = x + s y
//                     across a 1920 × 1080 float RGBA image (three such buffers, not
//                     cache resident) timed just before it
//   allocs_per_frame  allocations of the renderer and the conversion during a frame
//                     (0 in steady state)
//
// Goals: "Fire + Smoke" at 16 bits within 10 triad passes without blur and 40 with.
//
// The smart-render path (SmartRenderBench.cpp) is timed against this frame's work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "AllocationCount.h"
#include "shared/Median.h"
#include "PlumeFrame.h"
#include "TriadReference.h"
#include "host/PluginContext.h"
#include "render/PixelConversion.h"
#include "render/RenderSettings.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"

using namespace benchrender;
using benchshared::median;

namespace {

constexpr int kThreads = 8;

struct Scene {
    Scene() {
        fmr::setLoopThreads(kThreads);
        context.cacheDirectory().startTemporary();
        writePlumeFrame(context.frameCache(), 0);

        context.sourceImage.resize(kWidth, kHeight, 16);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth * 4; ++x)
                context.sourceImage.floatRow(y)[x] =
                    float(((x / 4 / 32) ^ (y / 32)) & 1) * 0.8f + 0.1f;
        context.renderImage.resize(kWidth, kHeight, 16);
        for (std::uint32_t bytes : {1u, 2u, 4u}) {
            output[bytes].assign(std::size_t(kWidth) * kHeight * 4 * bytes, 0);
            input[bytes].assign(std::size_t(kWidth) * kHeight * 4 * bytes, 0xFF);
        }
    }

    void frame(const RenderSettings& settings, std::uint32_t bytes) {
        context.render(0, &context.renderImage, &context.sourceImage, &settings);
        ImageBuffer out =
            ImageBuffer::wrap(output[bytes].data(), kWidth, kHeight, kWidth * 4 * bytes);
        const ImageBuffer in =
            ImageBuffer::wrap(input[bytes].data(), kWidth, kHeight, kWidth * 4 * bytes);
        const ImageBuffer& image = context.renderImage;
        if (bytes == 1) {
            renderCopyOut8(out, image, 0, 0, 255.0f, 0.5f, kWidth, kHeight);
            renderMultiplyAlpha8(out, in, 255.0f, kWidth, kHeight, 1.0f / 255);
        } else if (bytes == 2) {
            renderCopyOut16(out, image, 0, 0, 32768.0f, 0.5f, kWidth, kHeight);
            renderMultiplyAlpha16(out, in, 32768.0f, kWidth, kHeight, 1.0f / 32768);
        } else {
            renderCopyOutFloat(out, image, 0, 0, kWidth, kHeight);
            renderMultiplyAlphaFloat(out, in, 1.0f, kWidth, kHeight, 1.0f);
        }
    }

    TriadReference triad{kWidth, kHeight};
    PluginContext context;
    std::vector<std::uint8_t> output[5];
    std::vector<std::uint8_t> input[5];
};

Scene& scene() {
    static Scene s;
    return s;
}

void BM_Render(benchmark::State& state) {
    Scene& sc = scene();
    fmr::setLoopThreads(kThreads);
    RenderSettings settings;
    fireSettings(settings, std::int32_t(state.range(0)), state.range(1) != 0);
    const std::uint32_t bytes = std::uint32_t(state.range(2)) / 8;
    sc.frame(settings, bytes);  // sizes every work image
    timeFramesAgainstTriad(state, sc.triad, [&] { sc.frame(settings, bytes); });
}

BENCHMARK(BM_Render)
    ->ArgNames({"mode", "blur", "depth"})
    ->ArgsProduct({{RenderFireAndSmoke, RenderStylizedFire, RenderRefractedTexture, RenderVelocity},
                   {0, 1},
                   {8, 16, 32}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();

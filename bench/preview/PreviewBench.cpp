// One preview frame as a run shows it: upload the frame image, write the status line
// and present the frame, through the window's modal loop and the stand-in host's
// screen; with `pictures` 1 the screen asks for every frame's pixels, so each frame
// is also drawn over the checkerboard on Mesa's software rasteriser and read back.
// Frame images of 640 x 360 and 1280 x 720 in the three upload layouts (8-bit RGBA,
// 8-bit ARGB as host worlds hold it, float RGBA). `ms_per_frame` is the wall-clock
// time of one such frame, `upload_ms` the upload's part of it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Host.h"
#include "platform/gl/GLSurface.h"
#include "ui/HostDialogSuite.h"
#include "ui/PreviewWindow.h"

namespace {

enum Layout { kRGBA8, kARGB8, kFloat };

ImageBuffer image(std::uint32_t w, std::uint32_t h, Layout layout) {
    ImageBuffer img;
    img.resize(w, h, layout == kFloat ? 16 : 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w * 4; ++x) {
            const std::uint32_t v = (x * 7 + y * 13) % 256;
            if (layout == kFloat) {
                img.floatRow(y)[x] = float(v) / 255.0f;
            } else {
                img.byteRow(y)[x] = std::uint8_t(v);
            }
        }
    }
    return img;
}

// Each step of the run is one benchmark iteration: frameDone uploads, the draw and
// present follow, advance asks for the next iteration. The upload is timed on its
// own: it is the part a run waits for (the draw overlaps the next simulation step).
class BenchRun : public SimulationHost {
public:
    BenchRun(benchmark::State& state, const ImageBuffer& img, Layout layout)
        : state(state), img(img), layout(layout) {}
    bool frameDone() override {
        const auto start = std::chrono::steady_clock::now();
        window->makeCurrent();
        if (layout == kRGBA8) {
            window->uploadImageRGBA8(img);
        } else if (layout == kARGB8) {
            window->uploadImageARGB8(img);
        } else {
            window->uploadImage(img);
        }
        window->restoreContext();
        uploadSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++uploads;
        window->invalidate();
        return true;
    }
    bool prepareFrame() override { return true; }
    bool advance() override {
        if (!state.KeepRunning()) return false;
        window->postUserEvent(0);
        return true;
    }
    void updateResimulateFlag() override {}
    void abort() override {}

    PreviewWindow* window = nullptr;
    double uploadSeconds = 0.0;
    int uploads = 0;

private:
    benchmark::State& state;
    const ImageBuffer& img;
    Layout layout;
};

void previewFrame(benchmark::State& state) {
    std::string why;
    if (!fmr::platform::GLSurface::create(1, 1, &why)) {
        state.SkipWithError(("no OpenGL: " + why).c_str());
        return;
    }
    const std::uint32_t w = std::uint32_t(state.range(0));
    const std::uint32_t h = std::uint32_t(state.range(1));
    const Layout layout = Layout(state.range(2));
    fmrhost::Host host;
    fmr::DialogServiceScope scope(host.basicSuite());
    host.windows().keepLastPicture(state.range(3) != 0);
    const ImageBuffer img = image(w, h, layout);
    BenchRun run(state, img, layout);
    PreviewWindow window(&run, 100, 100, std::int32_t(w), std::int32_t(h), "1. bench");
    run.window = &window;
    const auto start = std::chrono::steady_clock::now();
    window.open();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["ms_per_frame"] = 1e3 * seconds / double(state.iterations());
    state.counters["upload_ms"] = run.uploads ? 1e3 * run.uploadSeconds / run.uploads : 0.0;
    state.SetLabel(layout == kRGBA8 ? "RGBA8" : layout == kARGB8 ? "ARGB8" : "float");
}

BENCHMARK(previewFrame)
    ->ArgNames({"w", "h", "layout", "pictures"})
    ->ArgsProduct({{640}, {360}, {kRGBA8, kARGB8, kFloat}, {0, 1}})
    ->ArgsProduct({{1280}, {720}, {kRGBA8, kARGB8, kFloat}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

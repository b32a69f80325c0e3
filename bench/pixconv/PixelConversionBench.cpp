// Border conversions and resampling on full-HD float RGBA images, at 1 and 8
// threads. Each benchmark reports triad_passes: its time over one plain
// triad pass across a 1920 x 1080 float RGBA image (out = a + s * b), measured at
// the same thread count just before it, so that load from elsewhere hits both.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "render/PixelConversion.h"
#include "render/Resampling.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"
#include "shared/Triad.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Fills four floats per pixel (4 * w per row) with a fixed pattern in [0, 0.999], so each run sees
// the same data; for example x = 2, y = 1 gives (14 + 13) % 1000 * 0.001 = 0.027.
ImageBuffer floatImage(std::uint32_t w, std::uint32_t h) {
    ImageBuffer image;
    image.resize(w, h, 16);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < 4 * w; ++x)
            image.floatRow(y)[x] = float((x * 7 + y * 13) % 1000) * 0.001f;
    return image;
}

// A plain vector of T, all ones, wrapped as an image whose row stride is kWidth * 4 * sizeof(T)
// bytes (15360 for std::uint16_t). The benchmarks hold it in a static, so it is allocated once and
// shared by the 1- and 8-thread runs.
template <typename T>
struct World {
    std::vector<T> data = std::vector<T>(std::size_t(kWidth) * kHeight * 4, T(1));
    ImageBuffer view() {
        return ImageBuffer::wrap(data.data(), kWidth, kHeight, kWidth * 4 * sizeof(T));
    }
};

// The three images are statics, built on the first call and reused by every later benchmark. The
// pass runs from row 0 over 1920 * 1080 * 4 = 8,294,400 floats as one span, and the fastest of
// seven passes is returned.
double triadSeconds() {
    static ImageBuffer a = floatImage(kWidth, kHeight), b = floatImage(kWidth, kHeight),
                       out = floatImage(kWidth, kHeight);
    const float* pa = a.floatRow(0);
    const float* pb = b.floatRow(0);
    float* po = out.floatRow(0);
    double best = 1e9;
    for (int rep = 0; rep < 7; ++rep) {
        const double start = fmr::wallSeconds();
        benchshared::triad(po, pa, pb, std::size_t(kWidth) * kHeight * 4, 0.5f);
        best = std::min(best, fmr::wallSeconds() - start);
    }
    return best;
}

// The thread count is the benchmark's single argument. The triad is measured with it set, just
// before the timed loop, so triad_passes compares both at one thread count. The setting is left in
// place afterwards.
template <typename Body>
void run(benchmark::State& state, Body body) {
    fmr::setLoopThreads(int(state.range(0)));
    const double triad = triadSeconds();
    double total = 0.0;
    for (auto _ : state) {
        const double start = fmr::wallSeconds();
        body();
        // Makes the body's writes count as observable, so the compiler cannot drop the conversion
        // whose result is never read.
        benchmark::ClobberMemory();
        total += fmr::wallSeconds() - start;
    }
    // Both counters use the mean time per iteration: at 6 ms per call against a 2 ms triad pass,
    // ms = 6 and triad_passes = 3.
    state.counters["ms"] = 1e3 * total / double(state.iterations());
    state.counters["triad_passes"] = total / double(state.iterations()) / triad;
}

// The statics keep allocation and the pattern fill out of the timed loop and out of every run
// after the first.
void BM_CopyIn8(benchmark::State& state) {
    static World<std::uint8_t> in;
    static ImageBuffer image = floatImage(kWidth, kHeight);
    ImageBuffer view = in.view();
    run(state, [&] { renderCopyIn8(image, view, 0, 0, 1.0f / 255.0f, 0.0f, kWidth, kHeight); });
}

void BM_CopyOut8(benchmark::State& state) {
    static World<std::uint8_t> out;
    static ImageBuffer image = floatImage(kWidth, kHeight);
    ImageBuffer view = out.view();
    run(state, [&] { renderCopyOut8(view, image, 0, 0, 255.0f, 0.5f, kWidth, kHeight); });
}

void BM_CopyOut16(benchmark::State& state) {
    static World<std::uint16_t> out;
    static ImageBuffer image = floatImage(kWidth, kHeight);
    ImageBuffer view = out.view();
    run(state, [&] { renderCopyOut16(view, image, 0, 0, 32768.0f, 0.5f, kWidth, kHeight); });
}

void BM_CopyOutFloat(benchmark::State& state) {
    static World<float> out;
    static ImageBuffer image = floatImage(kWidth, kHeight);
    ImageBuffer view = out.view();
    run(state, [&] { renderCopyOutFloat(view, image, 0, 0, kWidth, kHeight); });
}

void BM_MultiplyAlpha16(benchmark::State& state) {
    static World<std::uint16_t> out, in;
    ImageBuffer outView = out.view(), inView = in.view();
    run(state, [&] {
        renderMultiplyAlpha16(outView, inView, 32768.0f, kWidth, kHeight, 1.0f / 32768.0f);
    });
}

// Half size to full size (bilinear), full size copied, double size to full (box),
// and a mixed ratio through the summed-area table.
void resampleTo(benchmark::State& state, std::uint32_t sw, std::uint32_t sh) {
    // Unlike the copy benchmarks, the source and destination are rebuilt on each call, still
    // outside the timed loop. The mixed case, for example, resamples 960 x 2160 to 1920 x 1080.
    ImageBuffer source = floatImage(sw, sh);
    ImageBuffer destination = floatImage(kWidth, kHeight);
    run(state, [&] { resampleField4(source, destination); });
}

void BM_ResampleUp(benchmark::State& state) { resampleTo(state, kWidth / 2, kHeight / 2); }
void BM_ResampleCopy(benchmark::State& state) { resampleTo(state, kWidth, kHeight); }
void BM_ResampleDown(benchmark::State& state) { resampleTo(state, kWidth * 2, kHeight * 2); }
void BM_ResampleMixed(benchmark::State& state) { resampleTo(state, kWidth / 2, kHeight * 2); }

}  // namespace

// Each benchmark is registered at 1 and 8, the values run passes to fmr::setLoopThreads.
BENCHMARK(BM_CopyIn8)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyOut8)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyOut16)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyOutFloat)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiplyAlpha16)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleUp)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleCopy)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleDown)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleMixed)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

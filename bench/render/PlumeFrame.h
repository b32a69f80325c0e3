#pragma once
// The field frame the render benchmarks draw: a rising plume (density, temperature,
// fuel) with turbulent detail, moved by a few vortices at up to about 40 cells a
// second, 1920 × 1080 unless asked otherwise; the render settings of a fire with a
// 28-key temperature ramp, and those of the stand-in host's built-in fire. Set-up
// code, outside every timed loop.

#include <cstdint>

#include "render/RenderSettings.h"
#include "sim/BufferedFieldStream.h"

namespace benchrender {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Writes the plume as frame `frame` of `cache` (its RAM window): grids of
// (width + 2) × (height + 2) cells, filled in parallel.
void writePlumeFrame(fmr::BufferedFieldStream<float>& cache, int frame,
                     std::uint32_t width = kWidth, std::uint32_t height = kHeight);

// Render mode `mode`, "Source" alpha, and motion blur 2.5 at 25 fps when `blur`.
void fireSettings(RenderSettings& settings, std::int32_t mode, bool blur);

// The built-in scene's look (fmr-host's project without a file): "Fire + Smoke",
// opaque, the flame's five keys on the fuel and the smoke's three on the density, no
// blur.
void builtInFireSettings(RenderSettings& settings);

}  // namespace benchrender

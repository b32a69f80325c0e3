#pragma once
// The field frame the render benchmarks draw: a rising 1920 × 1080 plume (density,
// temperature, fuel) with turbulent detail, moved by a few vortices at up to about 40
// cells a second, and the render settings of a fire with a 28-key temperature ramp.
// Set-up code, outside every timed loop.

#include <cstdint>

#include "render/RenderSettings.h"
#include "sim/BufferedFieldStream.h"

namespace benchrender {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Writes the plume as frame `frame` of `cache` (its RAM window): grids of
// (kWidth + 2) × (kHeight + 2) cells, filled in parallel.
void writePlumeFrame(fmr::BufferedFieldStream<float>& cache, int frame);

// Render mode `mode`, "Source" alpha, and motion blur 2.5 at 25 fps when `blur`.
void fireSettings(RenderSettings& settings, std::int32_t mode, bool blur);

}  // namespace benchrender

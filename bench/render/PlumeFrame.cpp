/*
 * Builds the frame and settings the render benchmarks draw: closed-form functions of the unit
 * square are sampled into float grids one cell wider on each side than the image, stored as one
 * cache frame, and two helpers fill RenderSettings with fixed ramps.
 */
#include "PlumeFrame.h"

#include <algorithm>
#include <cmath>

#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"
#include "runtime/Parallel.h"

namespace benchrender {
namespace {

// A grid of the frame's cells (the image plus the ring), `value` of the cell's place
// in the unit square.
fmr::FloatGrid field(std::uint32_t width, std::uint32_t height,
                     float (*value)(double x, double y)) {
    // Two cells more than the image per axis; for a width of 1920 the samples run from 0/1922 to
    // 1921/1922, so the function never sees 1.
    const std::uint32_t cellsX = width + 2;
    const std::uint32_t cellsY = height + 2;
    fmr::FloatGrid g(cellsX, cellsY);
    // The lambda captures by value, so it writes through this pointer into g and not into a copy;
    // each call fills only its own row.
    fmr::FloatGrid* grid = &g;
    fmr::forEachRow(0, cellsY, cellsX, [=](std::int64_t y) {
        for (std::uint32_t x = 0; x < cellsX; ++x)
            (*grid)(x, std::uint32_t(y)) = value(double(x) / cellsX, double(y) / cellsY);
    });
    return g;
}

// y grows downwards, the source at the bottom; zero outside the plume.
float plume(double x, double y) {
    // Height above the source at y = 1; the half-width grows from 0.03 there to 0.23 at the top,
    // and the centre sways up to 0.05 around x = 0.5.
    const double rise = 1.0 - y;
    const double half = 0.03 + 0.2 * rise;
    const double d = (x - 0.5 - 0.05 * std::sin(6.0 * rise)) / half;
    // Zero beyond the half-width and where y exceeds 0.95; on the centre line d is 0, so the value
    // falls between 0.3 and 0.9.
    if (std::fabs(d) >= 1.0 || rise < 0.05) return 0.0f;
    return float((1.0 - d * d) * (0.6 + 0.3 * std::sin(90.0 * x + 50.0 * y) * std::cos(40.0 * y)));
}
float density(double x, double y) { return plume(x, y); }
float fuel(double x, double y) { return 0.5f * plume(x, y) * float(y); }
float temperature(double x, double y) { return 1500.0f * plume(x, y) * float(y * y); }
float swirlU(double x, double y) { return float(-40.0 * std::sin(9.0 * y) * std::cos(5.0 * x)); }
float swirlV(double x, double y) {
    return float(40.0 * std::sin(5.0 * x) * std::cos(9.0 * y) - 20.0 * (1.0 - y));
}

}  // namespace

void writePlumeFrame(fmr::BufferedFieldStream<float>& cache, int frame, std::uint32_t width,
                     std::uint32_t height) {
    fmr::FieldFrame* record = cache.beginWrite(frame);
    namespace GT = fmr::GridType;
    record->addGrid(field(width, height, density), GT::Density);
    record->addGrid(field(width, height, temperature), GT::Temperature);
    record->addGrid(field(width, height, fuel), GT::Fuel);
    record->addGrid(field(width, height, swirlU), GT::VelocityU);
    record->addGrid(field(width, height, swirlV), GT::VelocityV);
    cache.endWrite(record, true);
}

void fireSettings(RenderSettings& s, std::int32_t mode, bool blur) {
    s.renderMode = mode;
    s.alphaMode = AlphaSource;
    s.maxVelocity = 20.0f;
    s.refractionScale = 0.25f;
    s.refractionSmoothness = 3.0f;
    s.alphaFalloff = 0.0f;
    // 2.5 × 1/25 gives 0.1; zero when blur is off.
    s.motionBlur = blur ? float(1.0 * 2.5 * 1.0 / 25.0) : 0.0f;
    s.densityColors.clear();
    s.densityColors.insertKey({0, 0, 0, 0}, 0.0f);
    s.densityColors.insertKey({1, 1, 1, 1}, 1.0f);
    s.fuelColors.clear();
    s.fuelColors.insertKey({0, 0, 0, 0}, 0.0f);
    s.fuelColors.insertKey({0, 0, 1, 1}, 1.0f);
    s.temperatureColors.clear();
    // There are 28 keys at p = k/27, from 0 to 1; red saturates at p = 1/3 and green at 2/3, so k
    // = 9 gives {1, 0.5, 0.11, 1}.
    for (int k = 0; k < 28; ++k) {
        const float p = float(k) / 27.0f;
        s.temperatureColors.insertKey(
            {std::min(1.0f, 3 * p), std::min(1.0f, 1.5f * p), p * p, 1.0f}, p);
    }
}

// Leaves maxVelocity and the refraction fields as the caller's settings hold them, and clears the
// temperature ramp without adding any keys.
void builtInFireSettings(RenderSettings& s) {
    s.renderMode = RenderFireAndSmoke;
    s.alphaMode = AlphaOpaque;
    s.alphaFalloff = 0.0f;
    s.motionBlur = 0.0f;
    s.fuelColors.clear();
    s.fuelColors.insertKey({0.0f, 0.0f, 0.0f, 1.0f}, 0.0f);
    s.fuelColors.insertKey({0.55f, 0.04f, 0.0f, 1.0f}, 0.1f);
    s.fuelColors.insertKey({1.0f, 0.4f, 0.04f, 1.0f}, 0.27f);
    s.fuelColors.insertKey({1.0f, 0.72f, 0.22f, 1.0f}, 0.5f);
    s.fuelColors.insertKey({1.0f, 0.93f, 0.62f, 1.0f}, 1.0f);
    s.densityColors.clear();
    s.densityColors.insertKey({0.0f, 0.0f, 0.0f, 1.0f}, 0.0f);
    s.densityColors.insertKey({0.36f, 0.34f, 0.33f, 1.0f}, 0.3f);
    s.densityColors.insertKey({0.68f, 0.66f, 0.63f, 1.0f}, 1.0f);
    s.temperatureColors.clear();
}

}  // namespace benchrender

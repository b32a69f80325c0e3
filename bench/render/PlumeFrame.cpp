#include "PlumeFrame.h"

#include <algorithm>
#include <cmath>

#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"
#include "runtime/Parallel.h"

namespace benchrender {
namespace {

constexpr std::uint32_t kCellsX = kWidth + 2;
constexpr std::uint32_t kCellsY = kHeight + 2;

fmr::FloatGrid field(float (*value)(double x, double y)) {
    fmr::FloatGrid g(kCellsX, kCellsY);
    fmr::FloatGrid* grid = &g;
    fmr::forEachRow(0, kCellsY, kCellsX, [grid, value](std::int64_t y) {
        for (std::uint32_t x = 0; x < kCellsX; ++x)
            (*grid)(x, std::uint32_t(y)) = value(double(x) / kCellsX, double(y) / kCellsY);
    });
    return g;
}

// y grows downwards, the source at the bottom; zero outside the plume.
float plume(double x, double y) {
    const double rise = 1.0 - y;
    const double half = 0.03 + 0.2 * rise;
    const double d = (x - 0.5 - 0.05 * std::sin(6.0 * rise)) / half;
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

void writePlumeFrame(fmr::BufferedFieldStream<float>& cache, int frame) {
    fmr::FieldFrame* record = cache.beginWrite(frame);
    namespace GT = fmr::GridType;
    record->addGrid(field(density), GT::Density);
    record->addGrid(field(temperature), GT::Temperature);
    record->addGrid(field(fuel), GT::Fuel);
    record->addGrid(field(swirlU), GT::VelocityU);
    record->addGrid(field(swirlV), GT::VelocityV);
    cache.endWrite(record, true);
}

void fireSettings(RenderSettings& s, std::int32_t mode, bool blur) {
    s.renderMode = mode;
    s.alphaMode = AlphaSource;
    s.maxVelocity = 20.0f;
    s.refractionScale = 0.25f;
    s.refractionSmoothness = 3.0f;
    s.alphaFalloff = 0.0f;
    s.motionBlur = blur ? float(1.0 * 2.5 * 1.0 / 25.0) : 0.0f;
    s.densityColors.clear();
    s.densityColors.insertKey({0, 0, 0, 0}, 0.0f);
    s.densityColors.insertKey({1, 1, 1, 1}, 1.0f);
    s.fuelColors.clear();
    s.fuelColors.insertKey({0, 0, 0, 0}, 0.0f);
    s.fuelColors.insertKey({0, 0, 1, 1}, 1.0f);
    s.temperatureColors.clear();
    for (int k = 0; k < 28; ++k) {
        const float p = float(k) / 27.0f;
        s.temperatureColors.insertKey(
            {std::min(1.0f, 3 * p), std::min(1.0f, 1.5f * p), p * p, 1.0f}, p);
    }
}

}  // namespace benchrender

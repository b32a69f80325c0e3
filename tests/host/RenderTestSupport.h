#pragma once
// Shared pieces of the render tests: a plug-in context whose frame cache holds frames
// made by the test, grids filled by a function of the cell, render settings with
// plain gradients, and the log written since a point (with the pixel readers of
// render/RenderTestImages.h).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HostTestSupport.h"
#include "host/PluginContext.h"
#include "model/FireColorRamp.h"
#include "render/RenderSettings.h"
#include "render/RenderTestImages.h"
#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"
#include "runtime/ImageBuffer.h"

namespace rendertest {

namespace GT = fmr::GridType;

// One grid of a test frame: its type, shape and the value of each cell.
struct GridSpec {
    GT::Id type;
    std::uint32_t nx;
    std::uint32_t ny;
    std::function<float(std::uint32_t x, std::uint32_t y)> value;
};

inline GridSpec constant(GT::Id type, std::uint32_t nx, std::uint32_t ny, float v) {
    return {type, nx, ny, [v](std::uint32_t, std::uint32_t) { return v; }};
}

// A context with a temporary cache directory; frames go into its cache.
class RenderContext {
public:
    RenderContext() {
        EXPECT_EQ(context.cacheDirectory().startTemporary().kind, CacheOutcome::Kind::Done);
    }

    void store(int frame, const std::vector<GridSpec>& grids) {
        fmr::FieldFrame* record = context.frameCache().beginWrite(frame);
        ASSERT_NE(record, nullptr);
        for (const GridSpec& spec : grids) {
            fmr::FloatGrid grid(spec.nx, spec.ny);
            for (std::uint32_t y = 0; y < spec.ny; ++y)
                for (std::uint32_t x = 0; x < spec.nx; ++x) grid(x, y) = spec.value(x, y);
            record->addGrid(grid, spec.type);
        }
        context.frameCache().endWrite(record, true);
    }

    // Renders `frame` into an image of width × height (pre-filled with 0xFF bytes, so
    // that stale pixels show) with `source` as the texture.
    ImageBuffer render(int frame, const RenderSettings& settings, std::uint32_t width,
                       std::uint32_t height) {
        ImageBuffer out;
        out.resize(width, height, 16);
        std::memset(out.pixels.data, 0xFF, out.pixels.size);
        context.render(frame, &out, &context.sourceImage, &settings);
        return out;
    }

    PluginContext context;
};

inline void setGradient(ColorGradient& g, std::vector<std::pair<float, GradientColor>> keys) {
    g.clear();
    for (auto& [position, colour] : keys) g.insertKey(colour, position);
}

// The built-in fire ramp up to its end marker.
inline void setFireRamp(ColorGradient& g) {
    g.clear();
    for (const ColorKeyValue& k : FireColorRamp) {
        if (k.position > 1.0f) break;
        g.insertKey({k.red, k.green, k.blue, k.alpha}, k.position);
    }
}

// Density black to white, fuel black to red, temperature the fire ramp.
inline void plainGradients(RenderSettings& s) {
    setGradient(s.densityColors, {{0.0f, {0, 0, 0, 0}}, {1.0f, {1, 1, 1, 1}}});
    setGradient(s.fuelColors, {{0.0f, {0, 0, 0, 0}}, {1.0f, {1, 0, 0, 1}}});
    setFireRamp(s.temperatureColors);
}

// The log from `offset` on.
class LogWatch {
public:
    explicit LogWatch(const fmrtest::TempHome& home) : home_(home), offset_(home.log().size()) {}
    std::string since() const {
        const std::string all = home_.log();
        return all.size() > offset_ ? all.substr(offset_) : std::string();
    }
    bool mentions(const std::string& text) const { return since().find(text) != std::string::npos; }

private:
    const fmrtest::TempHome& home_;
    std::size_t offset_;
};

}  // namespace rendertest

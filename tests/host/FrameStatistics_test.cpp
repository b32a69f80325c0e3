// The statistics a render takes of a frame's field (the temperature's mean scales its
// colours): only non-zero finite cells count, so one damaged cell changes nothing but
// its own pixel.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "RenderTestSupport.h"
#include "host/PluginContext.h"
#include "runtime/FloatGrid.h"

namespace {

hosttest::TestHome testHome;

using namespace rendertest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Damage {
    const char* name;
    float value;
};
constexpr Damage kDamage[] = {{"NaN", kNaN}, {"infinite", kInf}, {"minus infinite", -kInf}};

TEST(FrameStatistics, OnlyNonZeroFiniteCellsCount) {
    for (const Damage& d : kDamage) {
        // 2 and 4 among zeros, and one damaged cell.
        fmr::FloatGrid grid(5, 3);
        grid(1, 0) = 2.0f;
        grid(3, 2) = 4.0f;
        grid(4, 1) = d.value;
        float minimum = -1, maximum = -1, mean = -1;
        PluginContext::gridStatistics(grid, &minimum, &maximum, &mean);
        EXPECT_EQ(minimum, 2.0f) << d.name;
        EXPECT_EQ(maximum, 4.0f) << d.name;
        EXPECT_EQ(mean, 3.0f) << d.name;

        fmr::FloatGrid nothing(4, 4);  // zeros and damage only: all 0
        nothing(2, 2) = d.value;
        PluginContext::gridStatistics(nothing, &minimum, &maximum, &mean);
        EXPECT_EQ(minimum, 0.0f) << d.name;
        EXPECT_EQ(maximum, 0.0f) << d.name;
        EXPECT_EQ(mean, 0.0f) << d.name;
    }
}

// A temperature frame with one damaged cell renders like the same frame with that cell
// empty, pixel for pixel, except the damaged cell's own pixel: the temperature colours
// of the rest of the frame stay.
TEST(FrameStatistics, OneDamagedTemperatureCellKeepsTheFramesColours) {
    constexpr std::uint32_t nx = 18, ny = 10, bx = 5, by = 4;  // field image 16 × 8
    auto temperature = [](float damaged) {
        return GridSpec{GT::Temperature, nx, ny, [damaged](std::uint32_t x, std::uint32_t y) {
                            return x == bx && y == by ? damaged : 100.0f + 10.0f * float(x);
                        }};
    };
    RenderSettings s;
    plainGradients(s);
    s.renderMode = RenderAllSources;
    s.alphaMode = AlphaOpaque;
    s.alphaFalloff = 0.0f;

    RenderContext rc;
    rc.store(0, {temperature(0.0f)});
    const ImageBuffer clean = rc.render(0, s, nx - 2, ny - 2);
    ASSERT_GT(pixel(clean, 10, 3)[0], 0.5f);  // the fire ramp's colours, not black
    for (const Damage& d : kDamage) {
        RenderContext damaged;
        damaged.store(0, {temperature(d.value)});
        const ImageBuffer out = damaged.render(0, s, nx - 2, ny - 2);
        for (std::uint32_t y = 0; y < ny - 2; ++y)
            for (std::uint32_t x = 0; x < nx - 2; ++x) {
                if (x + 1 == bx && y + 1 == by) continue;
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(pixel(out, x, y)[c], pixel(clean, x, y)[c])
                        << d.name << " at " << x << ", " << y << " channel " << c;
            }
    }
}

}  // namespace

/*
 * Renders the refracted texture. It builds the pyramid, computes Gaussian taps and smooths both
 * velocity grids. Then, per pixel, the smoothed velocity offsets the texture lookup, and its
 * differences choose the pyramid levels. The pixel pass reads what the earlier steps fill, so it
 * must run last.
 */
#include "render/RefractedTexture.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "render/BilinearSample.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"

namespace {

namespace GT = fmr::GridType;

constexpr double kSqrtTwoPi = 2.5066282746310002;

// Both convolutions share the scratch grid, so it is sized to the larger of the two grids.
void smoothVelocity(const RenderFields& fields, RefractionStorage& s) {
    const fmr::FloatGrid& u = *fields.get(GT::VelocityU);
    const fmr::FloatGrid& v = *fields.get(GT::VelocityV);
    // Every cell of the outputs is written by the convolution.
    s.smoothU.resize(u.nx, u.ny, 1);
    s.smoothV.resize(v.nx, v.ny, 1);
    s.scratch.resize(std::max(u.nx, v.nx), std::max(u.ny, v.ny), 1);
    fmr::convolveSeparable(s.taps, u, s.smoothU, s.scratch);
    fmr::convolveSeparable(s.taps, v, s.smoothV, s.scratch);
}

void store(float* pixel, const RGBA& c) {
    pixel[0] = c.r;
    pixel[1] = c.g;
    pixel[2] = c.b;
    pixel[3] = c.a;
}

}  // namespace

// The weights are computed in double and divided by the sum of all seven taps, so they add up to
// 1. Example: sigma 1 gives about 0.399, 0.242, 0.054, 0.0044.
void refractionTaps(float sigma, fmr::FloatGrid& taps) {
    taps.resize(4, 1, 1);
    if (!(sigma > 0.0f) || !std::isfinite(sigma)) {
        taps[0] = 1.0f;
        taps[1] = taps[2] = taps[3] = 0.0f;
        return;
    }
    const double s = sigma;
    double w[4];
    for (int i = 0; i < 4; ++i) {
        const double r = double(i) / s;
        w[i] = std::exp(-(r * r) / 2.0) / (s * kSqrtTwoPi);
    }
    const double norm = w[0] + 2.0 * (w[1] + w[2] + w[3]);
    for (int i = 0; i < 4; ++i) taps[i] = float(w[i] / norm);
}

// storage holds only references, so passing it by value still fills the context's pyramid and
// grids.
void renderRefractedTexture(const RenderFields& fields, const RenderSettings& settings,
                            const ImageBuffer& source, RefractionStorage storage,
                            ImageBuffer& image) {
    TexturePyramid& pyramid = storage.pyramid;
    pyramid.build(source);
    refractionTaps(settings.refractionSmoothness, storage.taps);
    smoothVelocity(fields, storage);

    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    const float sx = float(source.width) / float(width);
    const float sy = float(source.height) / float(rows);
    const float scale = settings.refractionScale;
    const std::uint32_t top = pyramid.count() - 1;
    const fmr::FloatGrid& su = storage.smoothU;
    const fmr::FloatGrid& sv = storage.smoothV;
    fmr::forEachRow(
        0, rows, std::size_t(width) * 4, [=, &su, &sv, &image, &pyramid](std::int64_t yy) {
            const std::uint32_t y = std::uint32_t(yy);
            // Pixel row y reads row y + 1 of the smoothed grids, each through its own width nx.
            const float* uRow = su.data + std::size_t(y + 1) * su.nx;
            const float* vRow = sv.data + std::size_t(y + 1) * sv.nx;
            float* out = image.floatRow(y);
            for (std::uint32_t x = 0; x < width; ++x) {
                const float a = scale * uRow[x + 1];
                const float b = scale * uRow[x];
                const float c = scale * vRow[x + 1];
                const float e = scale * vRow[x + 2];
                // How many texels the pixel's footprint spans, minus one: the level to read.
                const float footprint =
                    std::max(std::fabs(1.0f + a - b) * sx, std::fabs(1.0f + c - e) * sy) - 1.0f;
                float lf = 0.0f;
                std::uint32_t level = 0;
                // Below one texel, and for NaN, the test fails and level 0 is read. Example: a
                // footprint of 1.25 reads level 1 and blends in a quarter of level 2.
                if (footprint >= 0.0f) {
                    lf = std::min(footprint, float(top));
                    level = std::uint32_t(lf);
                }
                const float shrink = float(1u << level);
                // This is the lookup point in source texels, divided by 2^level for that level;
                // the next level halves it again.
                const float px = ((a + b) * 0.5f + float(x)) * sx / shrink;
                const float py = ((c + e) * 0.5f + float(y)) * sy / shrink;
                RGBA colour = sampleBilinear(pyramid.level(level), px, py);
                if (level != top && lf != float(level)) {
                    const RGBA next =
                        sampleBilinear(pyramid.level(level + 1), px / 2.0f, py / 2.0f);
                    const float w = lf - float(level);
                    colour = {
                        colour.r + (next.r - colour.r) * w, colour.g + (next.g - colour.g) * w,
                        colour.b + (next.b - colour.b) * w, colour.a + (next.a - colour.a) * w};
                }
                store(out + 4 * std::size_t(x), colour);
            }
        });
}

#include "render/FieldRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "render/BilinearSample.h"
#include "runtime/Parallel.h"

namespace {

namespace GT = fmr::GridType;

// Row y + 1 of a grid, from column 1 on (the first interior cell); none for an
// absent grid.
const float* interiorRow(const fmr::FloatGrid* grid, std::uint32_t y) {
    return grid ? grid->data + std::size_t(y + 1) * grid->nx + 1 : nullptr;
}

float valueAt(const float* row, std::uint32_t x) { return row ? row[x] : 0.0f; }

float falloffAlpha(float m, float falloff) {
    if (m > falloff) return 1.0f;
    const float r = (falloff - m) / falloff;
    return 1.0f - r * r;
}

// Alpha of the source modes: the mode's sum, its maximum, or opaque with falloff.
float sourceAlpha(std::int32_t alphaMode, float sum, float maximum, float falloff) {
    switch (alphaMode) {
        case AlphaSource:
            return sum;
        case AlphaMaximum:
            return maximum;
        default:
            return falloffAlpha(maximum, falloff);
    }
}

void store(float* pixel, const GradientColor& c, float alpha) {
    pixel[0] = clampUnit(c.red);
    pixel[1] = clampUnit(c.green);
    pixel[2] = clampUnit(c.blue);
    pixel[3] = clampUnit(alpha);
}

GradientColor add(const GradientColor& a, const GradientColor& b) {
    return {a.red + b.red, a.green + b.green, a.blue + b.blue, a.alpha + b.alpha};
}

}  // namespace

void renderSourceModes(const RenderFields& fields, const RenderSettings& settings,
                       const RenderGradients& gradients, float temperatureMean,
                       ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    const std::int32_t mode = settings.renderMode;
    const std::int32_t alphaMode = settings.alphaMode;
    const float falloff = settings.alphaFalloff;
    const float m = std::fabs(temperatureMean);
    fmr::forEachRow(0, rows, std::size_t(width) * 4,
                    [=, &fields, &gradients, &image](std::int64_t yy) {
                        const std::uint32_t y = std::uint32_t(yy);
                        const float* density = interiorRow(fields.get(GT::Density), y);
                        const float* temperature = interiorRow(fields.get(GT::Temperature), y);
                        const float* fuel = interiorRow(fields.get(GT::Fuel), y);
                        float* out = image.floatRow(y);
                        for (std::uint32_t x = 0; x < width; ++x) {
                            const float d = clampUnit(valueAt(density, x));
                            const float f = clampUnit(valueAt(fuel, x));
                            float t = 0.0f;
                            if (m > 0.0f) {
                                const float tv = valueAt(temperature, x);
                                t = clampUnit(tv / (std::fabs(tv) + m));
                            }
                            GradientColor colour;
                            float sum;
                            float maximum;
                            if (mode == RenderAllSources) {
                                colour = add(add(gradients.density.at(d), gradients.fuel.at(f)),
                                             gradients.temperature.at(t));
                                sum = f + d + t;
                                maximum = std::max(std::max(f, d), t);
                            } else if (mode == RenderFireAndSmoke) {
                                colour = add(gradients.density.at(d), gradients.fuel.at(f));
                                sum = f + d;
                                maximum = std::max(f, d);
                            } else {
                                colour = add(gradients.fuel.at(f), gradients.temperature.at(t * d));
                                sum = d;
                                maximum = std::max(f, d);
                            }
                            store(out + 4 * std::size_t(x), colour,
                                  sourceAlpha(alphaMode, sum, maximum, falloff));
                        }
                    });
}

void renderColorMode(const RenderFields& fields, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    fmr::forEachRow(0, rows, std::size_t(width) * 4, [=, &fields, &image](std::int64_t yy) {
        const std::uint32_t y = std::uint32_t(yy);
        const float* channel[4] = {
            interiorRow(fields.get(GT::ColorR), y), interiorRow(fields.get(GT::ColorG), y),
            interiorRow(fields.get(GT::ColorB), y), interiorRow(fields.get(GT::ColorA), y)};
        float* out = image.floatRow(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) out[4 * std::size_t(x) + c] = clampUnit(channel[c][x]);
        }
    });
}

void renderTextureMode(const RenderFields& fields, const ImageBuffer& source, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    const float lastColumn = float(source.width - 1);
    const float lastRow = float(source.height - 1);
    fmr::forEachRow(0, rows, std::size_t(width) * 4,
                    [=, &fields, &source, &image](std::int64_t yy) {
                        const std::uint32_t y = std::uint32_t(yy);
                        const float* tu = interiorRow(fields.get(GT::TextureU), y);
                        const float* tv = interiorRow(fields.get(GT::TextureV), y);
                        float* out = image.floatRow(y);
                        for (std::uint32_t x = 0; x < width; ++x) {
                            const RGBA c = sampleBilinear(source, clampUnit(tu[x]) * lastColumn,
                                                          clampUnit(tv[x]) * lastRow);
                            float* pixel = out + 4 * std::size_t(x);
                            pixel[0] = c.r;
                            pixel[1] = c.g;
                            pixel[2] = c.b;
                            pixel[3] = c.a;
                        }
                    });
}

void renderVelocityMode(const RenderFields& fields, const RenderSettings& settings,
                        ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    const float k = 0.5f / settings.maxVelocity;
    fmr::forEachRow(0, rows, std::size_t(width) * 4, [=, &fields, &image](std::int64_t yy) {
        const std::uint32_t y = std::uint32_t(yy);
        const float* u = interiorRow(fields.get(GT::VelocityU), y);
        const float* v = interiorRow(fields.get(GT::VelocityV), y);
        float* out = image.floatRow(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            float* pixel = out + 4 * std::size_t(x);
            pixel[0] = clampUnit(0.5f + k * u[x]);
            pixel[1] = clampUnit(0.5f - k * v[x]);
            pixel[2] = 0.0f;
            pixel[3] = 1.0f;
        }
    });
}

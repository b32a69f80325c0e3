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

// Where a pass writes a pixel's four values: float RGBA as they are, or the preview's
// bytes (previewByte of the same float values).
template <class Pixel>
Pixel* rowOf(ImageBuffer& image, std::uint32_t y);
template <>
float* rowOf<float>(ImageBuffer& image, std::uint32_t y) {
    return image.floatRow(y);
}
template <>
std::uint8_t* rowOf<std::uint8_t>(ImageBuffer& image, std::uint32_t y) {
    return image.byteRow(y);
}

FMR_ALWAYS_INLINE void put(float* pixel, float r, float g, float b, float a) {
    pixel[0] = r;
    pixel[1] = g;
    pixel[2] = b;
    pixel[3] = a;
}
FMR_ALWAYS_INLINE void put(std::uint8_t* pixel, float r, float g, float b, float a) {
    pixel[0] = previewByte(r);
    pixel[1] = previewByte(g);
    pixel[2] = previewByte(b);
    pixel[3] = previewByte(a);
}

template <class Pixel>
FMR_ALWAYS_INLINE void store(Pixel* pixel, const GradientColor& c, float alpha) {
    put(pixel, clampUnit(c.red), clampUnit(c.green), clampUnit(c.blue), clampUnit(alpha));
}

GradientColor add(const GradientColor& a, const GradientColor& b) {
    return {a.red + b.red, a.green + b.green, a.blue + b.blue, a.alpha + b.alpha};
}

// Calls `pass` with a null pointer of the pixel type `pixels` names.
template <class Pass>
void withPixel(FieldPixels pixels, Pass&& pass) {
    if (pixels == FieldPixels::Preview8)
        pass(static_cast<std::uint8_t*>(nullptr));
    else
        pass(static_cast<float*>(nullptr));
}

// One source mode with its pixel type: the mode is a constant of the loop, so a mode
// that does not read temperature computes none.
template <std::int32_t Mode, class Pixel>
void sourceMode(const RenderFields& fields, const RenderSettings& settings,
                const RenderGradients& gradients, float temperatureMean, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    const std::int32_t alphaMode = settings.alphaMode;
    const float falloff = settings.alphaFalloff;
    const float m = std::fabs(temperatureMean);
    fmr::forEachRow(0, rows, std::size_t(width) * 4,
                    [=, &fields, &gradients, &image](std::int64_t yy) {
                        const std::uint32_t y = std::uint32_t(yy);
                        const float* density = interiorRow(fields.get(GT::Density), y);
                        const float* temperature = interiorRow(fields.get(GT::Temperature), y);
                        const float* fuel = interiorRow(fields.get(GT::Fuel), y);
                        Pixel* out = rowOf<Pixel>(image, y);
                        for (std::uint32_t x = 0; x < width; ++x) {
                            const float d = clampUnit(valueAt(density, x));
                            const float f = clampUnit(valueAt(fuel, x));
                            float t = 0.0f;
                            if (Mode != RenderFireAndSmoke && m > 0.0f) {
                                const float tv = valueAt(temperature, x);
                                t = clampUnit(tv / (std::fabs(tv) + m));
                            }
                            GradientColor colour;
                            float sum;
                            float maximum;
                            if (Mode == RenderAllSources) {
                                colour = add(add(gradients.density.at(d), gradients.fuel.at(f)),
                                             gradients.temperature.at(t));
                                sum = f + d + t;
                                maximum = std::max(std::max(f, d), t);
                            } else if (Mode == RenderFireAndSmoke) {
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

template <class Pixel>
void colorMode(const RenderFields& fields, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    fmr::forEachRow(0, rows, std::size_t(width) * 4, [=, &fields, &image](std::int64_t yy) {
        const std::uint32_t y = std::uint32_t(yy);
        const float* r = interiorRow(fields.get(GT::ColorR), y);
        const float* g = interiorRow(fields.get(GT::ColorG), y);
        const float* b = interiorRow(fields.get(GT::ColorB), y);
        const float* a = interiorRow(fields.get(GT::ColorA), y);
        Pixel* out = rowOf<Pixel>(image, y);
        for (std::uint32_t x = 0; x < width; ++x)
            put(out + 4 * std::size_t(x), clampUnit(r[x]), clampUnit(g[x]), clampUnit(b[x]),
                clampUnit(a[x]));
    });
}

template <class Pixel>
void textureMode(const RenderFields& fields, const ImageBuffer& source, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    const float lastColumn = float(source.width - 1);
    const float lastRow = float(source.height - 1);
    fmr::forEachRow(0, rows, std::size_t(width) * 4,
                    [=, &fields, &source, &image](std::int64_t yy) {
                        const std::uint32_t y = std::uint32_t(yy);
                        const float* tu = interiorRow(fields.get(GT::TextureU), y);
                        const float* tv = interiorRow(fields.get(GT::TextureV), y);
                        Pixel* out = rowOf<Pixel>(image, y);
                        for (std::uint32_t x = 0; x < width; ++x) {
                            const RGBA c = sampleBilinear(source, clampUnit(tu[x]) * lastColumn,
                                                          clampUnit(tv[x]) * lastRow);
                            put(out + 4 * std::size_t(x), c.r, c.g, c.b, c.a);
                        }
                    });
}

template <class Pixel>
void velocityMode(const RenderFields& fields, const RenderSettings& settings, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    const float k = 0.5f / settings.maxVelocity;
    fmr::forEachRow(0, rows, std::size_t(width) * 4, [=, &fields, &image](std::int64_t yy) {
        const std::uint32_t y = std::uint32_t(yy);
        const float* u = interiorRow(fields.get(GT::VelocityU), y);
        const float* v = interiorRow(fields.get(GT::VelocityV), y);
        Pixel* out = rowOf<Pixel>(image, y);
        for (std::uint32_t x = 0; x < width; ++x)
            put(out + 4 * std::size_t(x), clampUnit(0.5f + k * u[x]), clampUnit(0.5f - k * v[x]),
                0.0f, 1.0f);
    });
}

}  // namespace

void renderSourceModes(const RenderFields& fields, const RenderSettings& settings,
                       const RenderGradients& gradients, float temperatureMean, ImageBuffer& image,
                       FieldPixels pixels) {
    withPixel(pixels, [&]<class Pixel>(Pixel*) {
        switch (settings.renderMode) {
            case RenderAllSources:
                sourceMode<RenderAllSources, Pixel>(fields, settings, gradients, temperatureMean,
                                                    image);
                break;
            case RenderFireAndSmoke:
                sourceMode<RenderFireAndSmoke, Pixel>(fields, settings, gradients, temperatureMean,
                                                      image);
                break;
            default:
                sourceMode<RenderStylizedFire, Pixel>(fields, settings, gradients, temperatureMean,
                                                      image);
                break;
        }
    });
}

void renderColorMode(const RenderFields& fields, ImageBuffer& image, FieldPixels pixels) {
    withPixel(pixels, [&]<class Pixel>(Pixel*) { colorMode<Pixel>(fields, image); });
}

void renderTextureMode(const RenderFields& fields, const ImageBuffer& source, ImageBuffer& image,
                       FieldPixels pixels) {
    withPixel(pixels, [&]<class Pixel>(Pixel*) { textureMode<Pixel>(fields, source, image); });
}

void renderVelocityMode(const RenderFields& fields, const RenderSettings& settings,
                        ImageBuffer& image, FieldPixels pixels) {
    withPixel(pixels, [&]<class Pixel>(Pixel*) { velocityMode<Pixel>(fields, settings, image); });
}

/*
 * Turns simulation grids into an RGBA image of floats or preview bytes, with rows handed to
 * fmr::forEachRow. Each public function uses withPixel to pick the pixel type, and for source
 * modes also fixes the render mode as a template argument. The mode function reads interior grid
 * rows and computes four floats per pixel. writeRow then stores them in place, or converts them to
 * bytes a chunk at a time. Source modes colour density, fuel and temperature through gradient
 * tables and derive alpha from the alpha mode. The colour, texture and velocity modes each map
 * their own grids.
 */
#include "render/FieldRenderer.h"

#include <algorithm>
#include <bit>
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
    // Grids carry a one-cell border, so image row y, column 0 is grid cell (1, y + 1). For
    // example, with nx = 66, row 0 starts at index 67.
    return grid ? grid->data + std::size_t(y + 1) * grid->nx + 1 : nullptr;
}

// An absent grid reads as 0 at every column.
float valueAt(const float* row, std::uint32_t x) { return row ? row[x] : 0.0f; }

float falloffAlpha(float m, float falloff) {
    // Above the falloff a pixel is opaque; below it alpha is 1 - r². For example, falloff 0.5 and
    // m 0.25 give r 0.5 and alpha 0.75, and m 0 gives alpha 0.
    if (m > falloff) return 1.0f;
    const float r = (falloff - m) / falloff;
    return 1.0f - r * r;
}

// Alpha of the source modes: the mode's sum, its maximum, or opaque with falloff.
float sourceAlpha(std::int32_t alphaMode, float sum, float maximum, float falloff) {
    // Source and maximum alpha pass straight through, and store clamps them afterwards. Every
    // other alpha mode uses the falloff curve.
    switch (alphaMode) {
        case AlphaSource:
            return sum;
        case AlphaMaximum:
            return maximum;
        default:
            return falloffAlpha(maximum, falloff);
    }
}

// Specialised for float and byte rows, so each mode template gets the right row pointer for its
// Pixel type.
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

// Pixels of a byte row computed before they are converted: 4 KiB of floats, which
// stay in the first-level cache between the pass and the conversion.
constexpr std::uint32_t kByteChunk = 256;

// One row of `width` pixels, `pixel(x, p)` writing pixel x's four floats to p. A float
// row takes them in place. A byte row takes previewByte of each, converted a chunk at
// a time in SSE lanes (in the pixel loop it would be four scalar conversions with
// data-dependent branches a pixel).
template <class PixelFn>
FMR_ALWAYS_INLINE void writeRow(float* out, std::uint32_t width, PixelFn&& pixel) {
    // Float rows take the pixel function's four floats directly.
    for (std::uint32_t x = 0; x < width; ++x) pixel(x, out + 4 * std::size_t(x));
}
template <class PixelFn>
FMR_ALWAYS_INLINE void writeRow(std::uint8_t* out, std::uint32_t width, PixelFn&& pixel) {
    float chunk[4 * kByteChunk];
    for (std::uint32_t x0 = 0; x0 < width; x0 += kByteChunk) {
        // For example, a width of 600 gives chunks of 256, 256 and 88 pixels.
        const std::uint32_t n = std::min(kByteChunk, width - x0);
        for (std::uint32_t i = 0; i < n; ++i) pixel(x0 + i, chunk + 4 * std::size_t(i));
        // Converts the chunk's 4 * n floats into the byte row at the chunk's own offset.
        previewBytes(chunk, out + 4 * std::size_t(x0), 4 * std::size_t(n));
    }
}

// The gradient colour's own alpha field is ignored; alpha comes from the caller, and all four
// channels are clamped.
FMR_ALWAYS_INLINE void store(float* pixel, const GradientColor& c, float alpha) {
    pixel[0] = clampUnit(c.red);
    pixel[1] = clampUnit(c.green);
    pixel[2] = clampUnit(c.blue);
    pixel[3] = clampUnit(alpha);
}

// A quiet NaN's bits.
constexpr std::uint32_t kNoInput = 0x7fc00000u;

// Sums every channel without clamping; store clamps the total later.
GradientColor add(const GradientColor& a, const GradientColor& b) {
    return {a.red + b.red, a.green + b.green, a.blue + b.blue, a.alpha + b.alpha};
}

// Calls `pass` with a null pointer of the pixel type `pixels` names.
template <class Pass>
void withPixel(FieldPixels pixels, Pass&& pass) {
    // Only Preview8 writes byte pixels; any other value writes floats.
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
    // The magnitude of the mean sets the scale that normalises temperature below.
    const float m = std::fabs(temperatureMean);
    fmr::forEachRow(
        0, rows, std::size_t(width) * 4, [=, &fields, &gradients, &image](std::int64_t yy) {
            const std::uint32_t y = std::uint32_t(yy);
            const float* density = interiorRow(fields.get(GT::Density), y);
            const float* temperature = interiorRow(fields.get(GT::Temperature), y);
            const float* fuel = interiorRow(fields.get(GT::Fuel), y);
            // The lookups are built once per row, inside each row's task.
            const GradientTable::Lookup densityColour = gradients.density.lookup();
            const GradientTable::Lookup temperatureColour = gradients.temperature.lookup();
            const GradientTable::Lookup fuelColour = gradients.fuel.lookup();
            // The last pixel's inputs and values: runs of equal inputs (empty air, a
            // uniform fill) take its values instead of searching and dividing again.
            // clampUnit never gives NaN, so the starting key matches no input.
            std::uint32_t lastKey[3] = {kNoInput, kNoInput, kNoInput};
            float last[4] = {};
            writeRow(rowOf<Pixel>(image, y), width, [&](std::uint32_t x, float* pixel) {
                const float d = clampUnit(valueAt(density, x));
                const float f = clampUnit(valueAt(fuel, x));
                float t = 0.0f;
                // Fire-and-smoke never reads temperature, and a zero mean leaves t at 0. Otherwise
                // t = tv / (|tv| + m): tv = m gives 0.5, tv = 3m gives 0.75, and a negative tv
                // clamps to 0.
                if (Mode != RenderFireAndSmoke && m > 0.0f) {
                    const float tv = valueAt(temperature, x);
                    t = clampUnit(tv / (std::fabs(tv) + m));
                }
                // Bits, so that -0 and 0 stay apart.
                const std::uint32_t key[3] = {std::bit_cast<std::uint32_t>(d),
                                              std::bit_cast<std::uint32_t>(f),
                                              std::bit_cast<std::uint32_t>(t)};
                // A pixel whose three inputs match the previous pixel's copies its stored result,
                // skipping the gradient lookups and the alpha computation.
                if (key[0] == lastKey[0] && key[1] == lastKey[1] && key[2] == lastKey[2]) {
                    for (int c = 0; c < 4; ++c) pixel[c] = last[c];
                    return;
                }
                GradientColor colour;
                float sum;
                float maximum;
                // All-sources adds three gradient colours and fire-and-smoke adds two. Stylized
                // fire adds fuel to temperature scaled by density, and its summed alpha is density
                // alone.
                if (Mode == RenderAllSources) {
                    colour =
                        add(add(densityColour.at(d), fuelColour.at(f)), temperatureColour.at(t));
                    sum = f + d + t;
                    maximum = std::max(std::max(f, d), t);
                } else if (Mode == RenderFireAndSmoke) {
                    colour = add(densityColour.at(d), fuelColour.at(f));
                    sum = f + d;
                    maximum = std::max(f, d);
                } else {
                    colour = add(fuelColour.at(f), temperatureColour.at(t * d));
                    sum = d;
                    maximum = std::max(f, d);
                }
                store(pixel, colour, sourceAlpha(alphaMode, sum, maximum, falloff));
                // The key and the clamped pixel are recorded only after a full computation, so a
                // reused pixel equals what computing it again would give.
                for (int c = 0; c < 3; ++c) lastKey[c] = key[c];
                for (int c = 0; c < 4; ++c) last[c] = pixel[c];
            });
        });
}

template <class Pixel>
void colorMode(const RenderFields& fields, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    fmr::forEachRow(0, rows, std::size_t(width) * 4, [=, &fields, &image](std::int64_t yy) {
        const std::uint32_t y = std::uint32_t(yy);
        // These rows go through no valueAt fallback, so all four colour grids must be present; the
        // same holds for the texture and velocity grids below.
        const float* r = interiorRow(fields.get(GT::ColorR), y);
        const float* g = interiorRow(fields.get(GT::ColorG), y);
        const float* b = interiorRow(fields.get(GT::ColorB), y);
        const float* a = interiorRow(fields.get(GT::ColorA), y);
        writeRow(rowOf<Pixel>(image, y), width, [&](std::uint32_t x, float* pixel) {
            pixel[0] = clampUnit(r[x]);
            pixel[1] = clampUnit(g[x]);
            pixel[2] = clampUnit(b[x]);
            pixel[3] = clampUnit(a[x]);
        });
    });
}

template <class Pixel>
void textureMode(const RenderFields& fields, const ImageBuffer& source, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    // Maps coordinates in [0, 1] onto texel positions. For example, a source 256 wide gives 255,
    // so u = 1 samples the last column.
    const float lastColumn = float(source.width - 1);
    const float lastRow = float(source.height - 1);
    fmr::forEachRow(0, rows, std::size_t(width) * 4,
                    [=, &fields, &source, &image](std::int64_t yy) {
                        const std::uint32_t y = std::uint32_t(yy);
                        const float* tu = interiorRow(fields.get(GT::TextureU), y);
                        const float* tv = interiorRow(fields.get(GT::TextureV), y);
                        writeRow(rowOf<Pixel>(image, y), width, [&](std::uint32_t x, float* pixel) {
                            const RGBA c = sampleBilinear(source, clampUnit(tu[x]) * lastColumn,
                                                          clampUnit(tv[x]) * lastRow);
                            pixel[0] = c.r;
                            pixel[1] = c.g;
                            pixel[2] = c.b;
                            pixel[3] = c.a;
                        });
                    });
}

template <class Pixel>
void velocityMode(const RenderFields& fields, const RenderSettings& settings, ImageBuffer& image) {
    const std::int64_t rows = image.height;
    const std::uint32_t width = image.width;
    // k maps ±maxVelocity to ±0.5 around mid-grey. For example, maxVelocity 4 and u = 2 give red
    // 0.75. v is negated, so a positive v lowers green.
    const float k = 0.5f / settings.maxVelocity;
    fmr::forEachRow(0, rows, std::size_t(width) * 4, [=, &fields, &image](std::int64_t yy) {
        const std::uint32_t y = std::uint32_t(yy);
        const float* u = interiorRow(fields.get(GT::VelocityU), y);
        const float* v = interiorRow(fields.get(GT::VelocityV), y);
        writeRow(rowOf<Pixel>(image, y), width, [&](std::uint32_t x, float* pixel) {
            pixel[0] = clampUnit(0.5f + k * u[x]);
            pixel[1] = clampUnit(0.5f - k * v[x]);
            pixel[2] = 0.0f;
            pixel[3] = 1.0f;
        });
    });
}

}  // namespace

void renderSourceModes(const RenderFields& fields, const RenderSettings& settings,
                       const RenderGradients& gradients, float temperatureMean, ImageBuffer& image,
                       FieldPixels pixels) {
    // The generic lambda's template parameter takes the pixel type from the null pointer that
    // withPixel passes.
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
            // Any render mode other than the first two renders as stylized fire.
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
    // Texture coordinates are clamped before sampling, so every pixel reads inside the source
    // image, which must not be empty.
    withPixel(pixels, [&]<class Pixel>(Pixel*) { textureMode<Pixel>(fields, source, image); });
}

void renderVelocityMode(const RenderFields& fields, const RenderSettings& settings,
                        ImageBuffer& image, FieldPixels pixels) {
    withPixel(pixels, [&]<class Pixel>(Pixel*) { velocityMode<Pixel>(fields, settings, image); });
}

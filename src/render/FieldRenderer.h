#pragma once

// The per-pixel passes that turn a frame's fields into the float RGBA field image,
// one per render mode but refraction (RefractedTexture.h). Each pass fills every
// pixel of `image`, which the caller has sized to the fields' width × height; pixel
// (x, y) reads cell (x + 1, y + 1) of each grid with that grid's own row stride.
//
// With FieldPixels::Preview8 a pass writes the run preview's 8-bit RGBA pixels
// (render/PreviewPixels.h) instead: each byte is previewByte of the float the pass
// would have stored, so the result equals the float image converted by
// convertToPreview8, byte for byte, without the float image (`image` then has 4 bytes
// a pixel).
//
// The passes check nothing: the caller has made sure the fields they need are present
// (RenderFields) and the source image is not empty. Rows are shared out on the row
// team; every pixel's values are a function of its own cells (a source-mode pixel
// whose inputs equal its left neighbour's takes that neighbour's values rather than
// computing the same ones again), so the image has the same bits for any thread
// count. Nothing is allocated.

#include "render/GradientTable.h"
#include "render/PreviewPixels.h"
#include "render/RenderFields.h"
#include "render/RenderSettings.h"
#include "runtime/ImageBuffer.h"

// What a pass stores per pixel: four f32, or four bytes of the preview.
enum class FieldPixels { Float, Preview8 };

// The three colour gradients of the source modes, in flat form.
struct RenderGradients {
    GradientTable density;
    GradientTable temperature;
    GradientTable fuel;
};

// Modes 0 to 2 ("All Sources", "Fire + Smoke", "Stylized Fire"): gradient colours of
// density, fuel and normalised temperature, alpha by the alpha mode. An absent field
// counts as 0. `temperatureMean` is the mean of the non-zero temperatures (its
// absolute value normalises T; 0 makes every t 0). "Fire + Smoke" reads neither
// temperature nor the mean.
void renderSourceModes(const RenderFields& fields, const RenderSettings& settings,
                       const RenderGradients& gradients, float temperatureMean, ImageBuffer& image,
                       FieldPixels pixels = FieldPixels::Float);

// Mode 3 ("Color"): the four colour grids, each clamped to [0, 1].
void renderColorMode(const RenderFields& fields, ImageBuffer& image,
                     FieldPixels pixels = FieldPixels::Float);

// Mode 4 ("Texture"): the source image looked up at the texture coordinates.
void renderTextureMode(const RenderFields& fields, const ImageBuffer& source, ImageBuffer& image,
                       FieldPixels pixels = FieldPixels::Float);

// Mode 6 ("Velocity"): red and green from u and v around 0.5, a speed of
// maxVelocity reaching 0 or 1; blue 0, alpha 1.
void renderVelocityMode(const RenderFields& fields, const RenderSettings& settings,
                        ImageBuffer& image, FieldPixels pixels = FieldPixels::Float);

// [0, 1]; NaN becomes 1.
inline float clampUnit(float v) { return v < 0.0f ? 0.0f : (v <= 1.0f ? v : 1.0f); }

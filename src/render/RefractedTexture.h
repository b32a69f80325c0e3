#pragma once

// The "Refracted Texture" render mode: the texture seen through the moving fluid.
// The velocity is smoothed by a normalised 7-tap Gaussian ("Refraction Smoothness" is
// its sigma); per pixel the smoothed velocity, times "Refraction Scale", shifts the
// lookup point and, through its differences, sets how large a footprint of the
// texture the pixel covers, which picks (and blends) levels of the texture pyramid.
//
// The storage is the plug-in context's and is kept between calls: the pyramid (see
// TexturePyramid.h), the taps, the convolution's scratch grid and the smoothed u and
// v, each sized like the grid it comes from. A steady frame and texture size
// allocates nothing.
//
// Preconditions (checked by the caller): u and v present in `fields`, `source` not
// empty, `image` sized to the fields' image. The pixel pass is one pass over rows on
// the row team; each pixel on its own, so the bits do not depend on the thread
// count.

#include "render/RenderFields.h"
#include "render/RenderSettings.h"
#include "render/TexturePyramid.h"
#include "runtime/FloatGrid.h"
#include "runtime/ImageBuffer.h"

struct RefractionStorage {
    TexturePyramid& pyramid;
    fmr::FloatGrid& taps;
    fmr::FloatGrid& scratch;
    fmr::FloatGrid& smoothU;
    fmr::FloatGrid& smoothV;
};

// The four weights (centre, then offsets 1 to 3) of the normalised Gaussian of this
// sigma, into `taps` (4 × 1 × 1). A sigma that is not a positive number gives the
// identity (1, 0, 0, 0): no smoothing rather than NaN weights.
void refractionTaps(float sigma, fmr::FloatGrid& taps);

void renderRefractedTexture(const RenderFields& fields, const RenderSettings& settings,
                            const ImageBuffer& source, RefractionStorage storage,
                            ImageBuffer& image);

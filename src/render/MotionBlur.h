#pragma once

// The velocity-driven blur: every pixel of the field image becomes the average of
// the image along a segment through it, in the direction of the local flow and as
// long as speed × amount (pixels of the field image, one per grid cell), so that
// fast smoke and fire streak like a camera exposure. Colours are averaged with alpha
// as weight; alpha is the plain average; nothing is clamped.
//
// Pixel (x, y) belongs to cell (x + 1, y + 1); its velocity is the mean of columns x
// and x + 1 of row y + 1 of each velocity grid, each grid read with its own row
// stride. Grids that do not cover w + 1 columns and h + 1 rows leave the image
// unblurred (a copy).
//
// Sound limits:
// - a length not above 1 pixel, or not finite (a diverged or damaged velocity),
//   copies the source pixel;
// - a finite length is capped at the image diagonal (keeping the direction): no
//   streak is longer than the image, and a huge speed costs no more samples;
// - a pixel whose averaged alpha is not positive (no alpha in its samples, a trace
//   that the average rounds to 0, or a negative one) becomes (0, 0, 0, 0): its
//   colours are never divided by a zero alpha.
// Samples are bilinear lookups clamped into the image (BilinearSample.h), so a streak
// that leaves the image repeats its edge, and images of one pixel read nothing
// outside.
//
// `destination` is sized to the source (its buffer kept while the size is) and every
// pixel is written. One pass over rows on the row team; pixels are independent,
// so the bits do not depend on the thread count. Nothing is allocated in steady state.

#include "runtime/FloatGrid.h"
#include "runtime/ImageBuffer.h"

void applyMotionBlur(ImageBuffer& destination, const ImageBuffer& source,
                     const fmr::FloatGrid& velocityU, const fmr::FloatGrid& velocityV,
                     float amount);

#pragma once

// Resampling of float images from one size to another: one-channel fields
// (`resampleField1`, one f32 per pixel) and RGBA images (`resampleField4`, four
// f32 per pixel). Source layers arrive at any size and are brought to the grid;
// the renderer scales its field image to the output.
//
// The method follows the two size ratios:
//   equal sizes                      byte copy (the destination takes the source's
//                                    geometry and rowBytes)
//   neither direction shrinks        bilinear interpolation, corners coinciding
//   neither direction grows          exact area average (box filter)
//   width grows, height shrinks      column integrals blended between columns
//   width shrinks, height grows      row integrals blended between rows
// The mixed cases take their integrals from a summed-area table that is kept in the
// source's `summedArea` (double sums, rows `width` entries apart; its size field
// counts the sums, pixels × channels), reallocated only when that count changes, so
// repeated resampling of same-sized images allocates nothing.
//
// Geometry: pixel (i, j) covers [i, i + 1) × [j, j + 1). Every footprint is computed
// from its index and the integer sizes (never by a running float step) and clamped
// to the source, so nothing outside the source is read and nothing outside the
// destination's rows is written. A one-pixel source in a growing direction repeats
// its single column (row).
//
// Ownership and failure: the source is read (its table may be (re)built); the
// destination is written at its own width, height and rowBytes. A source or
// destination of zero size leaves the destination untouched, and so does a source
// whose array does not hold its geometry (no array, rowBytes too small or not a
// multiple of four, array shorter than rowBytes × height). A destination in that
// state is first resized to packed rows (an owned array) and then filled.
// Allocation failure propagates as std::bad_alloc.
//
// Threads: called from one thread; each call shares the destination rows out on the
// row team (runtime/Parallel.h), each row computed by one thread, and gives the same
// bits for any thread count. Source and destination must differ.

#include "runtime/ImageBuffer.h"

// Fill `destination` (size set by the caller) from `source`, one f32 per pixel.
void resampleField1(ImageBuffer& source, ImageBuffer& destination);
// Fill `destination` (size set by the caller) from `source`, RGBA f32 per pixel.
void resampleField4(ImageBuffer& source, ImageBuffer& destination);

// (Re)build the summed-area table of a one-channel (four-channel) image; needed by
// integrateRect1 (integrateRect4). The resampler calls these itself.
void buildSummedArea1(ImageBuffer& image);
void buildSummedArea4(ImageBuffer& image);

// The integral of the image over [x0, x1] × [y0, y1], the rectangle first clamped
// to the image (an empty or inverted rectangle gives 0). Needs the image's table,
// built by buildSummedArea1 / buildSummedArea4 since the pixels last changed; an
// image without a table of the right count gives 0. integrateRect4 writes red,
// green, blue and alpha integrals to out.
double integrateRect1(const ImageBuffer& image, double x0, double y0, double x1, double y1);
void integrateRect4(double out[4], const ImageBuffer& image, double x0, double y0, double x1,
                    double y1);

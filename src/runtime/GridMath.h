#pragma once

#include <cstddef>

#include "runtime/FloatGrid.h"

// Whole-grid CPU arithmetic. Element-wise operations and reductions work on groups
// of four floats (aligned SSE) with the n mod 4 tail done afterwards in the calling
// thread. Grids named as "aligned" must have 16-byte aligned data; a violated
// requirement, like a count mismatch, throws the plain int 0 before anything is
// written. The parallel operations (fill and copy, sums, axpy and the combinations,
// convolution) share large grids out in chunks on the row team (runtime/Parallel.h); each chunk
// writes only its own elements, and sums add fixed blocks in order, so the results
// have the same bits for any team size.
namespace fmr {

// Smallest / largest element; NaN when any element is NaN.
// Throws 0 on misaligned data or an empty grid.
float min(const FloatGrid& grid);
float max(const FloatGrid& grid);

// Largest |x| (0 for an empty grid); NaN when any element is NaN.
// Throws 0 on misaligned data.
float absMax(const FloatGrid& grid);

// Sum of the elements in double precision divided by n (0/0 for an empty grid).
double mean(const FloatGrid& grid);

// Sum of x^2 in double precision.
double sumSquares(const FloatGrid& grid);

// Every element := value; nothing for a grid without data.
void fill(FloatGrid& grid, float value);

// dst[i] = src[i] for i < n (arrays that do not overlap), in blocks of whole cache
// lines; a copy moves so little per element that it is shared out only from twice
// the cells of other loops.
void copyFloats(float* dst, const float* src, std::size_t n);

// dst := src over min(n(dst), n(src)) elements; nothing when both are one array.
void copy(FloatGrid& dst, const FloatGrid& src);

// out[i] = a * x[i]; n(x) must equal n(out).
void scale(FloatGrid& out, float a, const FloatGrid& x);

// out[i] = a * x[i] + y[i]; n(x) = n(y) = n(out).
void axpy(FloatGrid& out, float a, const FloatGrid& x, const FloatGrid& y);

// out[i] = a * x[i] + b * y[i] for i < min(n(out), n(x), n(y)); differing counts
// are no error (as in axpbypz), and a shorter out is never written past its end.
void axpby(FloatGrid& out, float a, const FloatGrid& x, float b, const FloatGrid& y);

// out[i] = a * x[i] + b * y[i] + out[i] for i < min(n(out), n(x), n(y)).
void axpbypz(FloatGrid& out, float a, const FloatGrid& x, float b, const FloatGrid& y);

// `out` may be the same grid as `x` or `y` in the combinations above.

// dst = src convolved with a symmetric kernel, rows then columns. The kernel grid
// holds the centre weight followed by the weights for offsets 1..R (R = kernel.nx - 1).
// The window is cut at the grid edge without renormalising. Nothing happens for an
// empty kernel. dst must have src's nx and ny, tmp at least nx * ny elements, and tmp
// must be a grid other than src and dst (throws 0 otherwise). dst may be src.
void convolveSeparable(const FloatGrid& kernel, const FloatGrid& src, FloatGrid& dst,
                       FloatGrid& tmp);

// The same with the result written back into grid; tmp must hold at least
// nx * ny elements and be another grid.
void convolveSeparableInPlace(const FloatGrid& kernel, FloatGrid& grid, FloatGrid& tmp);

// The convolution's pieces, for loops that fuse it with other work (the bits equal
// convolveSeparable's). `weights` holds the R+1 weights by distance (a kernel's data).
// convolveTaps spells the window out: taps[j], j < 2R+1, the weight for k = x - R + j.
// convolveRow, the row pass of one row: out[x] = the window's sum cut at the row ends,
// in increasing k, from 0 in single precision. convolveColumnRow, the column pass of
// output row `row` of a width x height image: from 0, the rows k of `rowPassed` in the
// window (cut at the image's ends) added in increasing k, each times its weight.
void convolveTaps(const float* weights, std::size_t radius, float* taps);
void convolveRow(const float* taps, std::size_t radius, const float* src, float* out,
                 std::size_t width);
void convolveColumnRow(const float* weights, std::size_t radius, const float* rowPassed, float* out,
                       std::size_t row, std::size_t width, std::size_t height);

}  // namespace fmr

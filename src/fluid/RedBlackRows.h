#pragma once

// Row kernels shared by the red-black SOR and the multigrid smoother. Cells with
// (x + y) % 2 == 0 are red, the others black; an update of one colour reads only
// cells of the other colour, so the order within a colour does not change a bit.

#include <emmintrin.h>
#include <omp.h>

#include <cstddef>

namespace fmr::redblack {

// Updates the cells x = x0, x0 + 2, ... < xEnd of one row:
//     row[x] := f(((((row[x-1] + rhs[x]) + row[x+1]) + up[x]) + down[x]), row[x])
// four cells at a time with SSE, the same operations lane by lane as the scalar
// tail. The vector part also stores the other colour's cells between the updated
// ones, unchanged, so the row must belong to the calling thread. xEnd <= row length - 1.
//
// Each block's stores are issued after the next block's loads: the next block reads
// the last cell of the block before it (its left neighbour), and a load that
// overlaps part of a store still in flight cannot be forwarded and stalls until the
// store retires. Loaded before the store, the cell holds the same value (it is of
// the other colour).
template <class Scalar, class Vector>
inline void relaxColour(float* row, const float* up, const float* down, const float* rhs,
                        std::size_t x0, std::size_t xEnd, Scalar f, Vector fv) {
    std::size_t x = x0;
    auto block = [&](std::size_t xi, __m128& lo, __m128& hi) {
        const __m128 a0 = _mm_loadu_ps(row + xi - 1);  // xi-1 .. xi+2
        const __m128 a1 = _mm_loadu_ps(row + xi + 3);  // xi+3 .. xi+6
        const __m128 b0 = _mm_loadu_ps(row + xi + 1);  // xi+1 .. xi+4
        const __m128 b1 = _mm_loadu_ps(row + xi + 5);  // xi+5 .. xi+8
        const __m128 left = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 centre = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 right = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 r = _mm_shuffle_ps(_mm_loadu_ps(rhs + xi), _mm_loadu_ps(rhs + xi + 4),
                                        _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 u = _mm_shuffle_ps(_mm_loadu_ps(up + xi), _mm_loadu_ps(up + xi + 4),
                                        _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 d = _mm_shuffle_ps(_mm_loadu_ps(down + xi), _mm_loadu_ps(down + xi + 4),
                                        _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(left, r), right), u), d);
        const __m128 result = fv(sum, centre);
        lo = _mm_unpacklo_ps(result, right);
        hi = _mm_unpackhi_ps(result, right);
    };
    if (x + 8 < xEnd) {
        __m128 lo, hi;
        block(x, lo, hi);
        for (x += 8; x + 8 < xEnd; x += 8) {
            __m128 nextLo, nextHi;
            block(x, nextLo, nextHi);
            _mm_storeu_ps(row + x - 8, lo);
            _mm_storeu_ps(row + x - 4, hi);
            lo = nextLo;
            hi = nextHi;
        }
        _mm_storeu_ps(row + x - 8, lo);
        _mm_storeu_ps(row + x - 4, hi);
    }
    for (; x < xEnd; x += 2) {
        row[x] = f(row[x - 1] + rhs[x] + row[x + 1] + up[x] + down[x], row[x]);
    }
}

// `iterations` red-black sweeps over rows 1..H-2, relax(y, colour) updating the cells
// of one colour in row y. Each thread takes a contiguous block of rows and runs red
// on row y followed by black on row y-1 (one pass over memory per sweep); the black
// cells of a block's first and last row wait for the neighbouring blocks' red cells
// behind a barrier. The result is the plain red-then-black sweep for any split.
// After the last sweep every thread calls after(first, last) once with its block of
// rows (empty when first > last), in the same parallel region: the whole grid is
// final by then.
template <class RowFn, class AfterFn>
inline void sweeps(std::size_t H, int iterations, bool parallel, RowFn&& relax, AfterFn&& after) {
    if (H < 3) return;
    const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(H) - 2;
#pragma omp parallel if (parallel)
    {
        const std::ptrdiff_t nt = omp_get_num_threads();
        const std::ptrdiff_t t = omp_get_thread_num();
        const std::ptrdiff_t y0 = 1 + rows * t / nt;
        const std::ptrdiff_t y1 = rows * (t + 1) / nt;
        for (int it = 0; it < iterations; ++it) {
            for (std::ptrdiff_t y = y0; y <= y1; ++y) {
                relax(static_cast<std::size_t>(y), 0u);
                if (y - 1 > y0) relax(static_cast<std::size_t>(y - 1), 1u);
            }
#pragma omp barrier
            if (y0 <= y1) {
                relax(static_cast<std::size_t>(y0), 1u);
                if (y1 > y0) relax(static_cast<std::size_t>(y1), 1u);
            }
#pragma omp barrier
        }
        after(static_cast<std::size_t>(y0), static_cast<std::size_t>(y1));
    }
}

template <class RowFn>
inline void sweeps(std::size_t H, int iterations, bool parallel, RowFn&& relax) {
    if (iterations <= 0) return;
    sweeps(H, iterations, parallel, relax, [](std::size_t, std::size_t) {});
}

}  // namespace fmr::redblack

#pragma once

// Row kernels shared by the red-black SOR and the multigrid smoother. Cells with
// (x + y) % 2 == 0 are red, the others black; an update of one colour reads only
// cells of the other colour, so the order within a colour does not change a bit.

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

#include "runtime/Parallel.h"
#include "runtime/RowTeam.h"

namespace fmr::redblack {

// Rows of a block of the parallel sweeps: the black cells of two rows of every
// block wait for a second pass, and every block's phase costs a claim, so a block
// is not made too short (24 rows measured faster than 12 at 1280x720); 720 rows
// still give the threads thirty blocks to share. Taller grids get taller blocks,
// at most kMaxSweepBlocks of them.
constexpr std::size_t kSweepBlockRows = 24;
constexpr std::size_t kMaxSweepBlocks = 256;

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
// of one colour in row y. The rows are cut into blocks, and each sweep into two
// phases per block: phase A runs red on row y followed by black on row y-1 (one pass
// over memory), phase B the black cells of the block's first and last row, which
// read the neighbouring blocks' red cells. After the last sweep a final phase calls
// after(first, last) on each block: the block and its neighbours are final by then.
// The result is the plain red-then-black sweep for any cut.
//
// In parallel all phases of all blocks are one ordered job of the row team: items in
// phase order, each block's item ready once its own and its two neighbours' previous
// phase are done (a block's phase reads and writes no row of a block further away).
// No barrier waits for the whole grid, so threads run ahead into the next phase
// wherever the rows are ready, and a thread that loses its core holds up only the
// blocks next to the one it is on.
template <class RowFn, class AfterFn>
inline void sweeps(std::size_t H, int iterations, bool parallel, RowFn&& relax, AfterFn&& after) {
    if (H < 3) return;
    const std::size_t rows = H - 2;
    auto inner = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y <= y1; ++y) {
            relax(y, 0u);
            if (y - 1 > y0) relax(y - 1, 1u);
        }
    };
    auto edges = [&](std::size_t y0, std::size_t y1) {
        relax(y0, 1u);
        if (y1 > y0) relax(y1, 1u);
    };
    const int threads = parallel ? loopThreads() : 1;
    if (threads <= 1) {
        for (int it = 0; it < iterations; ++it) {
            inner(1, rows);
            edges(1, rows);
        }
        after(std::size_t(1), rows);
        return;
    }
    const std::size_t blockRows =
        std::max(kSweepBlockRows, (rows + kMaxSweepBlocks - 1) / kMaxSweepBlocks);
    const std::size_t blocks = (rows + blockRows - 1) / blockRows;
    const int phases = 2 * std::max(iterations, 0) + 1;
    // done[b + 1]: phases block b has completed; the two ends stand for blocks that
    // are always ready.
    std::array<std::atomic<int>, kMaxSweepBlocks + 2> done;
    for (std::size_t i = 0; i < blocks + 2; ++i)
        done[i].store(i == 0 || i == blocks + 1 ? phases : 0, std::memory_order_relaxed);
    auto ready = [&](std::size_t item) {
        const int phase = int(item / blocks);
        const std::size_t b = item % blocks;
        for (std::size_t n = b; n <= b + 2; ++n)
            if (done[n].load(std::memory_order_acquire) < phase) return false;
        return true;
    };
    auto items = [&](std::size_t first, std::size_t last) {
        for (std::size_t item = first; item < last; ++item) {
            const int phase = int(item / blocks);
            const std::size_t b = item % blocks;
            const std::size_t y0 = 1 + b * blockRows;
            const std::size_t y1 = std::min(rows, (b + 1) * blockRows);
            if (phase == phases - 1)
                after(y0, y1);
            else if (phase % 2 == 0)
                inner(y0, y1);
            else
                edges(y0, y1);
            done[b + 1].store(phase + 1, std::memory_order_release);
        }
    };
    RowTeam::shared().run(std::size_t(phases) * blocks, 1, threads, items, ready);
}

template <class RowFn>
inline void sweeps(std::size_t H, int iterations, bool parallel, RowFn&& relax) {
    if (iterations <= 0) return;
    sweeps(H, iterations, parallel, relax, [](std::size_t, std::size_t) {});
}

}  // namespace fmr::redblack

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

// What a row's update may touch besides the cells it updates. A block's first and last
// rows border another block, whose thread at the same time writes the cells of the
// colour in hand in its own edge row and reads the other colour's cells of this one:
// such a row reads of the rows above and below only the cells it needs, and stores only
// the cells it updates. Rows inside a block (and every row of a serial sweep) belong to
// their thread alone.
enum class Reach { wholeRows, colourCells };

// Cells p[0], p[2], p[4], p[6], loaded as two whole vectors (which also read the cells
// between them).
FMR_ALWAYS_INLINE __m128 everyOtherCell(const float* p) {
    return _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
}

// The same cells, loaded one by one (nothing between them is read).
FMR_ALWAYS_INLINE __m128 everyOtherCellAlone(const float* p) {
    return _mm_setr_ps(p[0], p[2], p[4], p[6]);
}

// The cells xi, xi+2, xi+4, xi+6 of one row updated from the row's own cells
// xi-1 .. xi+8, and the other colour's cells between them (xi+1, ..., xi+7) as loaded.
// u and d are the cells xi, xi+2, xi+4, xi+6 of the rows above and below.
struct EightCells {
    __m128 result;
    __m128 right;
};
template <class Vector>
FMR_ALWAYS_INLINE EightCells relaxEight(const float* row, const float* rhs, __m128 u, __m128 d,
                                        std::size_t xi, Vector fv) {
    const __m128 a0 = _mm_loadu_ps(row + xi - 1);  // xi-1 .. xi+2
    const __m128 a1 = _mm_loadu_ps(row + xi + 3);  // xi+3 .. xi+6
    const __m128 b0 = _mm_loadu_ps(row + xi + 1);  // xi+1 .. xi+4
    const __m128 b1 = _mm_loadu_ps(row + xi + 5);  // xi+5 .. xi+8
    const __m128 left = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 centre = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 right = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 r = everyOtherCell(rhs + xi);
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(left, r), right), u), d);
    return {fv(sum, centre), right};
}

// Updates the cells x = x0, x0 + 2, ... < xEnd of one row:
//     row[x] := f(((((row[x-1] + rhs[x]) + row[x+1]) + up[x]) + down[x]), row[x])
// four cells at a time with SSE, the same operations lane by lane as the scalar
// tail, so the reach changes no bit. xEnd <= row length - 1.
//
// Whole rows: the vector part also stores the other colour's cells between the
// updated ones, unchanged. Each block's stores are issued after the next block's
// loads: the next block reads the last cell of the block before it (its left
// neighbour), and a load that overlaps part of a store still in flight cannot be
// forwarded and stalls until the store retires. Loaded before the store, the cell
// holds the same value (it is of the other colour).
//
// Colour cells: the updated cells are stored one by one, and the rows above and below
// are read cell by cell. The next block's loads then overlap none of the stores.
template <class Scalar, class Vector>
inline void relaxColour(float* row, const float* up, const float* down, const float* rhs,
                        std::size_t x0, std::size_t xEnd, Scalar f, Vector fv, Reach reach) {
    std::size_t x = x0;
    if (reach == Reach::colourCells) {
        for (; x + 8 < xEnd; x += 8) {
            const EightCells e = relaxEight(row, rhs, everyOtherCellAlone(up + x),
                                            everyOtherCellAlone(down + x), x, fv);
            alignas(16) float cells[4];
            _mm_store_ps(cells, e.result);
            row[x] = cells[0];
            row[x + 2] = cells[1];
            row[x + 4] = cells[2];
            row[x + 6] = cells[3];
        }
    } else if (x + 8 < xEnd) {
        auto block = [&](std::size_t xi, __m128& lo, __m128& hi) {
            const EightCells e =
                relaxEight(row, rhs, everyOtherCell(up + xi), everyOtherCell(down + xi), xi, fv);
            lo = _mm_unpacklo_ps(e.result, e.right);
            hi = _mm_unpackhi_ps(e.result, e.right);
        };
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

// `iterations` red-black sweeps over rows 1..H-2, relax(y, colour, reach) updating the
// cells of one colour in row y within the reach given. The rows are cut into blocks,
// and each sweep into two phases per block: phase A runs red on row y followed by
// black on row y-1 (one pass over memory), phase B the black cells of the block's
// first and last row, which read the neighbouring blocks' red cells. After the last
// sweep a final phase calls after(first, last) on each block: the block and its
// neighbours are final by then. The result is the plain red-then-black sweep for any
// cut.
//
// In parallel all phases of all blocks are one ordered job of the row team: items in
// phase order, each block's item ready once its own and its two neighbours' previous
// phase are done (a block's phase reads and writes no row of a block further away).
// No barrier waits for the whole grid, so threads run ahead into the next phase
// wherever the rows are ready, and a thread that loses its core holds up only the
// blocks next to the one it is on. Neighbouring blocks run the same phase side by
// side, so their first and last rows are relaxed with Reach::colourCells; a serial
// sweep relaxes whole rows throughout.
template <class RowFn, class AfterFn>
inline void sweeps(std::size_t H, int iterations, bool parallel, RowFn&& relax, AfterFn&& after) {
    if (H < 3) return;
    const std::size_t rows = H - 2;
    // edge: the reach of the block's first and last rows.
    auto inner = [&](std::size_t y0, std::size_t y1, Reach edge) {
        for (std::size_t y = y0; y <= y1; ++y) {
            relax(y, 0u, y == y0 || y == y1 ? edge : Reach::wholeRows);
            if (y - 1 > y0) relax(y - 1, 1u, Reach::wholeRows);
        }
    };
    auto edges = [&](std::size_t y0, std::size_t y1, Reach edge) {
        relax(y0, 1u, edge);
        if (y1 > y0) relax(y1, 1u, edge);
    };
    const int threads = parallel ? loopThreads() : 1;
    if (threads <= 1) {
        for (int it = 0; it < iterations; ++it) {
            inner(1, rows, Reach::wholeRows);
            edges(1, rows, Reach::wholeRows);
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
                inner(y0, y1, Reach::colourCells);
            else
                edges(y0, y1, Reach::colourCells);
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

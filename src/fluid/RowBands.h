#pragma once
// Row bands: the rows of a grid loop cut into bands of a fixed height, for the fused
// passes that run several stages over a band row after row, a later stage lagging a
// few rows behind the stage whose rows it reads, so that those rows are still in the
// core's cache. A lagging stage cannot finish the rows at a band's edges, whose
// neighbours belong to the next band (which another thread may be working on): those
// rows are left to a second, short pass over the band boundaries, once every band is
// done.
//
// The cut depends on the rows alone, never on the thread count, and every cell is
// computed by the same operations whichever pass reaches it, so the results are the
// same bits as the unfused passes' on any team. Bands are kBandRows rows unless a pass
// whose stages lag further asks for taller ones, the last band taking the remainder (up
// to twice the height less one); a range shorter than two bands is not cut (banded() is
// false) and the callers run their unfused passes instead.
//
// The loops run on the row team through forRows (runtime/Parallel.h), a band or a
// boundary being one item; the bodies must be trivially copyable, as forRows' are.

#include <algorithm>
#include <cstddef>

#include "runtime/Parallel.h"

namespace fmr {

struct RowBands {
    static constexpr std::ptrdiff_t kBandRows = 16;

    std::ptrdiff_t first = 0;  // rows [first, end)
    std::ptrdiff_t end = 0;
    std::ptrdiff_t rows = kBandRows;  // a band's height (the last band's at least)
    std::ptrdiff_t count = 0;         // bands

    // Bands of bandRows rows (at least 1) over [firstRow, endRow).
    RowBands(std::ptrdiff_t firstRow, std::ptrdiff_t endRow, std::ptrdiff_t bandRows = kBandRows)
        : first(firstRow),
          end(endRow),
          rows(std::max<std::ptrdiff_t>(bandRows, 1)),
          count(std::max<std::ptrdiff_t>(endRow - firstRow, 0) / rows) {}

    bool banded() const noexcept { return count >= 2; }

    // The first row of band k (k = count: end); the boundaries are start(0..count).
    std::ptrdiff_t start(std::ptrdiff_t k) const noexcept {
        return k >= count ? end : first + k * rows;
    }
};

// body(b0, b1) for every band [b0, b1), on the row team; rowCells is a row's cells.
template <class Body>
void forBands(const RowBands& bands, std::size_t rowCells, Body&& body) {
    const RowBands b = bands;
    auto items = [b, body](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k)
            body(b.start(std::ptrdiff_t(k)), b.start(std::ptrdiff_t(k) + 1));
    };
    forRows(0, b.count, std::size_t(b.rows) * rowCells, items);
}

// body(row) for every boundary row start(0), ..., start(count) (the last is end), on
// the row team; rowCells is the work of one boundary in cells.
template <class Body>
void forBandBoundaries(const RowBands& bands, std::size_t rowCells, Body&& body) {
    const RowBands b = bands;
    auto items = [b, body](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) body(b.start(std::ptrdiff_t(k)));
    };
    forRows(0, b.count + 1, rowCells, items);
}

}  // namespace fmr

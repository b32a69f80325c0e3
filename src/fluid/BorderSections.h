#pragma once
// A grid's ghost ring written as two independent parts: the top and bottom rows, and
// the left and right columns between them. Neither part writes a cell the other
// reads or writes, so on large grids each goes to a thread of its own.

namespace fmr {

template <typename Rows, typename Columns>
inline void forBorderSections(bool parallel, Rows rows, Columns columns) {
    if (parallel) {
#pragma omp parallel sections
        {
#pragma omp section
            rows();
#pragma omp section
            columns();
        }
    } else {
        rows();
        columns();
    }
}

}  // namespace fmr

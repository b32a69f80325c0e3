#pragma once
// A grid's ghost ring written as two parts: the top and bottom rows, and the left
// and right columns between them. Neither part writes a cell the other reads or
// writes. Both run on the calling thread: a ring is a few thousand cells, less work
// than handing it to a team (and on a busy machine every hand-over is a chance to
// wait for a descheduled thread).

namespace fmr {

template <typename Rows, typename Columns>
inline void forBorderSections(Rows rows, Columns columns) {
    rows();
    columns();
}

}  // namespace fmr

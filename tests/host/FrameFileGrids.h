#pragma once
// A frame file taken apart into its grids and put together again, for tests that damage
// a frame the way a disk or another tool can: cut short between two chunks, grids of
// another frame, values changed. Failures are test failures.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/FloatGrid.h"
#include "sim/FieldFile.h"

namespace hosttest {

// The grids of a frame file with their chunk headers, in file order.
using FrameGrids = std::vector<std::pair<fmr::FieldChunkHeader, fmr::FloatGrid>>;

inline FrameGrids readGrids(const std::string& path) {
    FrameGrids grids;
    fmr::FieldFile in;
    EXPECT_TRUE(in.openForReading(path.c_str())) << path;
    fmr::FieldChunkHeader header;
    while (in.isOpen() && in.readChunk(header)) {
        grids.emplace_back(header, fmr::FloatGrid());
        in.readFloatGrid(header, nullptr, grids.back().second);
    }
    return grids;
}

// Writes the grids of the given indices (all, in order, when none are given).
inline void writeGrids(const std::string& path, const FrameGrids& grids,
                       std::vector<size_t> indices = {}) {
    if (indices.empty())
        for (size_t i = 0; i < grids.size(); ++i) indices.push_back(i);
    fmr::FieldFile out;
    ASSERT_TRUE(out.openForWriting(path.c_str(), true));
    for (size_t i : indices) {
        const auto& [h, grid] = grids[i];
        out.writeFloatGrid(h.gridType, h.codec, h.timeNumerator, h.timeDenominator,
                           h.frameDurationNumerator, h.frameDurationDenominator, nullptr, grid);
    }
}

}  // namespace hosttest

/*
 * Tests that clearing a FieldFrame keeps its entries and their grid memory for the next fill, that
 * a grid of another shape gets new storage even with the same cell count, and that swap exchanges
 * every field.
 */
#include <gtest/gtest.h>

#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"
#include "sim/FieldFrame.h"

namespace {

// Builds an nx by ny grid with every cell set to `value`.
fmr::FloatGrid grid(std::uint32_t nx, std::uint32_t ny, float value) {
    fmr::FloatGrid g(nx, ny);
    g.fill(value);
    return g;
}

TEST(FieldFrame, RefillReusesEntriesAndTheirMemory) {
    fmr::FieldFrame f;
    const std::uint32_t reserved[3] = {7, 8, 9};
    // Only the first grid gets reserved words; the others are expected to hold zeros.
    f.addGrid(grid(4, 3, 1.0f), fmr::GridType::VelocityU, reserved);
    f.addGrid(grid(4, 3, 2.0f), fmr::GridType::VelocityV);
    f.addGrid(grid(4, 3, 3.0f), fmr::GridType::Density);
    ASSERT_EQ(f.gridCount, 3u);
    EXPECT_EQ(f.entries.size(), 3u);
    EXPECT_EQ(f.entry(0).reserved[2], 9u);
    EXPECT_EQ(f.entry(1).reserved[0], 0u);
    // Three 4 x 3 grids of 4-byte floats: 3 × 12 × 4 = 144 bytes.
    EXPECT_EQ(f.byteSize(), 3u * 12 * 4);
    // Kept so the refill below can show the same memory is reused.
    const float* kept = f.entry(0).grid.data;

    f.clear();
    EXPECT_FALSE(f.valid);
    EXPECT_TRUE(f.saved);
    EXPECT_EQ(f.byteSize(), 0u);
    EXPECT_EQ(f.entries.size(), 3u);

    // Fewer fields: the spare entry stays allocated with type 0 and does not count.
    f.addGrid(grid(4, 3, 5.0f), fmr::GridType::VelocityU);
    f.addGrid(grid(4, 3, 6.0f), fmr::GridType::VelocityV);
    // The same 4 x 3 shape refills the old buffer in place.
    EXPECT_EQ(f.entry(0).grid.data, kept);
    // Cell 11 is the last of the 12.
    EXPECT_EQ(f.entry(0).grid[11], 5.0f);
    EXPECT_EQ(f.entry(2).typeId, 0u);
    EXPECT_EQ(f.byteSize(), 2u * 12 * 4);
    EXPECT_EQ(f.find(fmr::GridType::Density), nullptr);
    ASSERT_NE(f.find(fmr::GridType::VelocityV), nullptr);
    EXPECT_EQ(f.find(fmr::GridType::VelocityV)->grid[0], 6.0f);

    // Growing past the allocated entries adds one entry at a time.
    f.addGrid(grid(4, 3, 7.0f), fmr::GridType::Fuel);
    f.addGrid(grid(4, 3, 8.0f), fmr::GridType::Temperature);
    EXPECT_EQ(f.gridCount, 4u);
    EXPECT_EQ(f.entries.size(), 4u);
}

TEST(FieldFrame, SameCountInAnotherShapeIsReallocated) {
    fmr::FieldFrame f;
    f.addGrid(grid(4, 3, 1.0f), fmr::GridType::Density);
    f.clear();
    // Still 12 cells, but 3 x 4, so the grid must take the new nx and ny.
    f.addGrid(grid(3, 4, 2.0f), fmr::GridType::Density);
    const auto& g = f.entry(0).grid;
    EXPECT_EQ(g.nx, 3u);
    EXPECT_EQ(g.ny, 4u);
    EXPECT_TRUE(g.isAligned());
    EXPECT_EQ(g[11], 2.0f);
}

TEST(FieldFrame, SwapExchangesContents) {
    fmr::FieldFrame a, b;
    a.addGrid(grid(2, 2, 1.0f), fmr::GridType::Density);
    a.frame = 3;
    a.valid = true;
    a.timeNumerator = 3;
    // `b` starts empty, so after the swap `a` is the empty one.
    a.swap(b);
    EXPECT_EQ(a.gridCount, 0u);
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(b.gridCount, 1u);
    EXPECT_EQ(b.frame, 3);
    EXPECT_EQ(b.timeNumerator, 3.0);
    EXPECT_EQ(b.entry(0).grid[3], 1.0f);
}

}  // namespace

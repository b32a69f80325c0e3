/*
 * Exercises FloatGrid, a float buffer with nx, ny and nz dimensions whose data pointer sits
 * 16-byte aligned inside a separately kept allocation, and which can instead borrow another grid's
 * storage as a view. The tests cover the empty default state, alignment and capacity after resize,
 * when resize keeps storage, row-major indexing, and how views borrow and then own once resized.
 * They also cover transfer of storage by move and swap, and deep copying. The static asserts pin
 * the type as move-only with moves that cannot throw.
 */
#include "runtime/FloatGrid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace {

using fmr::FloatGrid;

// The build fails if the grid ever becomes copyable or its moves become able to throw.
static_assert(!std::is_copy_constructible_v<FloatGrid>);
static_assert(!std::is_copy_assignable_v<FloatGrid>);
static_assert(std::is_nothrow_move_constructible_v<FloatGrid>);
static_assert(std::is_nothrow_move_assignable_v<FloatGrid>);

// Turning pointers into integers lets alignment and the data-to-allocation offset be computed with
// plain arithmetic.
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(FloatGrid, NewGridIsEmpty) {
    FloatGrid g;
    EXPECT_EQ(g.data, nullptr);
    EXPECT_EQ(g.allocation, nullptr);
    EXPECT_EQ(g.capacity, 0u);
    EXPECT_EQ(g.nx, 0u);
    EXPECT_EQ(g.ny, 0u);
    EXPECT_EQ(g.nz, 0u);
}

// Counts such as 3 * 5 = 15 are not multiples of four. Even nx = 0 must still produce an
// allocation, as the ASSERT_NE below demands.
TEST(FloatGrid, AllocationIsAlignedWithinTheSlack) {
    for (std::uint32_t nx : {0u, 1u, 3u, 7u, 1922u}) {
        FloatGrid g;
        g.resize(nx, 5);
        EXPECT_EQ(address(g.data) % 16, 0u) << nx;
        ASSERT_NE(g.allocation, nullptr);
        // The aligned data pointer may sit up to 15 bytes past the raw allocation. When the
        // allocation is already 16-byte aligned, no shift is allowed.
        std::uintptr_t offset = address(g.data) - address(g.allocation);
        EXPECT_LT(offset, 16u);
        if (address(g.allocation) % 16 == 0) {
            EXPECT_EQ(static_cast<void*>(g.data), static_cast<void*>(g.allocation));
        }
        EXPECT_EQ(g.capacity, std::size_t(nx) * 5);
        EXPECT_EQ(g.size(), std::size_t(nx) * 5);
        // Resizing with two dimensions leaves nz at 1.
        EXPECT_EQ(g.nz, 1u);
        // Touching every element means a buffer cut short by the alignment shift would be written
        // past its end.
        for (std::size_t i = 0; i < g.size(); ++i) g.data[i] = 1.0f;  // whole range writable
    }
}

// Resizing to the current dimensions (4, 3, 1) must keep both the pointer and the stored values.
TEST(FloatGrid, ResizeKeepsContentsOnlyForSameDimensions) {
    FloatGrid g(4, 3);
    g(2, 1) = 7.0f;
    float* before = g.data;
    g.resize(4, 3, 1);
    EXPECT_EQ(g.data, before);
    EXPECT_EQ(g(2, 1), 7.0f);

    // Only the new shape and capacity are checked after the reshape; the old values are not
    // expected to survive.
    g.resize(3, 4);  // same count, other shape: fresh storage
    EXPECT_EQ(g.nx, 3u);
    EXPECT_EQ(g.ny, 4u);
    EXPECT_EQ(g.capacity, 12u);
}

// Element (x, y) lives at data[y * nx + x], so (4, 2) in a 5-wide grid is index 14, and row(2)
// starts at index 10.
TEST(FloatGrid, IndexingIsRowMajor) {
    FloatGrid g(5, 3);
    g(4, 2) = 3.0f;
    EXPECT_EQ(g.data[2 * 5 + 4], 3.0f);
    EXPECT_EQ(g.row(2)[4], 3.0f);
}

// A view shares the owner's pointer and reports the owner's full capacity, while size() counts
// only its own 4 * 4 = 16 elements.
TEST(FloatGrid, ViewsBorrowAndResizedViewsOwn) {
    FloatGrid owner(8, 8);
    owner.fill(2.0f);
    {
        FloatGrid v = FloatGrid::view(owner, 4, 4);
        EXPECT_TRUE(v.isView());
        EXPECT_EQ(v.data, owner.data);
        EXPECT_EQ(v.capacity, owner.capacity);
        EXPECT_EQ(v.size(), 16u);
        v.resize(4, 4);  // a view being resized gets storage of its own
        EXPECT_FALSE(v.isView());
        EXPECT_NE(v.data, owner.data);
    }
    {
        FloatGrid v = FloatGrid::view(owner);
        v.clear();  // frees nothing
    }
    EXPECT_EQ(owner(7, 7), 2.0f);  // owner storage survived both views
}

// A moved-from grid is left with null pointers and zero size. Move assignment into c gives up c's
// own 2x2 storage and takes b's.
TEST(FloatGrid, MoveAndSwapTransferOwnership) {
    FloatGrid a(4, 2);
    a(1, 1) = 5.0f;
    float* storage = a.data;

    FloatGrid b(std::move(a));
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.allocation, nullptr);
    EXPECT_EQ(a.size(), 0u);

    FloatGrid c(2, 2);
    c = std::move(b);
    EXPECT_EQ(c.data, storage);
    EXPECT_EQ(c(1, 1), 5.0f);

    FloatGrid d(3, 3);
    float* dStorage = d.data;
    // swap exchanges both the storage and the shape.
    swap(c, d);
    EXPECT_EQ(d.data, storage);
    EXPECT_EQ(d.nx, 4u);
    EXPECT_EQ(c.data, dStorage);
    EXPECT_EQ(c.nx, 3u);
}

// Unlike swap, swapStorage exchanges only the buffers and leaves each grid its nx. Both grids here
// hold 16 elements, so each shape still fits the other's buffer.
TEST(FloatGrid, SwapStorageKeepsShapes) {
    FloatGrid a(4, 4);
    FloatGrid b(2, 8);
    float* aData = a.data;
    float* bData = b.data;
    a.swapStorage(b);
    EXPECT_EQ(a.data, bData);
    EXPECT_EQ(b.data, aData);
    EXPECT_EQ(a.nx, 4u);
    EXPECT_EQ(b.nx, 2u);
}

TEST(FloatGrid, CopyFromDuplicatesContents) {
    FloatGrid a(3, 2);
    for (std::size_t i = 0; i < a.size(); ++i) a.data[i] = float(i);
    FloatGrid b;
    // copyFrom into an empty grid allocates fresh storage of the source's shape and copies the
    // values rather than borrowing them.
    b.copyFrom(a);
    EXPECT_TRUE(b.sameShape(a));
    EXPECT_NE(b.data, a.data);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b.data[i], float(i));
}

}  // namespace

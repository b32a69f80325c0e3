/*
 * Tests three helpers of the parameter-change path: the conversion of the RAM cache size from
 * megabytes to bytes, the action chosen for each changed parameter index, and the table that maps
 * each parameter to the layer parameters it depends on. The table is checked both as the plug-in's
 * shared instance, for its key order and layer lists, and as a fresh local instance filled with
 * colliding keys until it must grow.
 */
#include "effect/ParamChange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effect/ParamDependencyTable.h"
#include "model/ParamIndex.h"

// Whole megabytes are kept and the fraction dropped, so 1.99 gives 1 << 20 and 0.9 gives 0. Zero,
// negatives, NaN and minus infinity all give 0. The 4096 case yields 2^32, one past the 32-bit
// range. Plus infinity saturates at UINT64_MAX with its low 20 bits cleared, which is the largest
// whole number of megabytes that still fits in 64 bits.
TEST(RamCacheSize, MegabytesBecomeA64BitByteCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double mb;
        uint64_t bytes;
    };
    const Case cases[] = {
        {250.0, 250ull << 20},
        {0.0, 0},
        {-1.0, 0},
        {nan, 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {0.9, 0},
        {1.99, 1ull << 20},
        {4095.0, 4095ull << 20},
        {4096.0, 4096ull << 20},
        {8000.0, 8000ull << 20},
        {std::numeric_limits<double>::infinity(), UINT64_MAX >> 20 << 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ramCacheSizeBytes(c.mb), c.bytes) << c.mb;
    }
}

// Every index not listed under another action falls through to MarkStale, including out-of-range
// values such as 0, 65 and 200.
TEST(ParamChangeAction, ByIndex) {
    using A = ParamChangeAction;
    for (int i : {1, 2, 5, 56, 62, 63, 64}) EXPECT_EQ(paramChangeAction(i), A::None) << i;
    EXPECT_EQ(paramChangeAction(3), A::DeleteCacheFiles);
    EXPECT_EQ(paramChangeAction(4), A::SetMemoryLimit);
    for (int i : {8, 12, 15, 19, 23, 27, 32})
        EXPECT_EQ(paramChangeAction(i), A::UpdateUIAndStale) << i;
    for (int i : {54, 55}) EXPECT_EQ(paramChangeAction(i), A::CheckRenderMode) << i;
    for (int i : {0, 6, 7, 9, 29, 36, 41, 51, 57, 58, 61, 65, 200}) {
        EXPECT_EQ(paramChangeAction(i), A::MarkStale) << i;
    }
}

// The layer lists are matched by visit position, not by key. Position 9 is key 42, position 14 is
// key 47 and position 20 is key 64, so these checks rely on the ascending order asserted just
// before them.
TEST(ParamDependencyTable, VisitsParametersInAscendingOrderWithTheirLayers) {
    std::vector<int> keys;
    std::vector<std::vector<int32_t>> layers;
    paramDependencyTable().forEach([&](int32_t key, const ParamDependencyTable::Entry& e) {
        keys.push_back(key);
        layers.push_back(e.layers);
    });
    EXPECT_EQ(keys, (std::vector<int>{9,  16, 20, 24, 28, 29, 33, 34, 40, 42, 43,
                                      44, 45, 46, 47, 48, 49, 50, 62, 63, 64}));
    ASSERT_EQ(layers.size(), 21u);
    EXPECT_EQ(layers[9], (std::vector<int32_t>{8, 19}));    // Density Dissipation
    EXPECT_EQ(layers[14], (std::vector<int32_t>{15, 19}));  // Cooling
    EXPECT_EQ(layers[20], (std::vector<int32_t>{19}));      // Fuel Color
    EXPECT_EQ(paramDependencyTable().slotCount(), 271u);
}

TEST(ParamDependencyTable, CollidingKeysAndGrowthKeepEveryEntry) {
    ParamDependencyTable t;
    // 271 + 5 collides with 5; 600 keys force growth.
    for (int k = 0; k < 600; ++k) t.addEdge(k * 271 + 5, k);
    EXPECT_EQ(t.keyCount(), 600u);
    EXPECT_GT(t.slotCount(), 600u);
    int seen = 0;
    t.forEach([&](int32_t key, const ParamDependencyTable::Entry& e) {
        // Key k * 271 + 5 was stored with layer k, so rebuilding the key from the first layer
        // shows that each key kept its own entry through collisions and growth.
        EXPECT_EQ(key, e.layers.at(0) * 271 + 5);
        ++seen;
    });
    EXPECT_EQ(seen, 600);
}

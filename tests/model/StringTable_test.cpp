/*
 * Checks the fixed string table: each row stores its own position as its index and holds a
 * terminated text inside a 260-byte entry, and GetStringPtr returns that row's text. Chosen rows
 * must carry exactly the texts callers show, and popup rows must split on '|' into the expected
 * number of items. Rows past the table give an empty string rather than a read outside the array.
 */
#include "model/StringTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(StringTable, RowsAreNumberedByPositionAndTerminated) {
    // kStringTableRows bounds the walk, so every row is checked, not just the ones listed later.
    for (uint32_t i = 0; i < kStringTableRows; ++i) {
        EXPECT_EQ(StringTable[i].index, i);
        EXPECT_EQ(GetStringPtr(i), StringTable[i].text);
        // A length strictly below the array size proves a terminator lies inside each fixed entry.
        EXPECT_LT(std::strlen(StringTable[i].text), sizeof StringTable[i].text);
    }
    // The entry size is pinned so the table's layout cannot change unnoticed.
    EXPECT_EQ(sizeof(StringTableEntry), 260u);
}

TEST(StringTable, TextsTheCallersShow) {
    struct Row {
        uint32_t row;
        const char* text;
    };
    const Row rows[] = {
        {0, ""},
        {1, "FUMORA.2D"},
        {2, "v1.2.3"},
        {3, "\r2D Fluid Simulation"},
        {9, "RAM Cache Size (in MB)"},
        {55, "All Sources|Fire + Smoke|Stylized Fire|Color|Texture|Refracted Texture|Velocity"},
        {67,
         "Simulation became unstable and had to be aborted!\nPlease try less turbulent "
         "parameters, i.e. less velocity, heat, burnrate and more heat diffusion"},
        {68, "FUMORA.2D Exception"},
        {80, "Fumora.2D Notice"},
        {87,
         "dens*temp+fuel render mode is enabled, but either no density, no temperature or no "
         "fuel source layer is specified.\nOutput will be empty."},
        {97, "Current disk cache is temporary and will be deleted.\nDo you want to continue?"},
        {98,
         "This project has been created with version v1.0 of Fumora.2D and cannot be loaded "
         "with newer versions.\nThe effect has to be re-applied, sorry!"},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(GetStringPtr(r.row), r.text) << "row " << r.row;
    }
}

TEST(StringTable, PopupListsSplitIntoTheirItems) {
    const std::pair<uint32_t, int> lists[] = {{37, 3}, {39, 2}, {55, 7}, {57, 3}};
    for (const auto& [row, items] : lists) {
        const std::string text = GetStringPtr(row);
        int count = 1;
        // Items are the separator count plus one, e.g. row 55 has six '|' and so seven items.
        for (char c : text) count += c == '|';
        EXPECT_EQ(count, items) << "row " << row;
    }
}

TEST(StringTable, RowOutsideTheTableGivesEmptyText) {
    // Row 99 and the largest uint32 both fall outside the table.
    EXPECT_STREQ(GetStringPtr(99), "");
    EXPECT_STREQ(GetStringPtr(0xFFFFFFFFu), "");
}

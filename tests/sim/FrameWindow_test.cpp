// The frame cache's window on its own: places, shifts, drops, resizes and counts
// bytes, single-threaded, without files.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"
#include "sim/FrameWindow.h"

namespace {

using fmr::FieldFrame;
using fmr::FrameWindow;

// Puts frame `frame` (a 4 x 4 grid holding its number) at its position, saved.
void put(FrameWindow& w, int frame, bool saved = true) {
    const int p = static_cast<int>(w.offsetOf(frame));
    ASSERT_GE(p, 0);
    ASSERT_LT(p, w.size());
    FieldFrame* r = w.take(p);
    ASSERT_NE(r, nullptr);
    fmr::FloatGrid g(4, 4);
    g.fill(float(frame));
    r->addGrid(g, fmr::GridType::Density);
    r->frame = frame;
    r->valid = true;
    r->saved = saved;
    w.completed(w.slotAt(p));
}

// Frame number per position and the value its record holds, -1 for empty.
std::vector<int> contents(const FrameWindow& w) {
    std::vector<int> out;
    for (int p = 0; p < w.size(); ++p) {
        const FieldFrame* r = w.recordAt(p);
        if (!r) {
            out.push_back(-1);
            continue;
        }
        EXPECT_EQ(r->frame, w.start() + p);
        EXPECT_EQ(r->entry(0).grid[0], float(r->frame));
        out.push_back(r->frame);
    }
    return out;
}

TEST(FrameWindow, ShiftsKeepEveryFrameAtItsPositionAndFreeTheLeavingSlots) {
    struct Case {
        int delta;
        int from, to;  // positions leaving
        std::vector<int> after;
    };
    // A window of 8 over frames 10..17, moved by distances that do not divide 8.
    const Case cases[] = {
        {3, 0, 3, {13, 14, 15, 16, 17, -1, -1, -1}},  {-3, 5, 8, {-1, -1, -1, 10, 11, 12, 13, 14}},
        {-5, 3, 8, {-1, -1, -1, -1, -1, 10, 11, 12}}, {-8, 0, 8, {-1, -1, -1, -1, -1, -1, -1, -1}},
        {20, 0, 8, {-1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        FrameWindow w;
        w.grow(8);
        w.shift(10);
        for (int f = 10; f < 18; ++f) put(w, f);
        int from, to;
        w.leaving(c.delta, from, to);
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(to, c.to);
        w.shift(c.delta);
        EXPECT_EQ(w.start(), 10 + c.delta);
        EXPECT_EQ(contents(w), c.after);
        // Every empty position finds a slot again.
        for (int p = 0; p < w.size(); ++p)
            if (!w.recordAt(p)) put(w, w.start() + p);
        EXPECT_EQ(w.state().framesHeld, 8);
    }
}

TEST(FrameWindow, DropTellsAnUnsavedFrameAndBytesCountOnlyCompleteFrames) {
    FrameWindow w;
    w.grow(4);
    put(w, 0, false);
    put(w, 1);
    FieldFrame* filling = w.take(2);
    ASSERT_NE(filling, nullptr);
    EXPECT_TRUE(w.filling(w.slotAt(2)));
    EXPECT_EQ(w.unsavedCount(), 1);
    EXPECT_EQ(w.firstUnsaved(), 0);
    EXPECT_EQ(w.firstUnsaved(1), -1);
    EXPECT_EQ(w.state().bytesHeld, 2u * 64u);
    EXPECT_TRUE(w.drop(0));
    EXPECT_FALSE(w.drop(1));
    EXPECT_FALSE(w.drop(3));  // empty
    EXPECT_EQ(w.positionOf(filling), 2);
    EXPECT_EQ(w.state().bytesHeld, 0u);
}

TEST(FrameWindow, ShrinkNamesAndDropsTheFramesItTakesOut) {
    FrameWindow w;
    w.grow(3);
    for (int f = 0; f < 3; ++f) put(w, f);
    w.grow(6);
    w.drop(1);
    put(w, 3);  // takes the slot frame 1 had
    put(w, 1);  // now in a slot beyond 3
    // Position 3 is beyond the new count, position 1 holds a slot beyond it.
    EXPECT_EQ(w.shrinkLeaving(3), (std::vector<int>{1, 3}));
    w.shrink(3);
    EXPECT_EQ(w.size(), 3);
    EXPECT_EQ(contents(w), (std::vector<int>{0, -1, 2}));
    put(w, 1);
    EXPECT_EQ(contents(w), (std::vector<int>{0, 1, 2}));
}

TEST(FrameWindow, TheMemoryLimitSetsTheSlotCountByTheLargestFrame) {
    FrameWindow w;
    EXPECT_EQ(w.fittingSlotCount(1 << 20), 2);  // nothing held yet
    w.grow(2);
    put(w, 0);  // 64 bytes
    EXPECT_EQ(w.fittingSlotCount(64 * 100), 100);
    EXPECT_EQ(w.fittingSlotCount(std::uint64_t(1) << 40), FrameWindow::maxSlots);
    EXPECT_EQ(w.fittingSlotCount(64), 2);  // never below two
    w.reset();
    EXPECT_EQ(w.start(), 0);
    EXPECT_EQ(w.state().framesHeld, 0);
}

}  // namespace

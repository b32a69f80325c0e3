/*
 * Tests of the cache-path panel. Layout places three raised 60 x 20 buttons at fixed spots and
 * widens the image to at least 195 pixels. A press and release inside a button leaves that
 * button's action in pendingAction. update keeps the last path when handed null. Drawing shows the
 * buttons, the path line, and a note for temporary, read-only or full folders.
 */
#include <gtest/gtest.h>

#include "ui/CachePathUI.h"
#include "ui/PortCanvas.h"

namespace {

using fmr::CachePathUI;

// The grey of a raised button's face and its light bevel, and the black used both for its dark
// bevel and for text, the same words the Button tests use.
constexpr std::uint32_t kFace = 0xFFC2C2C2u;
constexpr std::uint32_t kLight = 0xFF8C8C8Cu;
constexpr std::uint32_t kBlack = 0xFF000000u;

// A press and a release at one point, which is what posts a button's action; no move is needed
// between them.
void click(CachePathUI& panel, int x, int y) {
    panel.mouseDown(x, y);
    panel.mouseUp(x, y);
}

// A clip rectangle over the whole canvas; top and left keep the qd::Rect defaults.
qd::Rect fullRect(const PortCanvas& canvas) {
    qd::Rect r;
    r.right = static_cast<std::int16_t>(canvas.port.width);
    r.bottom = static_cast<std::int16_t>(canvas.port.height);
    return r;
}

}  // namespace

TEST(CachePathUI, LayoutKeepsTheButtonsAtFixedPlaces) {
    CachePathUI panel;
    panel.layout(0, 0, 100, 50);
    // A requested width of 100 grows to 195, while the requested height of 50 is kept.
    EXPECT_EQ(panel.image()->width, 195u);
    EXPECT_EQ(panel.image()->height, 50u);
    struct Place {
        fmr::ActionButton* button;
        int x;
        std::uint32_t action;
        const char* label;
    };
    // Buttons sit 63 pixels apart, each 60 wide with a 3-pixel gap, starting at x 3, and carry
    // actions 2, 1 and 3.
    for (const Place& p :
         {Place{panel.newButton, 3, 2, "New"}, Place{panel.openButton, 66, 1, "Open..."},
          Place{panel.saveAsButton, 129, 3, "Save As..."}}) {
        SCOPED_TRACE(p.label);
        EXPECT_EQ(p.button->frame.x, p.x);
        EXPECT_EQ(p.button->frame.y, 3);
        EXPECT_EQ(p.button->frame.w, 60);
        EXPECT_EQ(p.button->frame.h, 20);
        EXPECT_EQ(p.button->action, p.action);
        EXPECT_EQ(p.button->label.string(), p.label);
        EXPECT_FALSE(p.button->flat);
    }
    // Children in the order New, Open..., Save As...
    ASSERT_EQ(panel.children().size(), 3u);
    EXPECT_EQ(panel.children().front(), panel.newButton);
    EXPECT_EQ(panel.children().back(), panel.saveAsButton);
    // A wider layout widens the image, but the buttons stay where they were.
    panel.layout(0, 0, 400, 30);
    EXPECT_EQ(panel.image()->width, 400u);
    EXPECT_EQ(panel.openButton->frame.x, 66);
}

TEST(CachePathUI, AReleaseInsideAButtonPostsItsAction) {
    struct Case {
        int x, y;
        std::uint32_t action;
    };
    // New spans x 3 to 62 and Open starts at 66, so 63 and 65 fall in the gap. Save As spans y 3
    // to 22, so 23 is below it. 62 is inside but 63 (x + w) is not, so the right and bottom edges
    // are exclusive.
    const Case cases[] = {
        {62, 10, fmr::CachePathNew},     {63, 10, fmr::CachePathNone},
        {65, 10, fmr::CachePathNone},    {66, 10, fmr::CachePathOpen},
        {150, 22, fmr::CachePathSaveAs}, {150, 23, fmr::CachePathNone},
        {3, 3, fmr::CachePathNew},       {2, 10, fmr::CachePathNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        CachePathUI panel;
        panel.layout(0, 0, 100, 50);
        click(panel, c.x, c.y);
        EXPECT_EQ(panel.pendingAction, c.action);
    }
}

TEST(CachePathUI, ThePendingActionStaysUntilClearedAndTheLastClickWins) {
    CachePathUI panel;
    panel.layout(0, 0, 100, 50);
    // x 70 lies inside Open, which spans 66 to 125.
    click(panel, 70, 10);
    EXPECT_EQ(panel.pendingAction, fmr::CachePathOpen);
    // A move, even one away from every button, leaves the pending action; only a later click
    // replaces it.
    panel.mouseMoved(0, 40);
    EXPECT_EQ(panel.pendingAction, fmr::CachePathOpen);
    click(panel, 10, 10);
    EXPECT_EQ(panel.pendingAction, fmr::CachePathNew);
}

TEST(CachePathUI, UpdateKeepsThePathWhileNoDirectoryIsOpen) {
    CachePathUI panel;
    EXPECT_EQ(panel.path.string(), "");
    EXPECT_TRUE(panel.temporary);
    panel.update("/tmp/cache", false);
    EXPECT_EQ(panel.path.string(), "/tmp/cache");
    // size counts one byte more than the 10 characters of the path.
    EXPECT_EQ(panel.path.size, 11u);
    EXPECT_FALSE(panel.temporary);
    // A null path leaves the shown path alone and changes only the temporary flag.
    panel.update(nullptr, true);
    EXPECT_EQ(panel.path.string(), "/tmp/cache");
    EXPECT_TRUE(panel.temporary);
}

TEST(CachePathUI, DrawShowsButtonsPathAndTheTemporaryNote) {
    for (bool temporary : {true, false}) {
        SCOPED_TRACE(temporary ? "temporary" : "chosen");
        CachePathUI panel;
        panel.layout(0, 0, 300, 50);
        panel.update("/x", temporary);
        PortCanvas canvas(300, 50, 0xFFFFFFFFu);
        panel.draw(&canvas.port, fullRect(canvas));
        EXPECT_EQ(canvas.at(3, 3), kLight);    // "New": raised, top-left
        EXPECT_EQ(canvas.at(62, 22), kBlack);  // bottom-right
        EXPECT_EQ(canvas.at(64, 10), kFace);   // the gap between buttons
        EXPECT_EQ(canvas.at(129, 3), kLight);  // "Save As..."
        EXPECT_EQ(canvas.at(128, 3), kFace);
        // The path's line: top 26 + (50 - 26 - 10) / 2 = 33, baseline 43; "/" reaches x 3..7.
        EXPECT_GT(canvas.count(kBlack, 3, 36, 12, 43), 0);
        // "temporary" right of the buttons in the 20-pixel band: baseline 3 + 5 + 10 = 18.
        EXPECT_EQ(canvas.count(kBlack, 195, 0, 300, 50) > 0, temporary);
        // More ink from row 19 down than from row 21 down means the note reaches rows 19 or 20,
        // just under its baseline; a chosen path leaves both counts at zero.
        EXPECT_EQ(canvas.count(kBlack, 195, 19, 300, 50) > canvas.count(kBlack, 195, 21, 300, 50),
                  temporary);
    }
}

// A directory that refuses writes is drawn "read-only"; one whose file system is full
// says that instead, as the refusal's reason does.
TEST(CachePathUI, AFullFileSystemIsNotDrawnAsReadOnly) {
    // Collects the pixels of rows 0 to 23 right of the buttons, where the note appears, for one
    // pair of readOnly and full flags.
    auto note = [](bool readOnly, bool full) {
        CachePathUI panel;
        panel.layout(0, 0, 300, 50);
        panel.update("/x", false, readOnly, full);
        PortCanvas canvas(300, 50, 0xFFFFFFFFu);
        panel.draw(&canvas.port, fullRect(canvas));
        std::vector<std::uint32_t> pixels;
        for (int y = 0; y < 24; ++y)
            for (int x = 195; x < 300; ++x) pixels.push_back(canvas.at(x, y));
        return pixels;
    };
    const auto none = note(false, false), readOnly = note(true, false), full = note(true, true);
    EXPECT_NE(readOnly, none);
    EXPECT_NE(full, none);
    EXPECT_NE(full, readOnly);
    EXPECT_EQ(note(false, true), none);  // full alone: writable after all, no note
}

/*
 * Tests the base widget. Layout reallocates pixel storage only when the byte count changes. Each
 * event goes to every child in the order the children were added, and a destroyed child leaves its
 * parent's list. Draw copies the widget's image, then its children's, and nothing when invisible.
 * drawWrappedText breaks lines and truncates them. Probe turns the events it receives into one
 * string, so their order can be checked with a single comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/quickdraw/QuickDraw.h"
#include "ui/PortCanvas.h"
#include "ui/Widget.h"

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFFFFu;
constexpr std::uint32_t kBlack = 0xFF000000u;

// Records the pointer events it receives.
struct Probe : fmr::Widget {
    using fmr::Widget::Widget;
    void mouseDown(int x, int y) override {
        // Only mouseDown records its coordinates, as "dX,Y ", so the test can see they reach the
        // children unchanged.
        seen += "d" + std::to_string(x) + "," + std::to_string(y) + " ";
    }
    void mouseUp(int, int) override { seen += "u "; }
    void mouseMoved(int, int) override { seen += "m "; }
    void mouseDoubleClicked(int, int) override { seen += "2 "; }
    std::string seen;
};

// qd::Rect holds 16-bit fields, so each coordinate is narrowed.
qd::Rect rectAt(int left, int top, int right, int bottom) {
    qd::Rect r;
    r.left = static_cast<std::int16_t>(left);
    r.top = static_cast<std::int16_t>(top);
    r.right = static_cast<std::int16_t>(right);
    r.bottom = static_cast<std::int16_t>(bottom);
    return r;
}

}  // namespace

TEST(Widget, LayoutKeepsTheStorageWhileTheByteCountStays) {
    fmr::Widget w;
    EXPECT_EQ(w.image()->width, 0u);
    w.layout(5, 5, 10, 4);
    const std::uint8_t* storage = w.image()->pixels.data;
    // Four bytes per pixel and no padding: 10 × 4 = 40.
    EXPECT_EQ(w.image()->rowBytes, 40u);
    w.layout(0, 0, 10, 4);
    EXPECT_EQ(w.image()->pixels.data, storage);
    // 4 × 10 and 10 × 4 pixels are both 160 bytes, so the buffer is reused while width and
    // rowBytes follow the new shape.
    w.layout(0, 0, 4, 10);  // same byte count
    EXPECT_EQ(w.image()->pixels.data, storage);
    EXPECT_EQ(w.image()->width, 4u);
    EXPECT_EQ(w.image()->rowBytes, 16u);
    w.layout(0, 0, 5, 10);
    // 5 × 10 × 4 = 200 bytes: a new size.
    EXPECT_EQ(w.image()->pixels.size, 200u);
}

TEST(Widget, ChildrenGetEveryEventInOrderAndLeaveWhenDestroyed) {
    fmr::Widget root;
    Probe first(&root), second(&root);
    // Negative coordinates are passed to the children as they are.
    root.mouseDown(3, -4);
    root.mouseMoved(0, 0);
    root.mouseUp(0, 0);
    root.mouseDoubleClicked(0, 0);
    EXPECT_EQ(first.seen, "d3,-4 m u 2 ");
    EXPECT_EQ(second.seen, first.seen);
    {
        Probe gone(&root);
        EXPECT_EQ(root.children().size(), 3u);
    }
    // The destroyed child is gone, and the other two keep their order.
    EXPECT_EQ(root.children().size(), 2u);
    EXPECT_EQ(root.children().front(), &first);
}

TEST(Widget, DrawCopiesTheImageThenTheChildrenAndNothingWhenInvisible) {
    fmr::Widget root;
    fmr::Widget child(&root);
    root.layout(0, 0, 4, 2);
    root.image()->fill(0xFF112233u);
    child.layout(0, 0, 1, 1);
    child.image()->fill(0xFF445566u);

    // The canvas starts all white, so count(kWhite) == 100 means that the invisible root drew
    // nothing.
    PortCanvas canvas(10, 10);
    root.visible = false;
    root.draw(&canvas.port, rectAt(2, 3, 9, 9));
    EXPECT_EQ(canvas.count(kWhite), 100);

    root.visible = true;
    root.draw(&canvas.port, rectAt(2, 3, 9, 9));
    // The root's 4 × 2 image is placed at the rectangle's corner (2, 3) and covers x 2..5, y 3..4.
    // The child's 1 × 1 image at the same origin overwrites (2, 3).
    EXPECT_EQ(canvas.at(2, 3), 0xFF445566u);  // the child is drawn after its parent
    EXPECT_EQ(canvas.at(3, 3), 0xFF112233u);
    EXPECT_EQ(canvas.at(5, 4), 0xFF112233u);
    // x 6 and y 5 lie just outside the root's 4 × 2 image, so they stay white.
    EXPECT_EQ(canvas.at(6, 4), kWhite);
    EXPECT_EQ(canvas.at(5, 5), kWhite);
    root.draw(nullptr, rectAt(0, 0, 1, 1));  // no port: nothing happens
}

TEST(Widget, WrappedTextDrawsOneLinePerLineFeedAndTruncatesLongLines) {
    PortCanvas canvas(60, 40);
    // The rectangle is only 5 high, yet both lines are drawn.
    fmr::drawWrappedText(&canvas.port, rectAt(0, 0, 30, 5), ByteBuffer::fromText("I\nI"));
    // Line height 10: baselines at 10 and 20 (below the rectangle's bottom, not clipped).
    EXPECT_EQ(canvas.at(2, 3), kBlack);   // top of the first "I"
    EXPECT_EQ(canvas.at(2, 13), kBlack);  // top of the second
    // No black pixel at or below row 21, so there is no third line.
    EXPECT_EQ(canvas.count(kBlack, 0, 21, 60, 40), 0);

    PortCanvas wide(60, 20);
    fmr::drawWrappedText(&wide.port, rectAt(0, 0, 30, 20), ByteBuffer::fromText("IIIIIIIIII"));
    // Four characters and the ellipsis (three dots on the row above the baseline).
    EXPECT_EQ(wide.count(kBlack, 0, 0, 24, 20), 4 * 11);
    EXPECT_EQ(wide.at(24, 9), kBlack);
    EXPECT_EQ(wide.at(26, 9), kBlack);
    EXPECT_EQ(wide.at(28, 9), kBlack);
    EXPECT_EQ(wide.count(kBlack, 24, 0, 60, 20), 3);
}

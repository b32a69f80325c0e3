#include <gtest/gtest.h>

#include <string>

#include "ui/Button.h"
#include "ui/PortCanvas.h"

namespace {

using fmr::Button;
using fmr::WidgetImage;

constexpr std::uint32_t kFace = 0xFFC2C2C2u;
constexpr std::uint32_t kPressedFace = 0xFFAAAAAAu;
constexpr std::uint32_t kLight = 0xFF8C8C8Cu;
constexpr std::uint32_t kDark = 0xFF000000u;

struct CountingButton : Button {
    explicit CountingButton(fmr::Widget* parent) : Button(parent) {}
    void clicked() override { ++clicks; }
    int clicks = 0;
};

// Expected colour of pixel (x, y) of a w x h button face.
std::uint32_t expectedPixel(int x, int y, int w, int h, bool bevel, bool pressed) {
    const std::uint32_t face = pressed ? kPressedFace : kFace;
    if (!bevel) return face;
    const std::uint32_t topLeft = pressed ? kDark : kLight;
    const std::uint32_t bottomRight = pressed ? kLight : kDark;
    if (y == 0) return topLeft;
    if (y == h - 1) return bottomRight;
    if (x == 0) return topLeft;
    if (x == w - 1) return bottomRight;
    return face;
}

}  // namespace

TEST(Button, FacesAndBevelsPixelByPixel) {
    struct Case {
        const char* name;
        bool flat, pressed, hover;
        bool bevel;
    };
    const Case cases[] = {
        {"flat idle", true, false, false, false},     {"flat hovered", true, false, true, true},
        {"flat pressed", true, true, false, true},    {"raised idle", false, false, false, true},
        {"raised pressed", false, true, false, true},
    };
    fmr::Widget panel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Button b(&panel);
        b.layout(0, 0, 60, 20);
        b.flat = c.flat;
        b.pressed = c.pressed;
        b.hover = c.hover;
        b.dirty = true;
        const WidgetImage* im = b.image();
        ASSERT_EQ(im->width, 60u);
        ASSERT_EQ(im->height, 20u);
        int wrong = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 60; ++x)
                wrong += im->at(x, y) != expectedPixel(x, y, 60, 20, c.bevel, c.pressed);
        EXPECT_EQ(wrong, 0);
        EXPECT_FALSE(b.dirty);
    }
}

TEST(Button, ClickSemantics) {
    // Events: D down, U up, M move, 2 double click; i inside (10, 10), o outside, e on the
    // right edge x = frame.x + frame.w (outside).
    struct Case {
        const char* events;
        int clicks;
        bool pressed, hover, tracking;
    };
    const Case cases[] = {
        {"Di Mo Mi Ui", 1, false, true, false},  // press, leave, return, release inside
        {"Di Mo Uo", 0, false, false, false},    // press, leave, release outside
        {"Di Uo", 0, false, false, false},       // released outside without a move: unpressed
        {"De Ue", 0, false, false, false},       // the right edge is outside
        {"Do Mi Ui", 0, false, true, false},     // a press outside is ignored
        {"2i Ui", 1, false, true, false},        // a double click acts as a press
        {"Mi Mo", 0, false, false, false},       // hover follows the pointer
        {"Di Ui Di Ui", 2, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        fmr::Widget panel;
        CountingButton b(&panel);
        b.layout(5, 5, 60, 20);
        const std::string events = c.events;
        for (std::size_t i = 0; i + 1 < events.size() + 1; i += 3) {
            const char where = events[i + 1];
            const int x = where == 'i' ? 10 : where == 'e' ? 65 : 100;
            switch (events[i]) {
                case 'D':
                    panel.mouseDown(x, 10);
                    break;
                case 'U':
                    panel.mouseUp(x, 10);
                    break;
                case 'M':
                    panel.mouseMoved(x, 10);
                    break;
                case '2':
                    panel.mouseDoubleClicked(x, 10);
                    break;
            }
        }
        EXPECT_EQ(b.clicks, c.clicks);
        EXPECT_EQ(b.pressed, c.pressed);
        EXPECT_EQ(b.hover, c.hover);
        EXPECT_EQ(b.tracking, c.tracking);
    }
}

TEST(Button, AnInvisibleButtonIgnoresEvents) {
    fmr::Widget panel;
    CountingButton b(&panel);
    b.layout(0, 0, 60, 20);
    b.visible = false;
    panel.mouseDown(10, 10);
    panel.mouseUp(10, 10);
    EXPECT_EQ(b.clicks, 0);
    EXPECT_FALSE(b.pressed);
}

TEST(Button, ANewSizeIsRepainted) {
    fmr::Widget panel;
    Button b(&panel);
    b.flat = false;
    b.layout(0, 0, 60, 20);
    b.image();
    b.layout(0, 0, 30, 10);
    const WidgetImage* im = b.image();
    EXPECT_EQ(im->at(0, 0), kLight);
    EXPECT_EQ(im->at(15, 9), kDark);
    EXPECT_EQ(im->at(15, 5), kFace);
}

TEST(Button, DrawPutsTheFaceAtTheFrameAndCentresTheLabel) {
    fmr::Widget panel;
    Button b(&panel);
    b.flat = false;
    b.label = ByteBuffer::fromText("OK");
    b.layout(10, 5, 60, 20);
    PortCanvas canvas(100, 40, 0xFFFFFFFFu);
    qd::Rect rect;
    rect.top = 2;
    rect.left = 3;
    rect.bottom = 40;
    rect.right = 100;
    b.draw(&canvas.port, rect);
    EXPECT_EQ(canvas.at(13, 7), kLight);  // top-left corner of the face
    EXPECT_EQ(canvas.at(72, 26), kDark);  // bottom-right corner
    EXPECT_EQ(canvas.at(73, 26), 0xFFFFFFFFu);
    // Label "OK" (12 pixels): left = 16 + (73 - 16 - 12) / 2 = 38; top = 7 + (20 - 10) / 2
    // = 12, baseline (12 + 27) / 2 = 19; the "O" starts with its top row at 12.
    EXPECT_EQ(canvas.at(39, 12), kDark);
    EXPECT_EQ(canvas.at(38, 13), kDark);
    EXPECT_EQ(canvas.count(kDark, 14, 8, 72, 26), 16 + 14);  // the ink of "O" and "K"
}

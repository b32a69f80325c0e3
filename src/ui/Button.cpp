/*
 * Implements the push button's layout, hit test, press and hover tracking, face painting and label
 * drawing, plus three subclasses whose clicked writes a code into their owning panel. The mouse
 * handlers only change tracking, pressed and hover and set dirty. image repaints the cached canvas
 * only while dirty is set. draw places that canvas at the frame offset and writes the label over
 * it with QuickDraw calls.
 */
#include "ui/Button.h"

#include <algorithm>

#include "ui/CachePathUI.h"
#include "ui/SimControlUI.h"

namespace fmr {

Button::Button(Widget* parent) : Widget(parent) { label = ByteBuffer::fromText(""); }

void Button::layout(int x, int y, int w, int h) {
    frame = Frame{x, y, w, h};
    // The canvas size is captured before Widget::layout so a real change of size can be detected
    // afterwards.
    const std::uint32_t oldWidth = canvas.width;
    const std::uint32_t oldHeight = canvas.height;
    Widget::layout(x, y, w, h);
    // A new size leaves the face unpainted: repaint it at the next image.
    if (canvas.width != oldWidth || canvas.height != oldHeight) dirty = true;
}

bool Button::inside(int x, int y) const noexcept {
    // Widening to long long keeps frame.x + frame.w from overflowing int. With frame {10, 5, 60,
    // 20}, x 10..69 is inside and x 70 is not.
    const long long px = x, py = y;
    return frame.x <= px && px < static_cast<long long>(frame.x) + frame.w && frame.y <= py &&
           py < static_cast<long long>(frame.y) + frame.h;
}

void Button::mouseDown(int x, int y) {
    if (!visible || !inside(x, y)) return;
    tracking = true;
    pressed = true;
    // Hover is cleared so the pressed look alone decides the face while tracking.
    hover = false;
    dirty = true;
}

// A double click starts a new press, so the second click of a fast pair is tracked like the first.
void Button::mouseDoubleClicked(int x, int y) { mouseDown(x, y); }

void Button::mouseMoved(int x, int y) {
    if (!visible) return;
    const bool in = inside(x, y);
    if (tracking) {
        // While tracking, the pressed look follows the pointer in and out of the frame. Without
        // tracking, only hover changes.
        if (pressed != in) {
            pressed = in;
            dirty = true;
        }
    } else if (hover != in) {
        hover = in;
        dirty = true;
    }
}

void Button::mouseUp(int x, int y) {
    if (!visible || !tracking) return;
    tracking = false;
    if (inside(x, y)) {
        pressed = false;
        // The pointer is still over the button, so it goes back to its hovered look. clicked runs
        // after the state is settled.
        hover = true;
        dirty = true;
        clicked();
    } else if (pressed) {
        // Released outside without a move in between: the press is over, so is its look.
        pressed = false;
        dirty = true;
    }
}

WidgetImage* Button::image() {
    if (!dirty) return &canvas;
    canvas.fill(pressed ? kPressedGrey : kFaceGrey);
    // A flat button at rest keeps the plain face. The size checks keep row(h - 1) and w - 1 from
    // wrapping on an empty canvas.
    if (!(flat && !pressed && !hover) && canvas.pixels.data && canvas.width > 0 &&
        canvas.height > 0) {
        // Pressed swaps the two edge colours, so the bevel appears sunk instead of raised.
        const std::uint32_t lightSide = pressed ? kBlack : kLightEdge;  // top and left
        const std::uint32_t darkSide = pressed ? kLightEdge : kBlack;   // bottom and right
        const std::uint32_t w = canvas.width, h = canvas.height;
        for (std::uint32_t x = 0; x < w; ++x) {
            canvas.row(0)[x] = lightSide;
            canvas.row(h - 1)[x] = darkSide;
        }
        // The side columns skip the first and last rows, which the top and bottom loops already
        // painted.
        for (std::uint32_t y = 1; y + 1 < h; ++y) {
            canvas.row(y)[0] = lightSide;
            canvas.row(y)[w - 1] = darkSide;
        }
    }
    dirty = false;
    return &canvas;
}

void Button::draw(qd::GrafPtr port, const qd::Rect& rect) {
    qd::Rect r;
    // Coordinates are cut to 16 bits because QuickDraw rectangles hold int16.
    r.top = static_cast<std::int16_t>(rect.top + frame.y);
    r.left = static_cast<std::int16_t>(rect.left + frame.x);
    r.bottom = static_cast<std::int16_t>(r.top + frame.h);
    r.right = static_cast<std::int16_t>(r.left + frame.w);
    Widget::draw(port, r);
    if (!visible || hideLabel != 0) return;

    qd::SetPort(port);
    const qd::RGBColor black{0, 0, 0};
    const std::uint16_t grey = pressed ? 170 : 194;
    const qd::RGBColor background{grey, grey, grey};
    qd::RGBForeColor(&black);
    qd::RGBBackColor(&background);

    const int length = static_cast<int>(label.textLength());
    qd::Rect bounds;
    qd::QDTextBounds(length, label.text(), &bounds);
    int left = r.left + 3;
    // The label starts 3 pixels in, then moves right by half the remaining room. For r.left 0,
    // r.right 60 and a 30-pixel text, left = 3 + 27 / 2 = 16.
    left += (r.right - left - (bounds.right - bounds.left)) / 2;
    qd::FontInfo info;
    qd::GetFontInfo(&info);
    // With r.top 0, r.bottom 20, leading 2, ascent 9 and descent 3, top = 3 and the baseline = (3
    // + 20) * 0.5 = 11.
    const int top = r.top + (r.bottom - r.top - info.leading - info.ascent - info.descent) / 2;
    const int baseline = static_cast<int>((top + r.bottom) * 0.5);
    qd::MoveTo(left, baseline);

    ByteBuffer text = label;  // TruncText shortens in place
    // The count passed to TruncText is int16, so it is capped at 32767. The truncation width is
    // the whole rect's, not the frame's.
    std::int16_t shown = static_cast<std::int16_t>(std::min(length, 32767));
    qd::TruncText(rect.right - rect.left, text.chars(), &shown, qd::truncEnd);
    qd::DrawText(text.text(), 0, shown);
}

ActionButton::ActionButton(CachePathUI* owner, std::uint32_t code)
    : Button(owner), action(code), panel_(owner) {}

void ActionButton::clicked() {
    // Without a panel, a click does nothing.
    if (panel_) panel_->pendingAction = action;
}

UpdateButton::UpdateButton(SimControlUI* owner) : Button(owner), panel_(owner) {}

void UpdateButton::clicked() {
    if (panel_) panel_->pendingCommand = SimControlUpdate;
}

RestartButton::RestartButton(SimControlUI* owner) : Button(owner), panel_(owner) {}

void RestartButton::clicked() {
    if (panel_) panel_->pendingCommand = SimControlRestart;
}

}  // namespace fmr

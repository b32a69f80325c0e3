#pragma once
// The panel's push button: a widget with a frame inside its parent's drawing
// rectangle, a grey face with a one-pixel bevel, a centred label and a small state
// machine that turns a press and a release inside the frame into `clicked`.
//
// States: idle, hovered (pointer over it, not tracking), tracking inside (pressed)
// and tracking outside. Press inside starts tracking; moves make the pressed look
// follow the pointer; release inside ends tracking with `clicked`, release outside
// ends it without. Every change of look sets `dirty`, and `image` repaints the face
// only then. Events are ignored while the button is invisible.
//
// The subclasses differ only in `clicked`: they post a code into their panel, which
// the host's event handling reads and clears after the event.
//
// Ownership and threads as for Widget: the parent does not own the button (the
// panels delete their buttons themselves); main thread only.

#include <cstdint>

#include "ui/Widget.h"

namespace fmr {

class CachePathUI;
class SimControlUI;

class Button : public Widget {
public:
    explicit Button(Widget* parent);

    // frame := (x, y, w, h), then the image is sized w x h; a new size repaints the face.
    void layout(int x, int y, int w, int h) override;
    WidgetImage* image() override;
    void mouseMoved(int x, int y) override;
    void mouseDown(int x, int y) override;
    void mouseUp(int x, int y) override;
    void mouseDoubleClicked(int x, int y) override;
    // The face at rect's top-left shifted by the frame, then (unless hideLabel) the
    // label centred in it and truncated to the width of `rect`.
    void draw(qd::GrafPtr port, const qd::Rect& rect) override;
    virtual void clicked() {}

    // frame.x <= x < frame.x + frame.w and frame.y <= y < frame.y + frame.h.
    bool inside(int x, int y) const noexcept;

    struct Frame {
        int x = 0, y = 0, w = 0, h = 0;
    };

    bool flat = true;  // the bevel shows only while pressed or hovered
    Frame frame;
    std::uint32_t hideLabel = 0;
    bool dirty = true;
    bool tracking = false;
    bool pressed = false;
    bool hover = false;
};

// Posts its action code into the cache path panel.
class ActionButton : public Button {
public:
    ActionButton(CachePathUI* panel, std::uint32_t action);
    void clicked() override;

    std::uint32_t action;

private:
    CachePathUI* panel_;
};

// Posts "update" into the simulation control panel.
class UpdateButton : public Button {
public:
    explicit UpdateButton(SimControlUI* panel);
    void clicked() override;

private:
    SimControlUI* panel_;
};

// Posts "restart" into the simulation control panel.
class RestartButton : public Button {
public:
    explicit RestartButton(SimControlUI* panel);
    void clicked() override;

private:
    SimControlUI* panel_;
};

}  // namespace fmr

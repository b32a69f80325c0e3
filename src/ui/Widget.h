#pragma once
// The root of the effect-panel widgets. A widget paints itself into a 32-bit image of
// its own (WidgetImage) and `draw` copies that image into the host's panel port; it
// may hold child widgets, to which it forwards pointer events and which it draws
// after itself. Coordinates of events are the panel area's, passed to the children
// unchanged: each child tests them against its own frame.
//
// Ownership: the widget owns its pixels (unless borrowed) and its label; the child
// list does not own the children, which must outlive their parent's use of them.
// A child joins its parent's list when constructed and leaves it when destroyed.
//
// Threads: the host's main thread only (the pixel fills share rows out on the row team).
// Failure: none of the operations reports an error; a widget drawn before its first
// layout has a 0 x 0 image and copies nothing.

#include <cstdint>
#include <list>

#include "platform/quickdraw/QuickDraw.h"
#include "runtime/ByteBuffer.h"

namespace fmr {

// A widget's pixels: words 0xAARRGGBB in native order (bytes B, G, R, A), row 0 on top.
struct WidgetImage {
    std::uint32_t rowBytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ByteBuffer pixels;

    std::uint32_t* row(std::uint32_t y) noexcept {
        return reinterpret_cast<std::uint32_t*>(pixels.data +
                                                static_cast<std::size_t>(y) * rowBytes);
    }
    const std::uint32_t* row(std::uint32_t y) const noexcept {
        return reinterpret_cast<const std::uint32_t*>(pixels.data +
                                                      static_cast<std::size_t>(y) * rowBytes);
    }
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const noexcept { return row(y)[x]; }
    // Every pixel := word (rows split over threads).
    void fill(std::uint32_t word) noexcept;
};

// Opaque greys of the panel.
constexpr std::uint32_t kFaceGrey = 0xFFC2C2C2u;     // 194
constexpr std::uint32_t kPressedGrey = 0xFFAAAAAAu;  // 170
constexpr std::uint32_t kLightEdge = 0xFF8C8C8Cu;    // 140
constexpr std::uint32_t kBlack = 0xFF000000u;

class Widget {
public:
    Widget() = default;
    explicit Widget(Widget* parent);
    virtual ~Widget();
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    // Sizes the image for w x h (x and y are ignored): the storage is kept when its byte
    // size stays and it is owned; otherwise new storage, contents unspecified.
    virtual void layout(int x, int y, int w, int h);
    // The image, repainted first by widgets that paint on demand.
    virtual WidgetImage* image();
    virtual void mouseMoved(int x, int y);
    virtual void mouseDown(int x, int y);
    virtual void mouseUp(int x, int y);
    virtual void mouseDoubleClicked(int x, int y);
    // Copies the image into `port` at rect's top-left, then draws the children with the
    // same port and rectangle. An invisible widget draws nothing, children included.
    virtual void draw(qd::GrafPtr port, const qd::Rect& rect);

    const std::list<Widget*>& children() const noexcept { return childList_; }
    Widget* parent() const noexcept { return parentWidget_; }

    WidgetImage canvas;  // what `image` returns
    ByteBuffer label;
    bool visible = true;

private:
    std::list<Widget*> childList_;
    Widget* parentWidget_ = nullptr;
};

// Draws the NUL-terminated `text` into `rect` of `port`, one line per line feed: line k
// (from 1) has its baseline at rect.top + k x line height, is shortened at its end to
// the rectangle's width, and is not clipped against rect.bottom.
void drawWrappedText(qd::GrafPtr port, const qd::Rect& rect, const ByteBuffer& text);

}  // namespace fmr

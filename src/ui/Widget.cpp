/*
 * Implements the widget base class. Each widget owns a 32-bit image that `layout` sizes and `fill`
 * paints, splitting the rows across threads, and that `draw` hands to QuickTime's DecompressImage
 * for the port. Pointer events and drawing recurse through the parent's non-owning child list in
 * construction order, and the constructor and destructor keep that list consistent.
 * `drawWrappedText` draws text that line feeds split into lines, using the port's current font and
 * truncating each line to the rectangle's width.
 */
#include "ui/Widget.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/quickdraw/QuickTime.h"
#include "runtime/Parallel.h"

namespace fmr {

// Returns early when the image has no storage, as before the first layout or after a 0 x 0 one.
// Each row gets exactly `width` words, so any bytes past them in a row are left as they were.
void WidgetImage::fill(std::uint32_t word) noexcept {
    if (!pixels.data) return;
    const long rows = height;
    // Each row y in [0, height) is handled on its own, so rows never overlap and the threads share
    // no writes.
    forEachRow(0, rows, width, [=, this](std::int64_t y) {
        std::fill_n(row(static_cast<std::uint32_t>(y)), width, word);
    });
}

// Registering here makes the parent draw and notify its children in the order they were
// constructed.
Widget::Widget(Widget* parent) : parentWidget_(parent) {
    if (parent) parent->childList_.push_back(this);
}

Widget::~Widget() {
    // A child that goes first leaves its parent's list, so the parent never forwards
    // events to a destroyed widget.
    if (parentWidget_) parentWidget_->childList_.remove(this);
    // Orphaning the children stops a child destroyed later from calling `remove` on this widget's
    // freed list.
    for (Widget* child : childList_) child->parentWidget_ = nullptr;
}

void Widget::layout(int, int, int w, int h) {
    // A negative size clamps to 0, giving a zero-byte image that `fill` and `draw` both skip.
    w = std::max(w, 0);
    h = std::max(h, 0);
    // The stride has no padding: 4 bytes per pixel, so a width of 100 gives 400.
    const std::uint32_t rowBytes = 4u * static_cast<std::uint32_t>(w);
    // An unchanged size keeps everything, including the current contents.
    if (static_cast<std::uint32_t>(w) == canvas.width &&
        static_cast<std::uint32_t>(h) == canvas.height && rowBytes == canvas.rowBytes) {
        return;
    }
    canvas.width = static_cast<std::uint32_t>(w);
    canvas.height = static_cast<std::uint32_t>(h);
    canvas.rowBytes = rowBytes;
    const std::size_t bytes = static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(h);
    // Storage is reused only when it is owned and the byte count stays the same. For example, 100
    // x 50 to 200 x 25 keeps the same 20000 bytes with the old pixels in a new layout. Borrowed
    // storage is always replaced by owned storage.
    if (bytes != canvas.pixels.size || canvas.pixels.borrowed) {
        canvas.pixels.release();
        canvas.pixels = ByteBuffer(bytes);
    }
}

WidgetImage* Widget::image() { return &canvas; }

void Widget::mouseMoved(int x, int y) {
    for (Widget* child : childList_) child->mouseMoved(x, y);
}

void Widget::mouseDown(int x, int y) {
    for (Widget* child : childList_) child->mouseDown(x, y);
}

void Widget::mouseUp(int x, int y) {
    for (Widget* child : childList_) child->mouseUp(x, y);
}

void Widget::mouseDoubleClicked(int x, int y) {
    for (Widget* child : childList_) child->mouseDoubleClicked(x, y);
}

// An invisible widget returns before its children are reached, so it hides its whole subtree.
void Widget::draw(qd::GrafPtr port, const qd::Rect& rect) {
    if (!visible) return;
    const WidgetImage* im = image();
    // A 0 x 0 or unallocated image is skipped, but the children are still drawn.
    if (im && im->pixels.data) {
        qt::DecompressImage(im->pixels.data, static_cast<int>(im->width),
                            static_cast<int>(im->height), static_cast<int>(im->rowBytes), port,
                            rect);
    }
    for (Widget* child : childList_) child->draw(port, rect);
}

void drawWrappedText(qd::GrafPtr port, const qd::Rect& rect, const ByteBuffer& text) {
    qd::SetPort(port);
    const qd::RGBColor black{0, 0, 0};
    const qd::RGBColor background{194, 194, 194};
    qd::RGBForeColor(&black);
    qd::RGBBackColor(&background);

    // Lines end at line feeds; only what precedes the NUL counts.
    std::vector<std::string> lines;
    // Splitting always yields at least one line. An empty text gives one empty line, and "a\nb\n"
    // gives "a", "b" and "" (the last line is drawn empty).
    const std::string all = text.string();
    std::size_t start = 0;
    for (;;) {
        const std::size_t feed = all.find('\n', start);
        lines.push_back(
            all.substr(start, feed == std::string::npos ? std::string::npos : feed - start));
        if (feed == std::string::npos) break;
        start = feed + 1;
    }

    qd::FontInfo info;
    qd::GetFontInfo(&info);
    // The line height comes from the current font of the port set above. For ascent 9, descent 2
    // and leading 1 it is 12.
    const int lineHeight = info.ascent + info.descent + info.leading;
    const int width = rect.right - rect.left;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::string& line = lines[k];
        // Line k's baseline is at top + (k+1) x lineHeight, so with a line height of 12 the first
        // baseline is at top + 12 and the second at top + 24.
        qd::MoveTo(rect.left, rect.top + static_cast<int>(k + 1) * lineHeight);
        // The length is clamped because TruncText and DrawText take a 16-bit byte count.
        std::int16_t length =
            static_cast<std::int16_t>(std::min<std::size_t>(line.size(), INT16_MAX));
        // TruncText shortens `length` in place (and may change the end of the line's bytes) so the
        // drawn text fits in `width` pixels.
        qd::TruncText(width, line.data(), &length, qd::truncEnd);
        qd::DrawText(line.data(), 0, length);
    }
}

}  // namespace fmr

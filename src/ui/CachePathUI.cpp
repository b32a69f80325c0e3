/*
 * Builds the cache path panel's three always-bevelled buttons and places them in a fixed row. It
 * keeps its own copy of the path and the status flags that update supplies, and draws the path
 * below the buttons with a status note to their right. Clicks reach the panel only through the
 * buttons, which write pendingAction. The destructor deletes the three buttons.
 */
#include "ui/CachePathUI.h"

#include <algorithm>
#include <cstring>

namespace fmr {

namespace {
constexpr int kMinimumWidth = 195;  // three buttons with their margins and gaps

ActionButton* makeButton(CachePathUI* panel, const char* text, std::uint32_t action) {
    auto* button = new ActionButton(panel, action);
    button->label = ByteBuffer::fromText(text);
    button->dirty = true;
    // Not flat, so these buttons show their bevel even at rest.
    button->flat = false;
    return button;
}

// Moves rect.top down so that one line of the port font sits centred in the rectangle.
void centreOneLine(qd::Rect& rect) {
    qd::FontInfo info;
    qd::GetFontInfo(&info);
    rect.top = static_cast<std::int16_t>(
        rect.top + (rect.bottom - rect.top - info.ascent - info.descent - info.leading) / 2);
}
}  // namespace

CachePathUI::CachePathUI(Widget* parent) : Widget(parent) {
    newButton = makeButton(this, "New", CachePathNew);
    openButton = makeButton(this, "Open...", CachePathOpen);
    saveAsButton = makeButton(this, "Save As...", CachePathSaveAs);
}

CachePathUI::~CachePathUI() {
    delete newButton;
    delete openButton;
    delete saveAsButton;
}

void CachePathUI::layout(int x, int y, int w, int h) {
    // The metrics are reset on every layout, so changes made to these fields between layouts do
    // not survive.
    buttonWidth = 60;
    buttonHeight = 20;
    marginX = 3;
    marginY = 3;
    gap = 3;
    Widget::layout(x, y, std::max(w, kMinimumWidth), h);
    const int bw = static_cast<int>(buttonWidth), bh = static_cast<int>(buttonHeight);
    // With width 60 and gap 3 the step is 63, putting the buttons at x 3, 66 and 129.
    const int step = bw + static_cast<int>(gap);
    newButton->layout(static_cast<int>(marginX), static_cast<int>(marginY), bw, bh);
    openButton->layout(static_cast<int>(marginX) + step, static_cast<int>(marginY), bw, bh);
    saveAsButton->layout(static_cast<int>(marginX) + 2 * step, static_cast<int>(marginY), bw, bh);
}

void CachePathUI::update(const char* openPath, bool isTemporary, bool isReadOnly, bool isFull) {
    if (openPath) {
        const std::size_t size = std::strlen(openPath) + 1;
        // The path buffer is replaced with a fresh one of strlen + 1 bytes whenever its size
        // differs or it is borrowed. The copy then includes the terminator.
        if (path.size != size || path.borrowed) path = ByteBuffer(size);
        std::memcpy(path.data, openPath, size);
    }
    temporary = isTemporary;
    readOnly = isReadOnly;
    // Full is only recorded together with read-only, so the "disk full" note never appears alone.
    full = isReadOnly && isFull;
}

void CachePathUI::draw(qd::GrafPtr port, const qd::Rect& rect) {
    if (!visible) return;
    canvas.fill(kFaceGrey);
    Widget::draw(port, rect);

    qd::Rect pathRect = rect;
    pathRect.left = static_cast<std::int16_t>(rect.left + 3);
    // 26 = button height 20 plus the top margin and one gap, so the path starts just below the
    // button row.
    pathRect.top = static_cast<std::int16_t>(rect.top + 20 + 2 * 3);
    centreOneLine(pathRect);
    drawWrappedText(port, pathRect, path);

    if (temporary || readOnly) {
        qd::Rect noteRect = rect;
        // 3 + 3 + 63 * 3 = 195, which is 6 pixels right of the last button's right edge at 189.
        noteRect.left = static_cast<std::int16_t>(rect.left + 3 + 3 + (3 + 60) * 3);
        noteRect.top = static_cast<std::int16_t>(rect.top + 3);
        noteRect.bottom = static_cast<std::int16_t>(noteRect.top + 20);
        centreOneLine(noteRect);
        // "temporary" takes precedence over "disk full", which takes precedence over "read-only".
        drawWrappedText(port, noteRect,
                        ByteBuffer::fromText(temporary ? "temporary"
                                             : full    ? "disk full"
                                                       : "read-only"));
    }
}

}  // namespace fmr

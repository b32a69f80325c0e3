#pragma once
// The disk-cache panel: shows where the frame cache lives (and "temporary" when the
// directory is a temporary one, "read-only" when it is only read) and offers "New",
// "Open..." and "Save As...". The
// panel only records which button was released; the host's event handling lays it
// out, refreshes it (`update`), draws it, and after each event reads, clears and
// carries out `pendingAction`.
//
// Ownership: the panel owns and deletes its three buttons. Main thread only.

#include <cstdint>

#include "ui/Button.h"

namespace fmr {

enum CachePathAction : std::uint32_t {
    CachePathNone = 0,
    CachePathOpen = 1,
    CachePathNew = 2,
    CachePathSaveAs = 3,
};

class CachePathUI : public Widget {
public:
    explicit CachePathUI(Widget* parent = nullptr);
    ~CachePathUI() override;

    // The image is sized max(w, 195) x h; the buttons keep fixed places: 60 x 20 at
    // y 3, "New" at x 3, "Open..." at 66, "Save As..." at 129.
    void layout(int x, int y, int w, int h) override;
    // Takes the displayed state from the instance's cache directory: `openPath` is
    // the path in use, none while no directory is open (the previous path stays
    // shown).
    // `isFull`: read-only because its file system is full.
    void update(const char* openPath, bool isTemporary, bool isReadOnly = false,
                bool isFull = false);
    // Background, buttons, the path below them and "temporary" (or "read-only", or
    // "disk full") right of them.
    void draw(qd::GrafPtr port, const qd::Rect& rect) override;

    ByteBuffer path = ByteBuffer::fromText("");
    bool temporary = true;
    bool readOnly = false;
    bool full = false;
    std::uint32_t pendingAction = CachePathNone;
    ActionButton* openButton = nullptr;
    ActionButton* newButton = nullptr;
    ActionButton* saveAsButton = nullptr;

    std::uint32_t buttonWidth = 60;
    std::uint32_t buttonHeight = 20;
    std::uint32_t marginX = 3;
    std::uint32_t marginY = 3;
    std::uint32_t gap = 3;
};

}  // namespace fmr

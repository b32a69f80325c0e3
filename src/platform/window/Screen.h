#pragma once

// The screen a window of the stand-in window system is shown on, and the person in
// front of it. The window tells it what happens to the window and polls it for what
// the person did. The plug-in's implementation forwards to the host's window suite;
// tests make their own. Called on the thread that runs the window's modal loop only.

#include <cstdint>

#include "platform/window/WindowEvent.h"

namespace fmr::platform {

struct UserAction {
    enum Kind { None, Escape, Close, Resize };
    Kind kind = None;
    std::int32_t width = 0;  // Resize: the new content size
    std::int32_t height = 0;
};

class Screen {
public:
    virtual ~Screen() = default;
    virtual void windowOpened(std::int32_t id, const char* title, const WindowBounds& bounds) = 0;
    virtual void windowRetitled(std::int32_t id, const char* title) = 0;
    // A frame is on screen; true asks for its picture (framePicture follows).
    virtual bool framePresented(std::int32_t id, std::int32_t width, std::int32_t height) = 0;
    // 8-bit RGBA, row 0 at the top, rows rowBytes apart; valid during the call.
    virtual void framePicture(std::int32_t id, std::int32_t width, std::int32_t height,
                              std::int32_t rowBytes, const std::uint8_t* rgba) = 0;
    virtual void windowClosed(std::int32_t id) = 0;
    virtual UserAction nextAction(std::int32_t id) = 0;
};

}  // namespace fmr::platform

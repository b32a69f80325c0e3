#pragma once

// A window of the stand-in window system (in place of a Carbon window): the record
// (id, title, content bounds, visible, invalid), its event handler, and the
// application-modal loop that runs it on the calling thread.
//
// Life: made hidden with a new generation of its dialog's event queue; show() puts it
// on the screen (the screen is told, a showing event is queued, the content is
// invalid); the modal loop runs until quitModal(); hide() takes it off the screen;
// destruction hides it and ends the generation, so nothing posted later reaches it.
//
// The modal loop, one turn: poll the screen for the person's action (Escape becomes a
// raw key-down of key 53, the close box a close event, a resize new bounds and a
// bounds-changed event); take the next event (waiting a little when there is none)
// and hand it to the handler; then, when the content is invalid, hand it a draw-content
// event right away, so every invalidation is drawn before the loop waits or ends; the
// loop ends after a turn in which quitModal() was called. The handler must not throw.
//
// Threads: everything on the thread that runs the modal loop; only the event queue is
// shared with other threads.

#include <cstdint>
#include <string>

#include "platform/window/EventQueue.h"
#include "platform/window/Screen.h"
#include "platform/window/WindowEvent.h"

namespace fmr::platform {

// Handles one event; kNoErr when handled, kEventNotHandled otherwise. Must not throw.
using WindowEventHandler = std::int32_t (*)(const WindowEvent& event, void* userData) noexcept;

class Window {
public:
    // `screen` may be null (nobody at the screen); it must outlive the window.
    Window(EventQueue& queue, Screen* screen, const WindowBounds& bounds, const char* title);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::int32_t id() const { return windowId_; }
    std::uint64_t generation() const { return openGeneration_; }
    const std::string& title() const { return windowTitle_; }
    const WindowBounds& bounds() const { return contentBounds_; }
    bool visible() const { return isVisible_; }
    bool invalid() const { return isInvalid_; }

    void setHandler(WindowEventHandler handler, void* userData);
    void removeHandler();

    void show();
    void hide();
    // The screen is told of a changed title while the window is visible.
    void setTitle(const char* text);
    void invalidate() { isInvalid_ = true; }
    void validate() { isInvalid_ = false; }
    // New content bounds; a size change queues a bounds-changed event.
    void setBounds(const WindowBounds& bounds);

    // The content was drawn: tells the screen; true when it wants the picture.
    bool presentFrame(std::int32_t width, std::int32_t height);
    void deliverPicture(std::int32_t width, std::int32_t height, std::int32_t rowBytes,
                        const std::uint8_t* rgba);

    // Runs the application-modal loop until quitModal (called from a handler).
    void runModal();
    void quitModal() { quitRequested_ = true; }

private:
    void pollScreen();
    void dispatch(const WindowEvent& event);
    WindowEvent event(std::uint32_t eventClass, std::uint32_t kind) const;

    EventQueue& queue_;
    Screen* screen_;
    std::int32_t windowId_;
    std::uint64_t openGeneration_;
    std::string windowTitle_;
    WindowBounds contentBounds_;
    bool isVisible_ = false;
    bool isInvalid_ = false;
    bool quitRequested_ = false;
    WindowEventHandler handler_ = nullptr;
    void* handlerData_ = nullptr;
};

}  // namespace fmr::platform

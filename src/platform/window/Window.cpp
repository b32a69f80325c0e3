/*
 * Implements the window record and its modal loop. Changes to visibility, title and frames are
 * reported to the Screen while the window is visible, and window and key events are posted to the
 * shared queue stamped with this window's generation. runModal repeats one turn: poll the Screen,
 * dispatch at most one queued event, then dispatch draw-content while the content is invalid. A
 * handler's quitModal ends the loop after that turn.
 */
#include "platform/window/Window.h"

#include <atomic>
#include <chrono>

namespace fmr::platform {

namespace {
// Ids are unique in the process while a window is open.
std::atomic<std::int32_t> nextWindowId{1};

// How long the loop waits for an event before it asks the screen again.
constexpr std::chrono::milliseconds kScreenPollInterval{20};
}  // namespace

// Each window takes the next process-wide id and starts a new queue generation, which event()
// stamps on every event it builds. A null title becomes an empty one.
Window::Window(EventQueue& queue, Screen* screen, const WindowBounds& bounds, const char* title)
    : queue_(queue),
      screen_(screen),
      windowId_(nextWindowId.fetch_add(1)),
      openGeneration_(queue.open()),
      windowTitle_(title ? title : ""),
      contentBounds_(bounds) {}

Window::~Window() {
    // Hiding first tells the screen the window is closed. Closing the queue then drops queued
    // events and makes later posts fail.
    hide();
    queue_.close();
}

void Window::setHandler(WindowEventHandler h, void* userData) {
    handler_ = h;
    handlerData_ = userData;
}

void Window::removeHandler() {
    handler_ = nullptr;
    handlerData_ = nullptr;
}

WindowEvent Window::event(std::uint32_t eventClass, std::uint32_t kind) const {
    WindowEvent e;
    e.eventClass = eventClass;
    e.kind = kind;
    e.generation = openGeneration_;
    return e;
}

void Window::show() {
    if (isVisible_) {
        return;
    }
    isVisible_ = true;
    // Marking the content invalid makes the next loop turn dispatch a draw-content event.
    isInvalid_ = true;
    if (screen_) {
        screen_->windowOpened(windowId_, windowTitle_.c_str(), contentBounds_);
    }
    queue_.post(event(kEventClassWindow, kEventWindowShowing));
}

void Window::hide() {
    if (!isVisible_) {
        return;
    }
    isVisible_ = false;
    if (screen_) {
        screen_->windowClosed(windowId_);
    }
}

void Window::setTitle(const char* text) {
    const std::string t = text ? text : "";
    // An unchanged title is not reported to the screen.
    if (t == windowTitle_) {
        return;
    }
    windowTitle_ = t;
    if (isVisible_ && screen_) {
        screen_->windowRetitled(windowId_, windowTitle_.c_str());
    }
}

void Window::setBounds(const WindowBounds& b) {
    std::uint32_t attributes = 0;
    // For example, going from (0, 0, 640, 480) to (10, 0, 640, 480) sets only the origin bit, 8.
    // An identical rectangle posts nothing.
    if (b.width != contentBounds_.width || b.height != contentBounds_.height) {
        attributes |= kWindowBoundsChangeSizeChanged;
    }
    if (b.x != contentBounds_.x || b.y != contentBounds_.y) {
        attributes |= kWindowBoundsChangeOriginChanged;
    }
    contentBounds_ = b;
    if (attributes) {
        WindowEvent e = event(kEventClassWindow, kEventWindowBoundsChanged);
        e.boundsAttributes = attributes;
        queue_.post(e);
    }
}

bool Window::presentFrame(std::int32_t width, std::int32_t height) {
    // The screen is asked only when the window is visible and a screen exists, so a hidden window
    // never wants a picture.
    return isVisible_ && screen_ && screen_->framePresented(windowId_, width, height);
}

void Window::deliverPicture(std::int32_t width, std::int32_t height, std::int32_t rowBytes,
                            const std::uint8_t* rgba) {
    if (isVisible_ && screen_) {
        screen_->framePicture(windowId_, width, height, rowBytes, rgba);
    }
}

void Window::pollScreen() {
    if (!screen_ || !isVisible_) {
        return;
    }
    const UserAction action = screen_->nextAction(windowId_);
    switch (action.kind) {
        case UserAction::Escape: {
            WindowEvent e = event(kEventClassKeyboard, kEventRawKeyDown);
            e.keyCode = kEscapeKeyCode;
            queue_.post(e);
            break;
        }
        case UserAction::Close:
            queue_.post(event(kEventClassWindow, kEventWindowClose));
            break;
        case UserAction::Resize:
            // A resize to a zero or negative size is ignored. The origin is kept, so only the
            // size-changed bit can be set.
            if (action.width > 0 && action.height > 0) {
                setBounds(
                    WindowBounds{contentBounds_.x, contentBounds_.y, action.width, action.height});
            }
            break;
        case UserAction::None:
            break;
    }
}

void Window::dispatch(const WindowEvent& e) {
    // With no handler, every event counts as not handled.
    const std::int32_t result = handler_ ? handler_(e, handlerData_) : kEventNotHandled;
    // The standard handler's part: drawn content is valid even when nobody drew it.
    if (e.eventClass == kEventClassWindow && e.kind == kEventWindowDrawContent &&
        result != kNoErr) {
        // Without this, an unhandled draw-content would leave isInvalid_ set, and runModal would
        // dispatch draw-content on every turn.
        validate();
    }
}

void Window::runModal() {
    // The flag is reset so that a quitModal from an earlier run does not end this run at once.
    quitRequested_ = false;
    while (!quitRequested_) {
        pollScreen();
        // Waits at most 20 ms, so the screen is still polled about fifty times a second when no
        // events arrive.
        if (std::optional<WindowEvent> e = queue_.next(kScreenPollInterval)) {
            dispatch(*e);
        }
        // This check comes after the event, so an invalidation made by that event's handler is
        // drawn in the same turn.
        if (isVisible_ && isInvalid_) {
            dispatch(event(kEventClassWindow, kEventWindowDrawContent));
        }
    }
}

}  // namespace fmr::platform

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

Window::Window(EventQueue& queue, Screen* screen, const WindowBounds& bounds, const char* title)
    : queue(queue),
      screen(screen),
      windowId(nextWindowId.fetch_add(1)),
      openGeneration(queue.open()),
      windowTitle(title ? title : ""),
      contentBounds(bounds) {}

Window::~Window() {
    hide();
    queue.close();
}

void Window::setHandler(WindowEventHandler h, void* userData) {
    handler = h;
    handlerData = userData;
}

void Window::removeHandler() {
    handler = nullptr;
    handlerData = nullptr;
}

WindowEvent Window::event(std::uint32_t eventClass, std::uint32_t kind) const {
    WindowEvent e;
    e.eventClass = eventClass;
    e.kind = kind;
    e.generation = openGeneration;
    return e;
}

void Window::show() {
    if (isVisible) {
        return;
    }
    isVisible = true;
    isInvalid = true;
    if (screen) {
        screen->windowOpened(windowId, windowTitle.c_str(), contentBounds);
    }
    queue.post(event(kEventClassWindow, kEventWindowShowing));
}

void Window::hide() {
    if (!isVisible) {
        return;
    }
    isVisible = false;
    if (screen) {
        screen->windowClosed(windowId);
    }
}

void Window::setTitle(const char* text) {
    const std::string t = text ? text : "";
    if (t == windowTitle) {
        return;
    }
    windowTitle = t;
    if (isVisible && screen) {
        screen->windowRetitled(windowId, windowTitle.c_str());
    }
}

void Window::setBounds(const WindowBounds& b) {
    std::uint32_t attributes = 0;
    if (b.width != contentBounds.width || b.height != contentBounds.height) {
        attributes |= kWindowBoundsChangeSizeChanged;
    }
    if (b.x != contentBounds.x || b.y != contentBounds.y) {
        attributes |= kWindowBoundsChangeOriginChanged;
    }
    contentBounds = b;
    if (attributes) {
        WindowEvent e = event(kEventClassWindow, kEventWindowBoundsChanged);
        e.boundsAttributes = attributes;
        queue.post(e);
    }
}

bool Window::presentFrame(std::int32_t width, std::int32_t height) {
    return isVisible && screen && screen->framePresented(windowId, width, height);
}

void Window::deliverPicture(std::int32_t width, std::int32_t height, std::int32_t rowBytes,
                            const std::uint8_t* rgba) {
    if (isVisible && screen) {
        screen->framePicture(windowId, width, height, rowBytes, rgba);
    }
}

void Window::pollScreen() {
    if (!screen || !isVisible) {
        return;
    }
    const UserAction action = screen->nextAction(windowId);
    switch (action.kind) {
        case UserAction::Escape: {
            WindowEvent e = event(kEventClassKeyboard, kEventRawKeyDown);
            e.keyCode = kEscapeKeyCode;
            queue.post(e);
            break;
        }
        case UserAction::Close:
            queue.post(event(kEventClassWindow, kEventWindowClose));
            break;
        case UserAction::Resize:
            if (action.width > 0 && action.height > 0) {
                setBounds(
                    WindowBounds{contentBounds.x, contentBounds.y, action.width, action.height});
            }
            break;
        case UserAction::None:
            break;
    }
}

void Window::dispatch(const WindowEvent& e) {
    const std::int32_t result = handler ? handler(e, handlerData) : kEventNotHandled;
    // The standard handler's part: drawn content is valid even when nobody drew it.
    if (e.eventClass == kEventClassWindow && e.kind == kEventWindowDrawContent &&
        result != kNoErr) {
        validate();
    }
}

void Window::runModal() {
    quitRequested = false;
    while (!quitRequested) {
        pollScreen();
        if (std::optional<WindowEvent> e = queue.next(kScreenPollInterval)) {
            dispatch(*e);
        }
        if (isVisible && isInvalid) {
            dispatch(event(kEventClassWindow, kEventWindowDrawContent));
        }
    }
}

}  // namespace fmr::platform

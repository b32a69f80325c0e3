#pragma once

// A window with its own OpenGL context, run as an application-modal loop on the
// host's main thread: the base of the simulation preview. Subclasses override the
// GL set-up, resize, draw, close, key and user-event operations.
//
// The window lives only inside open(): open creates it, shows it, runs the modal
// loop and disposes of it again; the object can be opened again. The GL context is
// made once per open (when the window first shows) and released, with everything it
// holds, when the window goes. Where no GL context can be made (no EGL on the
// machine) the window runs without one: the failure is logged, the GL operations are
// still called (hasGL() tells them), makeCurrent does nothing and no pixels reach the
// screen.
//
// The screen: the host's "FMR Window Suite" of the command in progress, acquired for
// the time the window is open; without it nobody is at the screen.
//
// Failures: nothing leaves an event handler. An exception thrown while handling an
// event (GL set-up, a subclass operation, posting an event) is logged, handed to
// onFailure and ends the modal loop; open() then returns false. open() never throws.
//
// Threads: open and every virtual operation run on the thread that called open (the
// host's main thread). postUserEvent and signalUserEvent may be called from any thread:
// they reach the window open at that moment or nothing; posting and tearing the window
// down are synchronised, and an event queued for a window that has gone (or has been
// opened again since) is dropped.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gl/GLSurface.h"
#include "platform/window/EventQueue.h"
#include "platform/window/Window.h"

namespace fmr {

class GLDialog {
public:
    struct Bounds {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
    };

    GLDialog();
    virtual ~GLDialog();
    GLDialog(const GLDialog&) = delete;
    GLDialog& operator=(const GLDialog&) = delete;

    // Shows the window and runs its modal loop; returns when the loop has ended and the
    // window is gone. False when the window could not be opened or a failure ended the
    // loop (logged; onFailure was called); true when a handler asked the loop to quit.
    bool open(const Bounds& bounds, const char* title);

    // Posts a user event (class 'fmr ', this kind) to the open window; any thread.
    // Nothing happens when no window is open. Throws fmr::Exception "Failed to post user
    // event" when the event cannot be queued (out of memory).
    void postUserEvent(std::uint32_t kind);
    // The same event through a path that cannot fail: no allocation, no throw. At most
    // one such event waits at a time (a later one replaces the kind of an undelivered
    // one). For reporting a failure when postUserEvent itself has failed.
    void signalUserEvent(std::uint32_t kind) noexcept;

    // Main thread, while open: marks the whole content for drawing (draw follows before
    // the loop waits again).
    void invalidate();
    // Main thread: the window title; nothing when no window is open.
    void setTitle(const char* text);
    // Main thread: ends the modal loop after the current event (a pending draw is still
    // delivered first).
    void quitModal();

    // Remembers the current GL context and makes this window's current. Throws
    // fmr::Exception "Failed to set current AGL context" when that fails; without a GL
    // context it does nothing.
    void makeCurrent();
    // Makes the context current again that was current before the last makeCurrent.
    void restoreContext();

    // Whether the open window has a GL context.
    bool hasGL() const { return glContext_ != nullptr; }
    bool isOpen() const { return window != nullptr; }

    // Content size in pixels; set when the drawable is set up and when the size changes.
    std::int32_t width = 0;
    std::int32_t height = 0;

protected:
    // Once the GL context exists, with it current.
    virtual void initGL() {}
    // After initGL and whenever the content size changes, with the context current.
    virtual void resize(std::int32_t, std::int32_t) {}
    // The content must be drawn, with the context current. The frame has been presented
    // to the screen just before; pixelsWanted tells whether it asked for the picture
    // (read back right after draw). The pixels of the off-screen surface are seen by
    // nobody else, so a draw may leave the GL drawing out when they are not wanted.
    virtual void draw() {}
    // Close box or Escape, with the context current; the modal loop then ends.
    virtual void onClose() {}
    // Any other key, with the context current.
    virtual void onKeyDown(std::uint32_t) {}
    // A user event of class 'fmr ', without switching the context.
    virtual void onUserEvent(std::uint32_t) {}
    // An event handler failed (already logged); the loop ends after this. Must not throw.
    virtual void onFailure() noexcept {}
    // The window is going: release what lives in the GL context, with it current (only
    // called when there is a context). Must not throw.
    virtual void releaseGLObjects() noexcept {}

    // The open window (null outside open).
    platform::Window* window = nullptr;
    // During draw: the screen wants this frame's pixels (and there is a GL context).
    bool pixelsWanted = false;

private:
    static std::int32_t handleEvent(const platform::WindowEvent& event, void* dialog) noexcept;
    std::int32_t dispatch(const platform::WindowEvent& event);
    void setupDrawable();
    void drawContent();
    void boundsChanged();
    void closeRequested();
    void deliverPicture();
    void releaseGL() noexcept;
    // Logs, calls onFailure and ends the loop; open() then returns false.
    void fail(const char* what, const char* detail) noexcept;

    // The queue outlives every window of this dialog, so a post racing with the window's
    // end finds it closed instead of gone.
    platform::EventQueue eventQueue_;
    std::unique_ptr<platform::GLSurface> glContext_;
    platform::GLCurrent savedContext_;
    std::vector<std::uint8_t> picture_;  // read-back buffer, kept between frames
    bool drawableReady_ = false;
    bool failed_ = false;
};

}  // namespace fmr

/*
 * Implements the modal GL window: open builds the platform window on its own stack and runs the
 * loop, and every window event arrives through the static handleEvent, which dispatch routes to
 * drawable set-up, drawing, resizing, closing or the subclass hooks. Each step that touches GL
 * runs inside a ContextScope, so the previous context comes back even when a hook throws.
 * Exceptions stop at handleEvent, which records the failure in failed_ and quits the loop for open
 * to report. The GL surface is released before the window is hidden on the normal path, and again
 * after the try on every path.
 */
#include "ui/GLDialog.h"

#include <exception>
#include <new>
#include <string>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "ui/HostScreen.h"

namespace fmr {

namespace {

using platform::WindowEvent;

// Makes the dialog's context current for a scope and puts the previous one back,
// also when the scope is left by an exception.
class ContextScope {
public:
    // When makeCurrent throws, the scope is never constructed, so no restore runs for it.
    explicit ContextScope(GLDialog& dialog) : dialog(dialog) { dialog.makeCurrent(); }
    ~ContextScope() { dialog.restoreContext(); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    GLDialog& dialog;
};

}  // namespace

GLDialog::GLDialog() = default;

GLDialog::~GLDialog() { releaseGL(); }

bool GLDialog::open(const Bounds& bounds, const char* title) {
    if (window) {
        logLineNoThrow(logError, "GLDialog: open while the window is already open");
        return false;
    }
    // Both flags are reset on each open, so a dialog reopened after a failure, or after an earlier
    // drawable, starts afresh.
    failed_ = false;
    drawableReady_ = false;
    try {
        // The screen is held for as long as the window exists (it is declared first, so
        // it goes last).
        HostScreen screen;
        platform::Window w(eventQueue_, screen.present() ? &screen : nullptr,
                           platform::WindowBounds{bounds.x, bounds.y, bounds.width, bounds.height},
                           title);
        // Published before the handler is installed so that handlers reach the window through this
        // member during the loop.
        window = &w;
        w.setHandler(&GLDialog::handleEvent, this);
        w.show();
        w.runModal();
        // The handler is removed first, so releaseGL and hide run with no event routed back into
        // this object.
        w.removeHandler();
        releaseGL();
        w.hide();
        window = nullptr;
    } catch (const Exception& e) {
        window = nullptr;  // gone with the scope
        fail("Failed to open sim preview window: ", e.message);
    } catch (const std::exception& e) {
        window = nullptr;
        fail("Failed to open sim preview window: ", e.what());
    } catch (...) {
        window = nullptr;
        fail("Failed to open sim preview window: ", "unknown exception");
    }
    // Runs on every path, including a throw that skipped the in-scope release; it returns at once
    // when no surface is held.
    releaseGL();
    window = nullptr;
    return !failed_;
}

// Cannot throw: it logs through the non-throwing logger, and quitModal does nothing when window is
// already null, as it is when opening failed.
void GLDialog::fail(const char* what, const char* detail) noexcept {
    logLineNoThrow(logError, what, detail);
    failed_ = true;
    onFailure();
    quitModal();
}

void GLDialog::postUserEvent(std::uint32_t kind) {
    WindowEvent e;
    e.eventClass = platform::kEventClassUser;
    e.kind = kind;
    try {
        eventQueue_.postToOpen(e);
    } catch (...) {
        throw Exception("Failed to post user event", "");
    }
}

void GLDialog::signalUserEvent(std::uint32_t kind) noexcept { eventQueue_.signal(kind); }

void GLDialog::invalidate() {
    if (window) {
        window->invalidate();
    }
}

void GLDialog::setTitle(const char* text) {
    if (window) {
        window->setTitle(text);
    }
}

void GLDialog::quitModal() {
    if (window) {
        window->quitModal();
    }
}

void GLDialog::makeCurrent() {
    if (!glContext_) {
        return;
    }
    savedContext_ = platform::GLCurrent::current();
    if (!glContext_->makeCurrent()) {
        throw Exception("Failed to set current AGL context", "");
    }
}

void GLDialog::restoreContext() {
    if (glContext_) {
        savedContext_.makeCurrent();
    }
}

// The static trampoline the window calls with this dialog as the user pointer; any exception
// becomes a failure, and the event then counts as handled.
std::int32_t GLDialog::handleEvent(const WindowEvent& event, void* dialog) noexcept {
    if (!dialog) {
        return platform::kEventNotHandled;
    }
    GLDialog& d = *static_cast<GLDialog*>(dialog);
    try {
        return d.dispatch(event);
    } catch (const Exception& e) {
        d.fail("Preview window event failed: ", e.message);
    } catch (const std::exception& e) {
        d.fail("Preview window event failed: ", e.what());
    } catch (...) {
        d.fail("Preview window event failed: ", "unknown exception");
    }
    return platform::kNoErr;
}

std::int32_t GLDialog::dispatch(const WindowEvent& event) {
    if (event.eventClass == platform::kEventClassUser) {
        onUserEvent(event.kind);
        return platform::kNoErr;
    }
    if (event.eventClass == platform::kEventClassWindow) {
        switch (event.kind) {
            case platform::kEventWindowShowing:
                setupDrawable();
                return platform::kNoErr;
            case platform::kEventWindowDrawContent:
                drawContent();
                return platform::kNoErr;
            case platform::kEventWindowBoundsChanged:
                // Only a size change needs the surface and the subclass's resize; moves are left
                // to default handling.
                if (!(event.boundsAttributes & platform::kWindowBoundsChangeSizeChanged)) {
                    return platform::kEventNotHandled;
                }
                boundsChanged();
                return platform::kNoErr;
            case platform::kEventWindowClose:
                closeRequested();
                return platform::kNoErr;
            default:
                return platform::kEventNotHandled;
        }
    }
    if (event.eventClass == platform::kEventClassKeyboard &&
        event.kind == platform::kEventRawKeyDown) {
        // Escape takes the same path as the close box; other keys reach onKeyDown with the context
        // current.
        if (event.keyCode == platform::kEscapeKeyCode) {
            closeRequested();
        } else {
            ContextScope current(*this);
            onKeyDown(event.keyCode);
        }
        return platform::kNoErr;
    }
    return platform::kEventNotHandled;
}

void GLDialog::setupDrawable() {
    // Once per open: a window shown again keeps its context.
    if (drawableReady_) {
        return;
    }
    // Set before the surface is created, so a failed creation is not retried on a later showing
    // and the window runs without GL.
    drawableReady_ = true;
    const platform::WindowBounds& b = window->bounds();
    std::string why;
    glContext_ = platform::GLSurface::create(b.width, b.height, &why);
    if (!glContext_) {
        logLine(logError, "No OpenGL context, the preview shows nothing: ", why);
    }
    width = b.width;
    height = b.height;
    // initGL and resize run even without a context: the scope then changes nothing, and hasGL
    // tells them.
    ContextScope current(*this);
    initGL();
    resize(width, height);
}

void GLDialog::drawContent() {
    // The screen hears of the frame first, so the drawing knows whether anyone will
    // look at its pixels.
    pixelsWanted = window->presentFrame(width, height) && glContext_;
    {
        ContextScope current(*this);
        draw();
        if (pixelsWanted) {
            deliverPicture();
        }
    }
    // Reset so that pixelsWanted is true only inside draw.
    pixelsWanted = false;
    window->validate();
}

void GLDialog::deliverPicture() {
    // finish waits for draw's GL commands before the read-back; the row stride is width × 4 bytes,
    // e.g. 640 columns give 2560.
    glContext_->finish();
    if (glContext_->readPixels(picture_)) {
        window->deliverPicture(glContext_->width(), glContext_->height(), glContext_->width() * 4,
                               picture_.data());
    } else {
        logLine(logError, "Could not read the preview's pixels back");
    }
}

void GLDialog::boundsChanged() {
    const platform::WindowBounds& b = window->bounds();
    {
        ContextScope current(*this);
        // The surface is resized with the context current; width and height change only after it
        // succeeds, so a throw keeps the old size.
        if (glContext_ && !glContext_->resize(b.width, b.height)) {
            throw Exception("Failed to update AGL context", "");
        }
        width = b.width;
        height = b.height;
        resize(width, height);
    }
    // Invalidated after the scope has restored the context, so the new size is drawn in the next
    // pass.
    window->invalidate();
}

void GLDialog::closeRequested() {
    {
        ContextScope current(*this);
        onClose();
    }
    // If onClose throws, this is skipped and the fail path in handleEvent ends the loop instead.
    quitModal();
}

void GLDialog::releaseGL() noexcept {
    if (!glContext_) {
        return;
    }
    // Remembers the current binding to put it back afterwards, unless it was our own context,
    // which is about to be destroyed.
    const platform::GLCurrent before = platform::GLCurrent::current();
    // GL objects are released only when the context can be made current; otherwise the surface is
    // simply dropped.
    if (glContext_->makeCurrent()) {
        releaseGLObjects();
    }
    const bool oursWasCurrent = before.context == glContext_->binding().context;
    glContext_.reset();
    if (!oursWasCurrent) {
        before.makeCurrent();
    }
}

}  // namespace fmr

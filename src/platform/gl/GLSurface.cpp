/*
 * Gives desktop OpenGL contexts that draw into off-screen pbuffers on Mesa's surfaceless EGL
 * platform, and saves and restores a thread's current EGL binding. `surfacelessDisplay` sets up
 * one EGL display on first use, and every surface shares it. `create()` binds the OpenGL API,
 * chooses a configuration, then makes a context and a pbuffer. `resize` replaces the pbuffer and
 * `readPixels` copies it out with its rows flipped to top-first order. `GLCurrent` captures the
 * thread's binding with eglGetCurrent* calls and puts it back through `makeCurrent`.
 */
#include "platform/gl/GLSurface.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace fmr::platform {

namespace {

// This flag is atomic, so `setDisabled` and `create` can run on different threads without a data
// race.
std::atomic<bool> disabledForTesting{false};

// When set-up fails, `display` stays EGL_NO_DISPLAY and `failure` holds the reason that every
// later `create` reports.
struct Display {
    EGLDisplay display = EGL_NO_DISPLAY;
    std::string failure;
};

// Formats the thread's last EGL error as four hex digits, e.g. "eglInitialize failed (EGL error
// 0x3001)".
std::string eglFailure(const char* what) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(eglGetError()));
    return std::string(what) + " failed (EGL error " + code + ")";
}

// Made once per process: Mesa's initialisation is far too slow to repeat per window.
const Display& surfacelessDisplay() {
    static Display d;
    static std::once_flag once;
    // `call_once` runs this lambda once even when it fails, so a failed set-up is never retried.
    std::call_once(once, [] {
        const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        // Queried with EGL_NO_DISPLAY, this returns the client extensions, which is where the
        // platform extension is listed.
        if (!extensions || !std::strstr(extensions, "EGL_MESA_platform_surfaceless")) {
            d.failure = "EGL has no surfaceless platform (EGL_MESA_platform_surfaceless)";
            return;
        }
        auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay) {
            d.failure = "eglGetPlatformDisplayEXT is missing";
            return;
        }
        EGLDisplay display =
            getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY) {
            d.failure = eglFailure("eglGetPlatformDisplayEXT");
            return;
        }
        EGLint major = 0;
        EGLint minor = 0;
        if (!eglInitialize(display, &major, &minor)) {
            d.failure = eglFailure("eglInitialize");
            return;
        }
        // Stored only after `eglInitialize` succeeds, so a non-null display is always an
        // initialised one.
        d.display = display;
    });
    return d;
}

EGLSurface makePbuffer(EGLDisplay display, EGLConfig config, std::int32_t width,
                       std::int32_t height) {
    // Sizes below 1 are raised to 1; a request of 0 × -5 gives a 1 × 1 pbuffer.
    const EGLint attributes[] = {EGL_WIDTH, std::max<EGLint>(width, 1), EGL_HEIGHT,
                                 std::max<EGLint>(height, 1), EGL_NONE};
    return eglCreatePbufferSurface(display, config, attributes);
}

}  // namespace

void GLSurface::setDisabled(bool disabled) noexcept { disabledForTesting.store(disabled); }

GLCurrent GLCurrent::current() noexcept {
    GLCurrent c;
    c.display = eglGetCurrentDisplay();
    c.draw = eglGetCurrentSurface(EGL_DRAW);
    c.read = eglGetCurrentSurface(EGL_READ);
    c.context = eglGetCurrentContext();
    return c;
}

bool GLCurrent::makeCurrent() const noexcept {
    // An empty binding still has to release whatever the thread holds now, or a context made
    // current since the capture would stay bound.
    if (context == EGL_NO_CONTEXT || display == EGL_NO_DISPLAY) {
        // Nothing was current: release whatever this thread holds now.
        EGLDisplay now = eglGetCurrentDisplay();
        if (now == EGL_NO_DISPLAY) {
            return true;
        }
        return eglMakeCurrent(now, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
    }
    return eglMakeCurrent(display, draw, read, context) == EGL_TRUE;
}

std::unique_ptr<GLSurface> GLSurface::create(std::int32_t width, std::int32_t height,
                                             std::string* why) {
    // Writes the reason only when `why` is non-null, and always returns null.
    auto fail = [&](std::string reason) -> std::unique_ptr<GLSurface> {
        if (why) {
            *why = std::move(reason);
        }
        return nullptr;
    };
    if (disabledForTesting.load()) {
        return fail("OpenGL is turned off");
    }
    const Display& d = surfacelessDisplay();
    if (d.display == EGL_NO_DISPLAY) {
        return fail(d.failure);
    }
    // The EGL API is chosen per thread, and binding OpenGL rather than OpenGL ES here makes
    // `eglCreateContext` produce a desktop GL context.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        return fail(eglFailure("eglBindAPI(EGL_OPENGL_API)"));
    }
    // RGBA, depth 24: what the window's pixel format asks for; a pbuffer in place of the
    // window's double buffer.
    const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                       EGL_PBUFFER_BIT,
                                       EGL_RENDERABLE_TYPE,
                                       EGL_OPENGL_BIT,
                                       EGL_RED_SIZE,
                                       8,
                                       EGL_GREEN_SIZE,
                                       8,
                                       EGL_BLUE_SIZE,
                                       8,
                                       EGL_ALPHA_SIZE,
                                       8,
                                       EGL_DEPTH_SIZE,
                                       24,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(d.display, configAttributes, &config, 1, &count) || count < 1) {
        return fail("no EGL configuration with RGBA 8 bits, depth 24 and pbuffers");
    }
    std::unique_ptr<GLSurface> surface(new GLSurface());
    surface->display_ = d.display;
    surface->config_ = config;
    surface->context_ = eglCreateContext(d.display, config, EGL_NO_CONTEXT, nullptr);
    if (surface->context_ == EGL_NO_CONTEXT) {
        // Reset to null so the destructor skips it; on a later failure, returning null destroys
        // `surface`, whose destructor releases the context already made.
        surface->context_ = nullptr;
        return fail(eglFailure("eglCreateContext"));
    }
    surface->pbuffer_ = makePbuffer(d.display, config, width, height);
    if (surface->pbuffer_ == EGL_NO_SURFACE) {
        surface->pbuffer_ = nullptr;
        return fail(eglFailure("eglCreatePbufferSurface"));
    }
    // The stored size is the clamped one, so `resize` compares values that match the pbuffer.
    surface->surfaceWidth_ = std::max<std::int32_t>(width, 1);
    surface->surfaceHeight_ = std::max<std::int32_t>(height, 1);
    return surface;
}

GLSurface::~GLSurface() {
    // Unbinds the context first when this thread has it current, and only then destroys the
    // surface and context.
    if (context_ && eglGetCurrentContext() == context_) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (pbuffer_) {
        eglDestroySurface(display_, pbuffer_);
    }
    if (context_) {
        eglDestroyContext(display_, context_);
    }
}

GLCurrent GLSurface::binding() const noexcept {
    GLCurrent c;
    c.display = display_;
    c.draw = pbuffer_;
    c.read = pbuffer_;
    c.context = context_;
    return c;
}

bool GLSurface::makeCurrent() noexcept {
    // The API is bound again because the choice is per thread, and this call may come from a
    // thread that never ran `create`.
    return eglBindAPI(EGL_OPENGL_API) &&
           eglMakeCurrent(display_, pbuffer_, pbuffer_, context_) == EGL_TRUE;
}

bool GLSurface::resize(std::int32_t width, std::int32_t height) noexcept {
    width = std::max<std::int32_t>(width, 1);
    height = std::max<std::int32_t>(height, 1);
    // The check is made after clamping, so `resize(0, 0)` on a 1 × 1 surface returns true without
    // making a pbuffer.
    if (width == surfaceWidth_ && height == surfaceHeight_) {
        return true;
    }
    EGLSurface fresh = makePbuffer(display_, config_, width, height);
    if (fresh == EGL_NO_SURFACE) {
        return false;
    }
    // The new pbuffer is bound before the old one is destroyed, so a current context is never left
    // on a destroyed surface. If the bind fails, the new pbuffer is dropped and the old surface
    // and size stay.
    const bool wasCurrent = eglGetCurrentContext() == context_;
    if (wasCurrent && !eglMakeCurrent(display_, fresh, fresh, context_)) {
        eglDestroySurface(display_, fresh);
        return false;
    }
    eglDestroySurface(display_, pbuffer_);
    pbuffer_ = fresh;
    surfaceWidth_ = width;
    surfaceHeight_ = height;
    return true;
}

void GLSurface::finish() noexcept { glFinish(); }

bool GLSurface::readPixels(std::vector<std::uint8_t>& rgba) noexcept {
    // The try block turns allocation failures in `resize` or in the row buffer into false, as
    // `noexcept` requires.
    try {
        const std::size_t rowBytes = static_cast<std::size_t>(surfaceWidth_) * 4;
        rgba.resize(rowBytes * static_cast<std::size_t>(surfaceHeight_));
        // An alignment of 1 packs the rows tightly, so each row is exactly `rowBytes` long.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, surfaceWidth_, surfaceHeight_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        if (glGetError() != GL_NO_ERROR) {
            return false;
        }
        // GL's row 0 is the bottom one.
        std::vector<std::uint8_t> row(rowBytes);
        // Swaps rows from the outside in; a height of 5 swaps rows 0↔4 and 1↔3 and leaves row 2,
        // and a height of 1 swaps nothing.
        for (std::int32_t top = 0, bottom = surfaceHeight_ - 1; top < bottom; ++top, --bottom) {
            std::uint8_t* a = rgba.data() + static_cast<std::size_t>(top) * rowBytes;
            std::uint8_t* b = rgba.data() + static_cast<std::size_t>(bottom) * rowBytes;
            std::memcpy(row.data(), a, rowBytes);
            std::memcpy(a, b, rowBytes);
            std::memcpy(b, row.data(), rowBytes);
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace fmr::platform

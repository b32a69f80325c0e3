#pragma once

// OpenGL for the stand-in window system (in place of AGL): a desktop OpenGL context
// (compatibility profile, so the fixed-function pipeline works) drawing into an
// off-screen pbuffer of the window's content size, through Mesa's EGL on the
// surfaceless platform (no display server). What the window shows is read back from
// the pbuffer when asked for.
//
// The EGL display is made once per process, on first use, and kept. A surface holds
// one context and one pbuffer; destroying it releases both (and with the context,
// every texture made in it).
//
// Failures: create() answers null with the reason when EGL or the context cannot be
// made (the window then runs without GL); the other operations answer false.
//
// Threads: a surface is used by one thread; the display set-up is thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fmr::platform {

// The EGL binding current on the calling thread (context and surfaces), so it can be
// put back. All null when nothing is current.
struct GLCurrent {
    void* display = nullptr;
    void* draw = nullptr;
    void* read = nullptr;
    void* context = nullptr;

    static GLCurrent current() noexcept;
    // Makes this binding current again (releases the thread's context when it is
    // empty). False on failure.
    bool makeCurrent() const noexcept;
};

class GLSurface {
public:
    // A context with an RGBA 8-bit, 24-bit depth pbuffer of width × height (at least
    // 1 × 1). Null when that cannot be made; *why then says what failed.
    static std::unique_ptr<GLSurface> create(std::int32_t width, std::int32_t height,
                                             std::string* why);
    // Makes create() fail as on a machine without EGL (for testing the windows' life
    // without GL); false restores it.
    static void setDisabled(bool disabled) noexcept;
    ~GLSurface();
    GLSurface(const GLSurface&) = delete;
    GLSurface& operator=(const GLSurface&) = delete;

    // Makes the context and pbuffer current on this thread.
    bool makeCurrent() noexcept;
    // A new pbuffer of the new size (the context and its objects stay). When the
    // context is current, the new pbuffer is bound at once.
    bool resize(std::int32_t width, std::int32_t height) noexcept;
    // Waits until the drawing is done (the pbuffer has no second buffer to swap with).
    void finish() noexcept;
    // The pbuffer's pixels as 8-bit RGBA, row 0 at the top, rows packed. The context
    // must be current.
    bool readPixels(std::vector<std::uint8_t>& rgba) noexcept;

    std::int32_t width() const { return surfaceWidth_; }
    std::int32_t height() const { return surfaceHeight_; }
    GLCurrent binding() const noexcept;

private:
    GLSurface() = default;

    void* display_ = nullptr;
    void* config_ = nullptr;
    void* context_ = nullptr;
    void* pbuffer_ = nullptr;
    std::int32_t surfaceWidth_ = 0;
    std::int32_t surfaceHeight_ = 0;
};

}  // namespace fmr::platform

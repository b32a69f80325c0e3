#pragma once

// The simulation preview: the latest finished frame as a texture over a dark
// checkerboard, keeping the image's aspect, with the run's status line in the window
// title. It is also the run's engine: its modal loop runs on the host's main thread
// and its user-event handler drives the SimulationHost, one frame per "step finished"
// event (kind 0; the window posts the first itself once its GL set-up is done). Kind 1
// (the step failed), the close box, Escape and any failure in a handler end the loop
// after SimulationHost::abort.
//
// Ownership: created and owned by the plug-in context, kept after a run and opened
// again for the next; the host is not owned. The textures and the GL context belong
// to one open and are released when the window goes.
//
// Threads: everything on the host's main thread, except postUserEvent and
// signalUserEvent of the base (the worker's report). The run writes the figures and
// uploads images between events, with the context current (makeCurrent,
// upload, restoreContext, invalidate).
//
// Without GL (no EGL context could be made) uploads only record the image size,
// nothing is drawn, and the title and the run go on as usual. With GL the picture is
// rasterised only for frames whose pixels the screen asks for; the texture is kept
// current on every upload either way.

#include <cstdint>
#include <string>

#include "runtime/ImageBuffer.h"
#include "ui/GLDialog.h"
#include "ui/PreviewStatus.h"
#include "ui/SimulationHost.h"

class PreviewWindow : public fmr::GLDialog {
public:
    // A preview of width × height at (x, y) on the screen; `title` (may be null) is
    // the base of the status line.
    PreviewWindow(SimulationHost* host, std::int32_t x, std::int32_t y, std::int32_t width,
                  std::int32_t height, const char* title);
    ~PreviewWindow() override;

    // Opens the window and runs the loop until the run ends. False when a failure ended
    // it (the host's abort has been called then).
    bool open();

    // The frame image as the texture, row 0 at the top, rows rowBytes apart: float RGBA
    // (16 bytes a pixel), 8-bit RGBA (red first) or 8-bit ARGB (alpha first, the order of
    // the host's 8-bit worlds). The 8-bit forms are several times cheaper to upload; the
    // run converts on its worker. The caller makes the window's context current first.
    // GL errors are logged and otherwise ignored.
    void uploadImage(const ImageBuffer& image);
    void uploadImageRGBA8(const ImageBuffer& image);
    void uploadImageARGB8(const ImageBuffer& image);

    // The status line as draw writes it into the title (device "CPU" or "GPU").
    std::string statusLine(const char* device) const;
    // Sets the figures' frame index and timing for the frameDone of `frameIndex`.
    void recordFrame(std::uint32_t frameIndex) {
        timing.record(figures, frameIndex, fmr::PreviewTiming::now());
    }
    // The run starts now (also done by the constructor).
    void startTiming() { timing.start(fmr::PreviewTiming::now()); }

    const std::string& baseTitle() const { return title_; }
    std::uint32_t uploadedWidth() const { return textureWidth_; }
    std::uint32_t uploadedHeight() const { return textureHeight_; }

    // Written by the run, shown by draw.
    fmr::PreviewFigures figures;
    fmr::PreviewTiming timing;

    // Half extents of the image quad in units where the window's height spans [-1, 1]:
    // the image keeps its aspect (image aspect b) inside a window of aspect a.
    struct HalfExtents {
        float w;
        float h;
    };
    static HalfExtents aspectHalfExtents(double windowAspect, double imageAspect);

protected:
    void initGL() override;
    void resize(std::int32_t width, std::int32_t height) override;
    void draw() override;
    void onClose() override;
    void onKeyDown(std::uint32_t) override {}
    void onUserEvent(std::uint32_t kind) override;
    void onFailure() noexcept override;
    void releaseGLObjects() noexcept override;

private:
    void drawCheckerboard();
    void drawAspectQuad(double windowAspect, double imageAspect);
    void setProjection(std::int32_t width, std::int32_t height);
    enum class PixelLayout { FloatRGBA, RGBA8, ARGB8 };
    void upload(const ImageBuffer& image, PixelLayout layout);
    void writeStatusLine();
    // The host's abort, then the end of the modal loop.
    void stop();

    SimulationHost* host_;
    std::string title_;
    std::uint32_t imageTexture_ = 0;
    std::uint32_t checkerTexture_ = 0;
    std::uint32_t textureWidth_ = 1;
    std::uint32_t textureHeight_ = 1;
    bool imageUploaded_ = false;  // of this open's context
    Bounds bounds_;
};

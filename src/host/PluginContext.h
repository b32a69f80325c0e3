#pragma once

// The per-instance object of the effect: it owns the simulation with its frame cache
// and carries the worker hand-over of a simulation run (SimulationWorker). The host
// reaches it only through the instance's live sequence data, which the effect's
// sequence commands make and dispose of.
//
// A new context has no cache directory yet (the sequence commands give it one through
// cacheDirectory()); its temporary directory goes when the context does.
//
// Threads: construction, destruction, the cache-directory operations and every write
// of time, frameDuration and queueRunAborted happen on the host's main thread; the
// worker thread of a run calls run() and, through the simulation update, progress().

#include <memory>

#include "host/CacheDirectory.h"
#include "host/DiskCacheScan.h"
#include "host/LayerImport.h"
#include "host/SimulationWorker.h"
#include "render/FieldRenderer.h"
#include "render/RenderSettings.h"
#include "render/TexturePyramid.h"
#include "runtime/FloatGrid.h"
#include "runtime/ImageBuffer.h"
#include "runtime/Rational.h"
#include "sim/BufferedFieldStream.h"
#include "sim/Simulation2D.h"
#include "ui/CachePathUI.h"
#include "ui/ColorGradientUI.h"
#include "ui/PreviewWindow.h"
#include "ui/SimControlUI.h"
#include "ui/Widget.h"

class PluginContext : public SimulationWorker {
public:
    PluginContext();
    ~PluginContext() override;

    fmr::BufferedFieldStream<float>& frameCache() { return simulation->frameCache; }

    // The owner of the frame cache's directory: every change of the directory, of
    // what it is to the project and of "needs resimulation" goes through it.
    CacheDirectory& cacheDirectory() { return *cacheDirectory_; }

    // True while `context` is a constructed, not yet destroyed context of this process.
    // Sequence data that merely looks live (a magic word and some pointer, for example
    // from a damaged project file) is never taken for a context.
    static bool isLive(const PluginContext* context) noexcept;

    // The simulation driver, with its solver, source grids and frame cache; never
    // replaced while the context lives (the destructor ends it before the context's
    // other members).
    std::unique_ptr<fmr::Simulation2D> simulation;
    // Start time and length of the step most recently handed to the worker; the next
    // run continues from here.
    Rational time = Rational::fromPair(0.0, 1.0);
    Rational frameDuration = Rational::fromPair(1.0, 1.0);

    // ---- Simulation run (PluginContextPreview.cpp) ---------------------------------
    // Work images of the source-layer import (kept between frames and runs).
    ImportImages importImages;
    // Preview window of the current or last run; none before the first run, kept
    // after it, replaced by the next.
    std::unique_ptr<PreviewWindow> previewWindow;
    // The run's last frame as 8-bit RGBA (red first, packed rows; render/PreviewPixels.h)
    // for the preview's texture, at renderImage's size.
    ImageBuffer previewImage;

    // Main thread: replaces the preview window by a new, not yet opened one.
    void createPreviewWindow(SimulationHost* host, const char* title, int x, int y, int width,
                             int height);
    // Main thread: opens the preview and runs its modal loop until the run ends; false
    // without a window or when a failure ended the loop.
    bool runPreview();
    // Main thread: uploads previewImage to the open preview and marks it for drawing;
    // false when no preview is open. Throws fmr::Exception when the preview's GL
    // context cannot be made current.
    bool drawPreview();
    // Any one thread: renderImage (float RGBA) into previewImage, clamped to [0, 1]
    // and rounded; a parallel region over the rows.
    void convertPreviewImage();

    // ---- Panel widgets (PluginContextPanel.cpp) -------------------------------------
    // The controls of the effect panel, children of rootWidget: made with the context
    // (the three gradient editors, the simulation control panel, the disk-cache panel,
    // in that order) and deleted first when it goes, in the same order.
    fmr::Widget rootWidget;
    fmr::ColorGradientUI* densityColorUI = nullptr;
    fmr::ColorGradientUI* temperatureColorUI = nullptr;
    fmr::ColorGradientUI* fuelColorUI = nullptr;
    fmr::SimControlUI* simControlUI = nullptr;
    fmr::CachePathUI* cachePathUI = nullptr;

    // ---- Field rendering (PluginContextRender.cpp) ---------------------------------
    // What render made of the frame. Drawn includes a mode without its fields (or
    // without a texture) and an invalid mode, drawn transparent. NotCached: nothing is
    // stored under the frame's number (not simulated yet). Unreadable: something is
    // stored that cannot be read (see FrameFiles::read), or the frame cannot be drawn
    // for want of memory. NoRoom: its frame file is sound but cannot come into RAM
    // while unsaved frames the cache directory refuses fill the cache's window and
    // another reader holds the one record outside it.
    enum class FrameRender { Drawn, NotCached, Unreadable, NoRoom };
    // Draws cached frame `frame` into `out` at out's own width and height, in the
    // settings' render and alpha mode, reading `source` (the texture layer as float
    // RGBA; may be empty) in the texture modes. Nothing is thrown: a frame the cache
    // cannot give, a mode without its fields (or without a texture) and an invalid mode
    // are logged at error level and leave every byte of out's pixels 0. Host's main
    // thread, one call at a time; the passes share their rows out on the row team and
    // give the same bits for any thread count. In steady state (same frame, texture
    // and output size) it allocates nothing.
    FrameRender render(int frame, ImageBuffer* out, ImageBuffer* source,
                       const RenderSettings* settings);
    // Draws cached frame `frame` for a run's preview into previewImage, sized to
    // renderImage's width and height (the run sizes renderImage to the layer when it
    // opens its preview): the bytes and the answer of render into renderImage followed
    // by convertPreviewImage. Where the field image has that size and the mode is
    // neither blurred nor refracted the pass writes the bytes straight from the fields
    // and renderImage is left as it was; otherwise the frame goes through renderImage
    // in float. A frame not drawn leaves every byte of previewImage 0. The run's worker
    // thread, one call at a time; no allocation in steady state.
    FrameRender renderPreview(int frame, ImageBuffer* source, const RenderSettings* settings);
    // Minimum, maximum and mean of the grid's non-zero finite cells (NaN and infinite
    // cells are skipped too), all 0 when there is none. The sum runs in double over
    // fixed blocks of cells, so the mean has the same bits for any thread count.
    static void gridStatistics(const fmr::FloatGrid& grid, float* minimum, float* maximum,
                               float* mean);

    // Float RGBA copy of the texture layer, handed to render as its source.
    ImageBuffer sourceImage;
    // Float RGBA result of render: copied out by smart render; the preview's size, and
    // its float frame where renderPreview cannot write bytes straight from the fields.
    ImageBuffer renderImage;
    // Render parameters of the current smart render.
    RenderSettings renderSettings;
    // Work storage of render, kept between calls and resized only when a size changes:
    // the field image of the modes that do not read the texture (its own buffer, so the
    // texture conversion's resizing of sourceImage never reallocates it), the field
    // image of the texture modes, the blurred image (exchanged with the field image
    // after the blur), the texture's levels, the refraction's taps, scratch grid and
    // smoothed velocity, and the colour gradients in flat form.
    ImageBuffer fieldImage;
    ImageBuffer textureImage;
    ImageBuffer blurImage;
    TexturePyramid texturePyramid;
    fmr::FloatGrid refractionTaps;
    fmr::FloatGrid refractionScratch;
    fmr::FloatGrid refractionU;
    fmr::FloatGrid refractionV;
    RenderGradients renderGradients;

    // A run that smart render started while the render queue renders was aborted
    // (main thread only).
    bool queueRunAborted = false;
    // How far the render queue last found the disk cache valid (main thread only).
    DiskCacheScanMemo diskCacheScan;

private:
    // Made after the simulation, whose frame cache it places; gone before it.
    std::unique_ptr<CacheDirectory> cacheDirectory_;

    void createPanelWidgets();
    void deletePanelWidgets() noexcept;

protected:
    // One frame of the simulation, with this context as its progress receiver.
    void simulateStep() override;
    // Posts the step's user event to the preview window of the run; with no window
    // (no run on screen) there is nobody to tell.
    void postStepEvent(int kind) override;
    // Signals "the step failed" to the preview through its path that cannot fail.
    void wakeMainThread() noexcept override;
};

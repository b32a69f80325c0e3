// The plug-in context's side of a run's preview: the window it owns, the modal loop,
// the upload of the last rendered frame and the worker's reports.

#include <algorithm>
#include <cstdint>

#include "host/PluginContext.h"
#include "runtime/Parallel.h"

void PluginContext::createPreviewWindow(SimulationHost* host, const char* title, int x, int y,
                                        int width, int height) {
    previewWindow.reset();
    previewWindow = std::make_unique<PreviewWindow>(host, x, y, width, height, title);
}

bool PluginContext::runPreview() { return previewWindow && previewWindow->open(); }

bool PluginContext::drawPreview() {
    if (!previewWindow || !previewWindow->isOpen()) return false;
    previewWindow->makeCurrent();
    previewWindow->uploadImageRGBA8(previewImage);
    previewWindow->restoreContext();
    previewWindow->invalidate();
    return true;
}

void PluginContext::convertPreviewImage() {
    const ImageBuffer& in = renderImage;
    previewImage.resize(in.width, in.height, 4);
    const std::int64_t rows = in.pixels.data ? in.height : 0;
    fmr::forEachRow(0, rows, std::size_t(in.width) * 4, [=, this, &in](std::int64_t y) {
        const float* src = in.floatRow(std::uint32_t(y));
        std::uint8_t* dst = previewImage.byteRow(std::uint32_t(y));
        for (std::uint32_t i = 0; i < 4 * in.width; ++i) {
            const float v = src[i];
            // NaN and values below 0 give 0.
            dst[i] = v > 0.0f ? std::uint8_t(std::min(v, 1.0f) * 255.0f + 0.5f) : 0;
        }
    });
}

void PluginContext::postStepEvent(int kind) {
    if (previewWindow) previewWindow->postUserEvent(std::uint32_t(kind));
}

void PluginContext::wakeMainThread() noexcept {
    if (previewWindow) previewWindow->signalUserEvent(1);
}

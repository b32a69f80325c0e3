// The plug-in context's side of a run's preview: the window it owns, the modal loop,
// the upload of the last rendered frame and the worker's reports.

#include <cstdint>

#include "host/PluginContext.h"
#include "render/PreviewPixels.h"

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

void PluginContext::convertPreviewImage() { convertToPreview8(renderImage, previewImage); }

void PluginContext::postStepEvent(int kind) {
    if (previewWindow) previewWindow->postUserEvent(std::uint32_t(kind));
}

void PluginContext::wakeMainThread() noexcept {
    if (previewWindow) previewWindow->signalUserEvent(1);
}

// The panel widgets of a context: made before the simulation, gone before it.

#include "host/PluginContext.h"

// Each widget is made with rootWidget as parent. If one constructor throws, deletePanelWidgets
// removes those already made (the rest are still null) and the exception passes on.
void PluginContext::createPanelWidgets() {
    try {
        densityColorUI = new fmr::ColorGradientUI(&rootWidget);
        temperatureColorUI = new fmr::ColorGradientUI(&rootWidget);
        fuelColorUI = new fmr::ColorGradientUI(&rootWidget);
        simControlUI = new fmr::SimControlUI(&rootWidget);
        cachePathUI = new fmr::CachePathUI(&rootWidget);
    } catch (...) {
        deletePanelWidgets();
        throw;
    }
}

// Deletes in creation order and nulls each pointer, so a second call deletes nothing twice.
void PluginContext::deletePanelWidgets() noexcept {
    delete densityColorUI;
    densityColorUI = nullptr;
    delete temperatureColorUI;
    temperatureColorUI = nullptr;
    delete fuelColorUI;
    fuelColorUI = nullptr;
    delete simControlUI;
    simControlUI = nullptr;
    delete cachePathUI;
    cachePathUI = nullptr;
}

#include "host/PluginContext.h"

#include <mutex>
#include <unordered_set>

#include "host/TemporaryFolders.h"
#include "runtime/Log.h"

namespace {

// Contexts alive in this process. Registered at the end of construction and removed
// at the start of destruction, always on the host's main thread; the lock only keeps
// the set whole should a lookup come from elsewhere.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

std::unordered_set<const PluginContext*>& registry() {
    static std::unordered_set<const PluginContext*> contexts;
    return contexts;
}

}  // namespace

PluginContext::PluginContext() {
    createPanelWidgets();
    try {
        simulation = std::make_unique<fmr::Simulation2D>();
        cacheDirectory_ =
            std::make_unique<CacheDirectory>(simulation->frameCache, TemporaryFolders::process());
    } catch (...) {
        simulation.reset();
        deletePanelWidgets();
        throw;
    }
    try {
        std::lock_guard<std::mutex> guard(registryMutex());
        registry().insert(this);
    } catch (...) {
        cacheDirectory_.reset();
        simulation.reset();
        deletePanelWidgets();
        throw;
    }
}

PluginContext::~PluginContext() {
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        registry().erase(this);
    }
    fmr::logLineNoThrow(fmr::logDebug, "PluginContext d'tor");
    deletePanelWidgets();
    // A temporary directory goes with its frames; the frame cache then stops its I/O
    // worker, and a kept directory receives every frame still unsaved in RAM.
    cacheDirectory_.reset();
    simulation.reset();
}

bool PluginContext::isLive(const PluginContext* context) noexcept {
    if (!context) return false;
    std::lock_guard<std::mutex> guard(registryMutex());
    return registry().count(context) != 0;
}

void PluginContext::simulateStep() { simulation->update(this); }

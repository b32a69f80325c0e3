#include "Simulate.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "PanelSession.h"
#include "ProjectSession.h"

namespace fmrhost {

namespace {

// Parameter indices and button positions of the effect's two panels, in the
// coordinates of the parameter's area: "update" of the Simulation Control panel
// (index 1), "Save As..." of the Disk Cache panel (index 5); each button is 60 × 20,
// pressed at its middle.
constexpr int32_t kSimulationControl = 1;
constexpr int kUpdateX = 3 + 30, kUpdateY = 26 + 10;
constexpr int kSaveAsX = 129 + 30, kSaveAsY = 3 + 10;

// The instance's cache directory as its saved sequence data names it.
std::string savedCacheDirectory(const std::vector<std::vector<uint8_t>>& flats) {
    if (flats.empty()) return std::string();
    return flatSequenceCachePath(flats.front()).value_or(std::string());
}

// Saves the project and brings the (now flat) instances back to life; the first
// instance's cache directory is returned.
std::string saveAndReopen(Host& host, const std::vector<EffectInstance*>& instances) {
    const std::string cache = savedCacheDirectory(saveProject(host, instances));
    for (EffectInstance* fx : instances) {
        const PF_Err err = host.sequenceResetup(*fx);
        if (err)
            throw std::runtime_error("sequence resetup failed with error " + std::to_string(err));
    }
    return cache;
}

}  // namespace

int64_t countCacheFrames(const std::string& directory) {
    int64_t frames = 0;
    for (;; ++frames) {
        char name[64];
        std::snprintf(name, sizeof name, "/fmr_sim_cache_%010lld.bcf",
                      static_cast<long long>(frames));
        std::error_code ignored;
        if (directory.empty() || !std::filesystem::is_regular_file(directory + name, ignored))
            return frames;
    }
}

int simulateProject(Host& host, const std::string& projectPath,
                    const std::optional<std::string>& cacheDir, std::ostream& out,
                    std::ostream& err) {
    const std::vector<EffectInstance*> instances = openProject(host, projectPath);
    if (instances.empty()) {
        err << "fmr-host: the project has no effect to simulate\n";
        return 1;
    }
    EffectInstance& fx = *instances.front();

    if (cacheDir) {
        host.dialogs().addScriptLine("folder " + *cacheDir);
        clickPanel(host, fx, kDiskCacheParam, kSaveAsX, kSaveAsY, std::nullopt);
    }
    // The directory in use, as the panel shows it, and the one the project keeps.
    const std::string kept = saveAndReopen(host, instances);
    out << "cache: " << describeCache(readDiskCachePanel(host, fx), kept) << std::endl;

    // The status line of each frame the run finishes, as the preview shows it (its first
    // line tells where the run starts, before any frame is done).
    std::string lastTitle;
    int32_t firstShown = -1, lastShown = -1;
    host.windows().setTitleObserver([&](int32_t, const std::string& title) {
        if (title == lastTitle) return;
        lastTitle = title;
        int shown = 0, total = 0;
        if (std::sscanf(title.c_str(), "%d/%d", &shown, &total) != 2 || shown == lastShown) return;
        lastShown = shown;
        if (firstShown < 0)
            firstShown = shown;
        else
            out << title << std::endl;
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        clickPanel(host, fx, kSimulationControl, kUpdateX, kUpdateY, std::nullopt);
    } catch (...) {
        host.windows().setTitleObserver(nullptr);
        throw;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    host.windows().setTitleObserver(nullptr);

    // The frames are counted where the run put them, once the save has written every
    // one (a temporary directory lasts until fmr-host ends).
    const DiskCachePanel inUse = readDiskCachePanel(host, fx);
    const std::vector<std::vector<uint8_t>> flats = saveProject(host, instances);
    const int64_t frames = countCacheFrames(inUse.directory);
    const int32_t finished = firstShown < 0 ? 0 : lastShown - firstShown;
    out << "finished " << finished << (finished == 1 ? " frame" : " frames") << " in " << seconds
        << " s; " << frames << " frames in " << describeCache(inUse, savedCacheDirectory(flats))
        << "; project saved to " << host.project().path << std::endl;
    return 0;
}

}  // namespace fmrhost

#include "Simulate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "EffectAlerts.h"
#include "PanelSession.h"
#include "ProjectSession.h"
#include "RunProgress.h"
#include "RunStatusLines.h"
#include "StopSignals.h"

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

// Saves the project and brings the (now flat) instances back to life. A file that
// cannot be written does not keep the run from going on: the save at its end tells it.
ProjectSave saveAndReopen(Host& host, const std::vector<EffectInstance*>& instances) {
    ProjectSave save = saveProjectToTellAfter(host, instances);
    for (EffectInstance* fx : instances) {
        const PF_Err err = host.sequenceResetup(*fx);
        if (err)
            throw std::runtime_error("sequence resetup failed with error " + std::to_string(err));
    }
    return save;
}

// Why frames were not stored, as the run's alert says it ("N simulated frames could
// not be stored: REASON.\n..."): the reason, else the last alert's first line.
std::string notStoredReason(const std::vector<std::string>& alerts) {
    const std::string marker = "could not be stored: ";
    for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
        const size_t at = it->find(marker);
        if (at == std::string::npos) continue;
        const size_t from = at + marker.size();
        const size_t end = it->find(".\n", from);
        return it->substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
    return alerts.empty() ? "no reason given" : firstLine(alerts.back());
}

// The folders above `directory` that do not exist yet are made, as a person makes a
// new folder in the chooser before choosing it; the effect itself makes only the
// folder it is handed.
void makeFoldersAbove(const std::string& directory, std::ostream& out) {
    const std::filesystem::path parent = std::filesystem::path(directory).parent_path();
    std::error_code error;
    if (parent.empty() || std::filesystem::is_directory(parent, error)) return;
    std::filesystem::create_directories(parent, error);
    if (error)
        throw std::runtime_error("cannot make the folder " + parent.string() + ": " +
                                 error.message());
    out << "created folder " << parent.string() << std::endl;
}

bool sameFolder(const std::string& a, const std::string& b) {
    std::error_code error;
    return !a.empty() && std::filesystem::equivalent(a, b, error);
}

// The text of the last confirmation the command's answers cancelled since the
// `from`th ("" for none): a "Save As..." onto a folder of old frames asks before it
// replaces them, and nothing else says why the frames did not go.
std::string cancelledConfirmSince(const DialogService& dialogs, size_t from) {
    const std::vector<DialogService::Record> asked = dialogs.records(DialogService::Kind::Confirm);
    std::string text;
    for (size_t i = from; i < asked.size(); ++i)
        if (asked[i].answer == "cancel") text = firstLine(asked[i].text);
    return text;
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

RunSummary summarizeRun(const RunEnd& end) {
    // The run's frames are 0 up to the last one reached: those not in the directory
    // now were lost. An alert during the run means it failed.
    const int64_t notStored = std::max<int64_t>(0, end.reached - end.inDirectory);
    std::ostringstream line;
    line << "finished " << end.finished << (end.finished == 1 ? " frame" : " frames") << " in "
         << end.seconds << " s; " << end.inDirectory << " frames in " << end.cache;
    if (notStored > 0)
        line << "; " << notStored << (notStored == 1 ? " frame" : " frames") << " not stored ("
             << notStoredReason(end.alerts) << ")";
    else if (!end.alerts.empty())
        line << "; the run failed (" << firstLine(end.alerts.back()) << ")";
    if (end.stopSignal != 0) line << "; stopped by " << stopSignalName(end.stopSignal);
    line << (end.projectSaved ? "; project saved to " : "; project not saved to ")
         << end.projectPath;
    const int status = end.stopSignal != 0                    ? stoppedExitStatus(end.stopSignal)
                       : notStored > 0 || !end.alerts.empty() ? 1
                                                              : 0;
    return {line.str(), status};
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

    // "Save As..." onto the folder in use already keeps the frames there, and fails
    // (an alert) when the folder cannot be had alone for the run.
    bool saveAsFailed = false;
    std::string previous;   // the folder in use before it
    std::string cancelled;  // a confirmation it asked that was cancelled
    if (cacheDir) {
        previous = readDiskCachePanel(host, fx).directory;
        makeFoldersAbove(*cacheDir, out);
        host.dialogs().addScriptLine("folder " + *cacheDir);
        const size_t alertsBefore = alertsShown(host.dialogs());
        const size_t confirmsBefore = host.dialogs().records(DialogService::Kind::Confirm).size();
        clickPanel(host, fx, kDiskCacheParam, kSaveAsX, kSaveAsY, std::nullopt);
        saveAsFailed = !failureAlertsSince(host.dialogs(), alertsBefore).empty();
        cancelled = cancelledConfirmSince(host.dialogs(), confirmsBefore);
    }
    // The directory in use, as the panel shows it, and the one the project keeps.
    const ProjectSave first = saveAndReopen(host, instances);
    const DiskCachePanel before = readDiskCachePanel(host, fx);
    out << "cache: " << describeCache(before, savedCacheDirectory(first.flats)) << std::endl;
    // A run whose frames were asked for in a folder they cannot go to is not started:
    // they would be simulated into a temporary folder that goes with this process.
    // Frames that went, into a folder that cannot say they are the project's, are not
    // simulated on either: the folder is the user's to see to.
    if (cacheDir && (saveAsFailed || !sameFolder(before.directory, *cacheDir))) {
        if (!sameFolder(previous, *cacheDir) && sameFolder(before.directory, *cacheDir))
            err << "fmr-host: the frames went into " << *cacheDir
                << ", which cannot be marked as theirs (the alert above says why); nothing "
                   "was simulated"
                << std::endl;
        else if (!saveAsFailed && !cancelled.empty())
            err << "fmr-host: the frames cannot go into " << *cacheDir << " (\"" << cancelled
                << "\" was cancelled; --confirm ok answers it); nothing was simulated" << std::endl;
        else
            err << "fmr-host: the frames cannot go into " << *cacheDir
                << " (the alert above says why); nothing was simulated" << std::endl;
        return tellNotSaved(first, 1, err);
    }

    // The status line of each frame the run finishes, as the preview shows it. A stop
    // asked for before the run starts none.
    const size_t alertsBefore = alertsShown(host.dialogs());
    const auto start = std::chrono::steady_clock::now();
    RunProgress progress;
    {
        const RunStatusLines lines(host.windows(), out);
        if (stopSignal() == 0)
            clickPanel(host, fx, kSimulationControl, kUpdateX, kUpdateY, std::nullopt);
        progress = lines.progress();
    }
    RunEnd end;
    end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The frames are counted where the run put them (the directory in use, as the
    // panel shows it), once the save has written every one; a temporary directory
    // lasts until fmr-host ends.
    const DiskCachePanel inUse = readDiskCachePanel(host, fx);
    const ProjectSave saved = saveProjectToTellAfter(host, instances);
    end.finished = progress.finished();
    end.reached = std::max(progress.lastShown(), 0);
    end.inDirectory = countCacheFrames(inUse.directory);
    end.cache = describeCache(inUse, savedCacheDirectory(saved.flats));
    end.alerts = failureAlertsSince(host.dialogs(), alertsBefore);
    end.stopSignal = stopSignal();
    end.projectPath = host.project().path;
    end.projectSaved = saved.notSaved.empty();
    const RunSummary summary = summarizeRun(end);
    stopSummaryStream(out, err) << summary.line << std::endl;
    return tellNotSaved(saved, summary.status, err);
}

}  // namespace fmrhost

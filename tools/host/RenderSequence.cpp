#include "RenderSequence.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "EffectAlerts.h"
#include "ExrIO.h"
#include "PngIO.h"
#include "ProjectSession.h"
#include "RunProgress.h"
#include "RunStatusLines.h"
#include "StopSignals.h"

namespace fmrhost {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool parseCount(std::string_view text, int64_t* value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && *value >= 0;
}

// The run a frame starts, told while it goes on: first which frames it simulates, then
// its preview's status line ("simulated 12/100 - 1. Input - ..., 00:00:04 left"),
// rewritten in place on a terminal, else a line at each tenth of the layer.
class RunReport {
public:
    RunReport(std::ostream& out, bool inPlace, int64_t frame)
        : out_(out), inPlace_(inPlace), frame_(frame) {}

    void title(const std::string& title) {
        const bool wasStarted = progress_.started();
        const bool finished = progress_.advance(title);
        if (!wasStarted && progress_.started()) {
            out_ << "frame " << frame_ << " is not in the cache: simulating frames "
                 << progress_.firstShown() << " to " << progress_.total() - 1 << " first\n"
                 << std::flush;
            tenth_ = tenthOf(progress_.firstShown());
        }
        if (!finished) return;
        if (inPlace_) {
            out_ << "\rsimulated " << title << "\033[K" << std::flush;
            lineShown_ = true;
        } else if (tenthOf(progress_.lastShown()) > tenth_) {
            tenth_ = tenthOf(progress_.lastShown());
            out_ << "simulated " << title << '\n' << std::flush;
        }
    }

    // The run is over: the line rewritten in place goes.
    void end() {
        if (lineShown_) out_ << "\r\033[K" << std::flush;
        lineShown_ = false;
    }

private:
    int64_t tenthOf(int32_t shown) const {
        return progress_.total() > 0 ? int64_t(shown) * 10 / progress_.total() : 0;
    }

    std::ostream& out_;
    const bool inPlace_;
    const int64_t frame_;
    RunProgress progress_;
    int64_t tenth_ = 0;
    bool lineShown_ = false;
};

// The host's render of one frame in the queue's state, its run (if it starts one)
// reported as it goes.
PF_Err renderInQueue(Host& host, EffectInstance& fx, int64_t frame, const RenderRequest& request,
                     bool progressInPlace, std::ostream& out, std::unique_ptr<World>* world) {
    RunReport report(out, progressInPlace, frame);
    // The queue's state and the report last as long as the render, however it ends.
    struct Rendering {
        Host& host;
        RunReport& report;
        ~Rendering() {
            host.setRenderQueueState(AEGP_RenderQueueState_STOPPED);
            host.windows().setTitleObserver(nullptr);
            report.end();
        }
    } rendering{host, report};
    host.windows().setTitleObserver(
        [&report](int32_t, const std::string& title) { report.title(title); });
    host.setRenderQueueState(AEGP_RenderQueueState_RENDERING);
    return host.render(fx, frame, request, world);
}

// A frame's "failed" line in the list, with why when it is more than the effect's error
// (which goes to standard error): "frame 12  0.036 s  failed  cannot write …: REASON".
void tellFailed(int64_t frame, Clock::time_point start, const std::string& why, std::ostream& out) {
    char line[64];
    std::snprintf(line, sizeof line, "frame %lld  %.3f s  failed", static_cast<long long>(frame),
                  secondsSince(start));
    out << line << (why.empty() ? "" : "  ") << why << '\n' << std::flush;
}

// One frame: rendered in the queue's state, then written. True when written.
bool renderFrame(Host& host, EffectInstance& fx, const RenderSequenceOptions& options,
                 int64_t frame, std::ostream& out, std::ostream& err, bool* simulated) {
    const Clock::time_point start = Clock::now();
    const size_t runsBefore = host.windows().records().size();
    RenderRequest request;
    request.depth = options.depth;
    std::unique_ptr<World> world;
    const PF_Err e = renderInQueue(host, fx, frame, request, options.progressInPlace, out, &world);
    *simulated = host.windows().records().size() != runsBefore;
    if (e != PF_Err_NONE || !world) {
        err << "fmr-host: frame " << frame << ": render failed with error " << e << '\n';
        tellFailed(frame, start, "", out);
        return false;
    }
    const std::string file = frameFileName(options, frame);
    try {
        if (options.depth == 32)
            writeExr(file, world->toImage());
        else
            writePng(file, world->toImage(), options.depth);
    } catch (const std::exception& x) {
        err << "fmr-host: frame " << frame << ": " << x.what() << '\n';
        tellFailed(frame, start, x.what(), out);
        return false;
    }
    char line[160];
    std::snprintf(line, sizeof line, "frame %lld  %.3f s  %s  %s\n", static_cast<long long>(frame),
                  secondsSince(start), *simulated ? "simulated" : "cache", file.c_str());
    out << line << std::flush;
    return true;
}

bool makeOutputFolder(const std::string& folder, std::ostream& err) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) err << "fmr-host: cannot make " << folder << ": " << made.message() << '\n';
    return !made;
}

// Which frames are rendered, and where; a range cut at the layer's end says so first.
void announceFrames(const RenderSequenceOptions& options, const LayerFrames& range,
                    std::ostream& out) {
    if (range.cut)
        out << "the layer has frames 0 to " << range.last << ": --frames " << options.first << ':'
            << options.last << " stops at frame " << range.last << '\n';
    out << "rendering frames " << range.first << " to " << range.last << " into "
        << options.outputDirectory << '\n'
        << std::flush;
}

struct FramesRendered {
    int64_t written = 0, failed = 0, simulated = 0;
    int64_t next = 0;  // the first frame not rendered (past the range when none)
};

// Every frame of the range, until a signal stops the run that goes on as Escape does
// (WindowService) and the frames after it; what was rendered stays.
FramesRendered renderFrames(Host& host, EffectInstance& fx, const RenderSequenceOptions& options,
                            const LayerFrames& range, std::ostream& out, std::ostream& err) {
    FramesRendered rendered;
    for (rendered.next = range.first; rendered.next <= range.last && stopSignal() == 0;
         ++rendered.next) {
        bool ran = false;
        if (renderFrame(host, fx, options, rendered.next, out, err, &ran))
            ++rendered.written;
        else
            ++rendered.failed;
        rendered.simulated += ran ? 1 : 0;
    }
    return rendered;
}

// The summary line, and what a signal stopped; the exit status. A stop's summary that
// standard output cannot take (closed by the caller, or gone) goes to standard error:
// it says which frames were not rendered.
int reportRendered(const FramesRendered& rendered, const RenderSequenceOptions& options,
                   const LayerFrames& range, double seconds, std::ostream& toOut,
                   std::ostream& err) {
    std::ostream& out = stopSummaryStream(toOut, err);
    char tail[96];
    std::snprintf(tail, sizeof tail, ", %lld failed, %lld simulation runs, %.1f s\n",
                  static_cast<long long>(rendered.failed),
                  static_cast<long long>(rendered.simulated), seconds);
    out << rendered.written << (rendered.written == 1 ? " frame" : " frames") << " written to "
        << options.outputDirectory << tail;
    if (const int signal = stopSignal()) {
        out << "stopped by " << stopSignalName(signal);
        if (rendered.next <= range.last)
            out << ": frames " << rendered.next << " to " << range.last << " not rendered";
        out << '\n';
        return stoppedExitStatus(signal);
    }
    return rendered.failed == 0 && range.last >= range.first ? 0 : 1;
}

// The project saved after its render, only when there is something new to record (a
// render of a finished folder records nothing, and runs where the project cannot be
// written); the built-in scene is not saved. A save that fails is told after the summary.
ProjectSave saveRendered(Host& host, const std::vector<EffectInstance*>& instances) {
    if (host.project().path.empty()) return ProjectSave{};
    return saveProjectToTellAfter(host, instances, nullptr, ProjectWrite::WhenChanged);
}

}  // namespace

bool parseFrameRange(const std::string& text, int64_t* first, int64_t* last) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    int64_t a = 0, b = 0;
    if (!parseCount(std::string_view(text).substr(0, colon), &a) ||
        !parseCount(std::string_view(text).substr(colon + 1), &b) || a > b)
        return false;
    *first = a;
    *last = b;
    return true;
}

LayerFrames framesToRender(const RenderSequenceOptions& options, int64_t layerFrames) {
    const int64_t layerLast = layerFrames - 1;
    const bool toTheEnd = options.last < options.first;
    LayerFrames frames;
    frames.first = options.first;
    frames.outside = options.first > layerLast;
    frames.cut = !toTheEnd && !frames.outside && options.last > layerLast;
    frames.last = toTheEnd ? layerLast : std::min(options.last, layerLast);
    return frames;
}

std::string frameFileName(const RenderSequenceOptions& options, int64_t frame) {
    char name[48];
    std::snprintf(name, sizeof name, "/frame_%05lld.%s", static_cast<long long>(frame),
                  options.depth == 32 ? "exr" : "png");
    return options.outputDirectory + name;
}

int renderSequence(Host& host, const std::string& projectPath, const RenderSequenceOptions& options,
                   std::ostream& out, std::ostream& err) {
    if (!World::validDepth(options.depth)) {
        err << "fmr-host: --depth must be 8, 16 or 32\n";
        return 2;
    }
    const Clock::time_point start = Clock::now();
    const std::vector<EffectInstance*> instances = openProject(host, projectPath);
    if (instances.empty()) {
        err << "fmr-host: the project has no effect to render\n";
        return 1;
    }
    const LayerFrames range = framesToRender(options, host.project().durationFrames);
    if (range.outside) {
        err << "fmr-host: frames from " << range.first
            << " start past the layer's end: it has frames 0 to "
            << host.project().durationFrames - 1 << '\n';
        return 2;
    }
    if (!makeOutputFolder(options.outputDirectory, err)) return 1;
    announceFrames(options, range, out);
    const size_t alertsBefore = alertsShown(host.dialogs());
    const FramesRendered rendered =
        renderFrames(host, *instances.front(), options, range, out, err);
    const ProjectSave saved = saveRendered(host, instances);
    const std::vector<std::string> failures = failureAlertsSince(host.dialogs(), alertsBefore);
    int status = reportRendered(rendered, options, range, secondsSince(start), out, err);
    if (!failures.empty()) {
        // The summary says which frames were written; this says what else failed.
        err << "fmr-host: the effect reported a failure during the render ("
            << firstLine(failures.back()) << ")\n";
        if (status == 0) status = 1;
    }
    return tellNotSaved(saved, status, err);
}

}  // namespace fmrhost

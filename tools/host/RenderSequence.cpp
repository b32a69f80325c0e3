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

#include "ExrIO.h"
#include "PngIO.h"
#include "ProjectSession.h"
#include "RunProgress.h"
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
                 << progress_.firstShown() << " to " << progress_.total() - 1 << " first\n";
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
        char line[96];
        std::snprintf(line, sizeof line, "frame %lld  %.3f s  failed\n",
                      static_cast<long long>(frame), secondsSince(start));
        out << line << std::flush;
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
        return false;
    }
    char line[160];
    std::snprintf(line, sizeof line, "frame %lld  %.3f s  %s  %s\n", static_cast<long long>(frame),
                  secondsSince(start), *simulated ? "simulated" : "cache", file.c_str());
    out << line << std::flush;
    return true;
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
    const int64_t layerFrames = host.project().durationFrames;
    const LayerFrames range = framesToRender(options, layerFrames);
    if (range.outside) {
        err << "fmr-host: frames from " << options.first
            << " start past the layer's end: it has frames 0 to " << layerFrames - 1 << '\n';
        return 2;
    }
    std::error_code made;
    std::filesystem::create_directories(options.outputDirectory, made);
    if (made) {
        err << "fmr-host: cannot make " << options.outputDirectory << ": " << made.message()
            << '\n';
        return 1;
    }

    if (range.cut)
        out << "the layer has frames 0 to " << range.last << ": --frames " << options.first << ':'
            << options.last << " stops at frame " << range.last << '\n';
    const int64_t last = range.last;
    out << "rendering frames " << options.first << " to " << last << " into "
        << options.outputDirectory << '\n'
        << std::flush;
    int64_t written = 0, failed = 0, simulated = 0;
    // A signal stops the run that goes on as Escape does (WindowService) and the
    // frames after it; what was rendered stays, and the project is saved.
    int64_t frame = options.first;
    for (; frame <= last && stopSignal() == 0; ++frame) {
        bool ran = false;
        if (renderFrame(host, *instances.front(), options, frame, out, err, &ran))
            ++written;
        else
            ++failed;
        simulated += ran ? 1 : 0;
    }
    if (!host.project().path.empty()) saveProject(host, instances);

    char summary[200];
    std::snprintf(summary, sizeof summary,
                  "%lld frames written to %s, %lld failed, %lld simulation runs, %.1f s\n",
                  static_cast<long long>(written), options.outputDirectory.c_str(),
                  static_cast<long long>(failed), static_cast<long long>(simulated),
                  secondsSince(start));
    out << summary;
    if (const int signal = stopSignal()) {
        out << "stopped by " << stopSignalName(signal);
        if (frame <= last) out << ": frames " << frame << " to " << last << " not rendered";
        out << '\n';
        return stoppedExitStatus(signal);
    }
    return failed == 0 && last >= options.first ? 0 : 1;
}

}  // namespace fmrhost

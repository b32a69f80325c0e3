#include "RenderSequence.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "ExrIO.h"
#include "PngIO.h"
#include "ProjectSession.h"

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

// One frame: rendered in the queue's state, then written. True when written.
bool renderFrame(Host& host, EffectInstance& fx, const RenderSequenceOptions& options,
                 int64_t frame, std::ostream& out, std::ostream& err, bool* simulated) {
    const Clock::time_point start = Clock::now();
    const size_t runsBefore = host.windows().records().size();
    RenderRequest request;
    request.depth = options.depth;
    std::unique_ptr<World> world;
    host.setRenderQueueState(AEGP_RenderQueueState_RENDERING);
    const PF_Err e = host.render(fx, frame, request, &world);
    host.setRenderQueueState(AEGP_RenderQueueState_STOPPED);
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
    // The first frame that the cache does not hold runs the simulation before it
    // returns; say so, or the command looks stuck for minutes.
    out << "rendering frames " << options.first << " to " << last << " into "
        << options.outputDirectory
        << " (a frame not in the cache first runs the simulation: that one takes a while)\n"
        << std::flush;
    int64_t written = 0, failed = 0, simulated = 0;
    for (int64_t frame = options.first; frame <= last; ++frame) {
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
    return failed == 0 && last >= options.first ? 0 : 1;
}

}  // namespace fmrhost

#include "host/DiskCacheScan.h"

#include <algorithm>
#include <optional>

#include "runtime/Log.h"
#include "sim/FrameCheck.h"
#include "sim/FrameHeaders.h"

namespace {

// What the scan learns of a sound frame file.
struct FrameFileFacts {
    std::int64_t time = 0;  // modification time
    fmr::FrameFacts frame;
};

// Why the file at `path` is not the run's frame that starts at `start` and holds
// `runTypes` (0: not known), or "" when it is (with its facts). `missing` tells a name
// with no file at all, the plain end of the frames, from one that cannot be used.
std::string unsoundFrameFile(const char* path, const Rational& start, const fmr::FrameShape& shape,
                             fmr::GridTypeSet runTypes, FrameFileFacts& facts,
                             bool* missing = nullptr) {
    const std::string why = fmr::readFrameHeaders(path, shape, facts.frame, &facts.time, missing);
    if (!why.empty()) return why;
    const char* mismatch = fmr::frameMismatch(facts.frame, start, runTypes);
    return mismatch ? mismatch : "";
}

// The file of `frame` in the cache directory `path`.
ByteBuffer frameFile(fmr::BufferedFieldStream<float>& cache, const std::string& path, int frame) {
    ByteBuffer name = ByteBuffer::fromText(path);
    cache.frameFileName(name, frame);
    return name;
}

// Why the reach ends at `frame`, which starts at `start` (its file's facts into
// `facts`), or "" when the frame is cached.
std::string reachEnds(fmr::BufferedFieldStream<float>& cache, const std::string& path, int frame,
                      const Rational& start, const fmr::FrameShape& shape, fmr::GridTypeSet types,
                      fmr::GridTypeSet before, std::int64_t previous, FrameFileFacts& facts,
                      bool& missing) {
    const ByteBuffer file = frameFile(cache, path, frame);
    std::string why = unsoundFrameFile(file.text(), start, shape, types, facts, &missing);
    if (!why.empty()) return why;
    if (facts.time < previous)
        return "It is older than the frame before it (left of an older run).";
    // Where it starts does not tell how long it lasts: the frame after it does.
    if (const char* end = cache.endsWhereItsRunGoesOn(path, frame, facts.frame)) return end;
    if (types != 0) return "";
    // A file cut between two chunks is a sound file of fewer grids. The frames after
    // the first one a scan finds on disk are held against the run's grid set (the
    // frames before them, or the cache's own); the first one, with none known, against
    // a few of the run's frames on each side of it, as the cache holds a frame it reads.
    const char* cut = cache.cutShortAmongItsRun(path, frame, facts.frame, before);
    return cut ? cut : "";
}

}  // namespace

int scanDiskCacheFrames(fmr::BufferedFieldStream<float>& cache, int first, int last,
                        DiskCacheScanMemo* memo) {
    const int lo = std::min(first, last);
    const int hi = std::max(first, last);
    const std::string path = cache.directoryPath();
    const std::uint64_t generation = cache.fileGeneration();
    const fmr::FrameShape shape = cache.frameShape();

    int frame = lo;
    std::int64_t previous = 0;
    // The run's grid set: the cache's own, else that of the frames found valid so far;
    // 0: none known yet.
    fmr::GridTypeSet types = cache.runGridTypes();
    // Where `frame` starts: the cache knows, or the frames before it tell; none when
    // they cannot.
    std::optional<Rational> start;
    // With no grid set known, the grids of the frames before the scan's first one.
    fmr::GridTypeSet before = 0;
    std::string why;
    const bool remembered = memo && memo->directory == path && memo->generation == generation &&
                            memo->shape == shape && memo->from <= lo && memo->lastValid >= lo &&
                            !cache.diskFramesForeign();
    if (remembered) {
        frame = memo->lastValid + 1;
        previous = memo->lastTime;
        start = memo->lastEnd;
        if (types == 0) types = memo->gridTypes;
    } else {
        if (memo) *memo = DiskCacheScanMemo{path, generation, shape, lo, lo - 1, 0, {}, 0};
        start = cache.frameStart(lo, &why, types == 0 ? &before : nullptr);
    }
    // Frames confirmed by their files extend the memo; a frame held only in RAM ends
    // what is remembered (its file, when written, changes the generation anyway).
    bool extendMemo = memo != nullptr;
    for (; frame <= hi; ++frame) {
        if (!start) {
            fmr::logLine(fmr::logInfo, "Disk cache: frame ", frame, " is not cached: ", why);
            return frame;
        }
        if (cache.holdsFrame(frame)) {
            extendMemo = false;
            start = cache.frameStart(frame + 1, &why);
            continue;
        }
        // The files there are another project's frames.
        if (cache.diskFramesForeign()) return frame;
        FrameFileFacts facts;
        bool missing = false;
        why = reachEnds(cache, path, frame, *start, shape, types, before, previous, facts, missing);
        if (!why.empty()) {
            if (!missing)
                fmr::logLine(fmr::logInfo, "Disk cache: frame ", frame, " is not cached: ", why);
            return frame;
        }
        previous = facts.time;
        types = facts.frame.gridTypes;
        start = fmr::frameEnd(facts.frame);
        if (extendMemo) {
            memo->lastValid = frame;
            memo->lastTime = facts.time;
            memo->lastEnd = *start;
            memo->gridTypes = types;
        }
    }
    return hi + 1;
}

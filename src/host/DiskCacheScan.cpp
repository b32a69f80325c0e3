#include "host/DiskCacheScan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "runtime/Directory.h"
#include "runtime/Exception.h"
#include "runtime/File.h"
#include "runtime/Log.h"
#include "sim/FieldFile.h"
#include "sim/FrameCheck.h"

namespace {

// What the scan learns of a sound frame file.
struct FrameFileFacts {
    std::int64_t time = 0;  // modification time
    fmr::FrameFacts frame;
};

// Why the file at `path` is not frame `frame` of a run whose frames hold `runTypes`
// (0: not known), or "" when it is (with its facts). `missing` tells a name with no
// file at all, the plain end of the frames, from one that cannot be used.
std::string unsoundFrameFile(const char* path, int frame, const fmr::FrameShape& shape,
                             fmr::GridTypeSet runTypes, FrameFileFacts& facts,
                             bool* missing = nullptr) {
    fmr::FileImpl* file = fmr::FileImpl::create();
    fmr::FieldFile fieldFile(file);  // owns the file
    if (!fieldFile.openForReading(path)) {
        struct stat info {};
        if (missing) *missing = ::lstat(path, &info) != 0 && errno == ENOENT;
        return "Not a regular file that opens as a frame file.";
    }
    facts.time = file->modificationTime();
    fmr::FrameChunks chunks(shape);
    try {
        fmr::FieldChunkHeader header;
        while (fieldFile.readChunk(header)) {
            std::uint32_t dims[3];
            // Checks the type, the payload's size for its codec and the trailer.
            fieldFile.readFloatGridHeader(header, nullptr, dims, true);
            if (const char* why = chunks.add(header, dims[0], dims[1], dims[2])) return why;
        }
    } catch (const fmr::Exception& e) {
        return e.message;
    }
    facts.frame = chunks.facts();
    const char* why = fmr::frameMismatch(facts.frame, frame, runTypes);
    return why ? why : "";
}

// The file of `frame` in the cache directory `path`.
ByteBuffer frameFile(fmr::BufferedFieldStream<float>& cache, const std::string& path, int frame) {
    ByteBuffer name = ByteBuffer::fromText(path);
    cache.frameFileName(name, frame);
    return name;
}

// A file cut between two chunks is a sound file of fewer grids. The frames after the
// first one a scan finds on disk are held against the run's grid set (the frames
// before them, or the cache's own); the first one, with none known, is held against
// the frame after it: grids that are only a part of the next frame's grids are a
// frame that lost the rest.
bool lacksGridsOfTheNextFrame(fmr::BufferedFieldStream<float>& cache, const std::string& path,
                              int frame, const fmr::FrameShape& shape, fmr::GridTypeSet types) {
    FrameFileFacts next;
    if (!unsoundFrameFile(frameFile(cache, path, frame + 1).text(), frame + 1, shape, 0, next)
             .empty())
        return false;
    return next.frame.gridTypes != types && (next.frame.gridTypes & types) == types;
}

// Why the reach ends at `frame` (its file's facts into `facts`), or "" when the frame
// is cached.
std::string reachEnds(fmr::BufferedFieldStream<float>& cache, const std::string& path, int frame,
                      const fmr::FrameShape& shape, fmr::GridTypeSet types, std::int64_t previous,
                      FrameFileFacts& facts, bool& missing) {
    const ByteBuffer file = frameFile(cache, path, frame);
    std::string why = unsoundFrameFile(file.text(), frame, shape, types, facts, &missing);
    if (!why.empty()) return why;
    if (facts.time < previous)
        return "It is older than the frame before it (left of an older run).";
    if (types == 0 && lacksGridsOfTheNextFrame(cache, path, frame, shape, facts.frame.gridTypes))
        return "Its grids are only a part of the next frame's (a frame cut short).";
    return "";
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
    const bool remembered = memo && memo->directory == path && memo->generation == generation &&
                            memo->shape == shape && memo->from <= lo && memo->lastValid >= lo &&
                            !cache.diskFramesForeign();
    if (remembered) {
        frame = memo->lastValid + 1;
        previous = memo->lastTime;
        if (types == 0) types = memo->gridTypes;
    } else if (memo) {
        *memo = DiskCacheScanMemo{path, generation, shape, lo, lo - 1, 0, 0};
    }
    // Frames confirmed by their files extend the memo; a frame held only in RAM ends
    // what is remembered (its file, when written, changes the generation anyway).
    bool extendMemo = memo != nullptr;
    for (; frame <= hi; ++frame) {
        if (cache.holdsFrame(frame)) {
            extendMemo = false;
            continue;
        }
        // The files there are another project's frames.
        if (cache.diskFramesForeign()) return frame;
        FrameFileFacts facts;
        bool missing = false;
        const std::string why =
            reachEnds(cache, path, frame, shape, types, previous, facts, missing);
        if (!why.empty()) {
            if (!missing)
                fmr::logLine(fmr::logInfo, "Disk cache: frame ", frame, " is not cached: ", why);
            return frame;
        }
        previous = facts.time;
        types = facts.frame.gridTypes;
        if (extendMemo) {
            memo->lastValid = frame;
            memo->lastTime = facts.time;
            memo->gridTypes = types;
        }
    }
    return hi + 1;
}

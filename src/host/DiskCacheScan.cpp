#include "host/DiskCacheScan.h"

#include <algorithm>

#include "runtime/Directory.h"
#include "runtime/Exception.h"
#include "runtime/File.h"
#include "sim/FieldFile.h"

namespace {

// What the scan learns of a sound frame file.
struct FrameFileFacts {
    std::int64_t time = 0;    // modification time
    std::uint32_t types = 0;  // bit t: a grid of type t
};

// Whether the frame file at `path` is sound for frames of `shape` (see the header),
// with its facts.
bool soundFrameFile(const char* path, const fmr::FrameShape& shape, FrameFileFacts& facts) {
    fmr::FileImpl* file = fmr::FileImpl::create();
    fmr::FieldFile fieldFile(file);  // owns the file
    if (!fieldFile.openForReading(path)) return false;
    facts.time = file->modificationTime();
    facts.types = 0;
    try {
        fmr::FieldChunkHeader header;
        while (fieldFile.readChunk(header)) {
            std::uint32_t dims[3];
            // Checks the type, the payload's size for its codec and the trailer.
            fieldFile.readFloatGridHeader(header, nullptr, dims, true);
            const std::uint32_t type = std::uint32_t(1) << header.gridType;
            if ((facts.types & type) != 0 || !shape.fits(dims[0], dims[1], dims[2])) return false;
            facts.types |= type;
        }
    } catch (const fmr::Exception&) {
        return false;
    }
    return facts.types != 0;
}

// The file of `frame` in the cache directory `path`.
ByteBuffer frameFile(fmr::BufferedFieldStream<float>& cache, const std::string& path, int frame) {
    ByteBuffer name = ByteBuffer::fromText(path);
    cache.frameFileName(name, frame);
    return name;
}

// A file cut between two chunks is a sound file of fewer grids. The frames after the
// first one a scan finds on disk are held against the frame before them; that first one
// has none, so it is held against the frame after it: grids that are only a part of the
// next frame's grids are a frame that lost the rest.
bool lacksGridsOfTheNextFrame(fmr::BufferedFieldStream<float>& cache, const std::string& path,
                              int frame, const fmr::FrameShape& shape, std::uint32_t types) {
    FrameFileFacts next;
    if (!soundFrameFile(frameFile(cache, path, frame + 1).text(), shape, next)) return false;
    return next.types != types && (next.types & types) == types;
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
    std::uint32_t types = 0;  // of the frames found valid so far; 0: none yet
    const bool remembered = memo && memo->directory == path && memo->generation == generation &&
                            memo->shape == shape && memo->from <= lo && memo->lastValid >= lo;
    if (remembered) {
        frame = memo->lastValid + 1;
        previous = memo->lastTime;
        types = memo->gridTypes;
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
        FrameFileFacts facts;
        if (!soundFrameFile(frameFile(cache, path, frame).text(), shape, facts) ||
            facts.time < previous || (types != 0 && facts.types != types) ||
            (types == 0 && lacksGridsOfTheNextFrame(cache, path, frame, shape, facts.types)))
            return frame;
        previous = facts.time;
        types = facts.types;
        if (extendMemo) {
            memo->lastValid = frame;
            memo->lastTime = facts.time;
            memo->gridTypes = types;
        }
    }
    return hi + 1;
}

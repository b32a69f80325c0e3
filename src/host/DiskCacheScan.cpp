#include "host/DiskCacheScan.h"

#include <algorithm>

#include "runtime/Directory.h"
#include "runtime/File.h"
#include "sim/FieldFile.h"

namespace {

// The time of a frame file that opens as a field file; false when it does not.
bool validFrameFile(const char* path, std::int64_t* time) {
    fmr::FileImpl* file = fmr::FileImpl::create();
    fmr::FieldFile fieldFile(file);  // owns the file
    if (!fieldFile.openForReading(path)) return false;
    *time = file->modificationTime();
    fieldFile.close();
    return true;
}

}  // namespace

int scanDiskCacheFrames(fmr::BufferedFieldStream<float>& cache, int first, int last,
                        DiskCacheScanMemo* memo) {
    const int lo = std::min(first, last);
    const int hi = std::max(first, last);
    const std::string path = cache.directoryPath();
    const std::uint64_t generation = cache.fileGeneration();

    int frame = lo;
    std::int64_t previous = 0;
    const bool remembered = memo && memo->directory == path && memo->generation == generation &&
                            memo->from <= lo && memo->lastValid >= lo;
    if (remembered) {
        frame = memo->lastValid + 1;
        previous = memo->lastTime;
    } else if (memo) {
        *memo = DiskCacheScanMemo{path, generation, lo, lo - 1, 0};
    }
    // Frames confirmed by their files extend the memo; a frame held only in RAM ends
    // what is remembered (its file, when written, changes the generation anyway).
    bool extendMemo = memo != nullptr;
    ByteBuffer name;
    for (; frame <= hi; ++frame) {
        if (cache.holdsFrame(frame)) {
            extendMemo = false;
            continue;
        }
        name = ByteBuffer::fromText(path);
        cache.frameFileName(name, frame);
        std::int64_t time = 0;
        if (!validFrameFile(name.text(), &time) || time < previous) return frame;
        previous = time;
        if (extendMemo) {
            memo->lastValid = frame;
            memo->lastTime = time;
        }
    }
    return hi + 1;
}

#pragma once

// How far the frame cache reaches without a gap: the render queue asks before each
// frame whether a simulation run is needed.
//
// A frame counts as cached when the cache's RAM window holds it, or when its frame
// file exists, opens as a field file, and was written no earlier than every cached
// frame before it (a leftover file of an older run, older than its predecessor, ends
// the reach).
//
// The scan remembers, per cache, the last frame it found valid and that file's time,
// and starts from there the next time, as long as the cache has written, moved or
// deleted no frame file since (the cache's file generation) and the directory is the
// same: a queue of n frames then opens each file about once instead of n²/2 times.
//
// Threads: the host's main thread; the cache's own locks guard what it reads.

#include <cstdint>
#include <string>

#include "sim/BufferedFieldStream.h"

struct DiskCacheScanMemo {
    std::string directory;
    std::uint64_t generation = 0;
    int from = 0;        // the scan's first frame
    int lastValid = -1;  // from..lastValid were valid; below `from`: none
    std::int64_t lastTime = 0;
};

// The first frame in [min(first, last), max(first, last)] that is not cached, or
// max + 1 when all are. `memo` may be null (no memory between calls).
int scanDiskCacheFrames(fmr::BufferedFieldStream<float>& cache, int first, int last,
                        DiskCacheScanMemo* memo = nullptr);

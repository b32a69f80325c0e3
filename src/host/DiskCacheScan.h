#pragma once

// How far the frame cache reaches without a gap: the render queue asks before each
// frame whether a simulation run is needed. The frame files of a directory whose
// frames are another project's (BufferedFieldStream::diskFramesForeign) count as none.
//
// A frame counts as cached when the cache's RAM window holds it (stored by this
// simulation's run, or read whole from its file, which passed the same tests as below:
// a restart leaves nothing of the run before it, in RAM or on disk), or when its frame
// file is sound: a regular file that opens as a field file, whose chunks are whole
// (each header, size and trailer checked, the payloads passed over unread) and keep
// FrameChunks' rules (each grid type once, each grid of the size the cache's frame
// shape allows, one frame time); that is frame n of the run (frameMismatch: at least
// one grid, and the time where the run's frame n starts, which is where frame n − 1
// ends: known to the cache, told by the frame scanned before it, or, for the scan's
// first frame, by the frame files before it (BufferedFieldStream::frameStart), so a
// file of another frame under its name is not it, whatever Time Scale the run had);
// that ends where the run's frame after it starts, where the cache or the next frame
// files tell (frame 0 of any Time Scale starts at 0:
// BufferedFieldStream::endsWhereItsRunGoesOn); and holds the run's grid set, the
// cache's own when it knows it, else that of the frames before it (a frame cut at a
// chunk boundary lacks some; the scan's first frame, with nothing known, is held
// against a few of the run's frames on each side of it instead, as the cache holds a
// frame it reads, since frames cut alike in a row hold the same fewer:
// BufferedFieldStream::cutShortAmongItsRun); and that was written no earlier than
// every cached frame before it (a leftover file of an older run, older than its
// predecessor, ends the reach; equal times, as a coarse clock or a copied cache gives
// them, do not). A frame file is thus read as far as its chunk headers, a few small
// reads per grid, and the headers of the one or two frames after it: little against
// decoding and drawing the frame. What only decoding shows (a damaged payload, values
// that are not finite) the render finds out; see SmartRender. Where a file that is
// there ends the reach, the log says why.
//
// The scan remembers, per cache, the last frame it found valid, that file's time,
// where that frame ends and the frames' grid types, and starts from there the next
// time, as long as the cache has written, moved or deleted no frame file since (the
// cache's file generation) and the directory and the frame shape are the same: a queue
// of n frames then opens each file about once instead of n²/2 times.
//
// Threads: the host's main thread; the cache's own locks guard what it reads.

#include <cstdint>
#include <string>

#include "runtime/Rational.h"
#include "sim/BufferedFieldStream.h"
#include "sim/FrameShape.h"

struct DiskCacheScanMemo {
    std::string directory;
    std::uint64_t generation = 0;
    fmr::FrameShape shape;
    int from = 0;        // the scan's first frame
    int lastValid = -1;  // from..lastValid were valid; below `from`: none
    std::int64_t lastTime = 0;
    Rational lastEnd;             // where frame lastValid ends: where the next one starts
    std::uint32_t gridTypes = 0;  // bit t set: the valid frames hold grid type t
};

// The first frame in [min(first, last), max(first, last)] that is not cached, or
// max + 1 when all are. `memo` may be null (no memory between calls).
int scanDiskCacheFrames(fmr::BufferedFieldStream<float>& cache, int first, int last,
                        DiskCacheScanMemo* memo = nullptr);

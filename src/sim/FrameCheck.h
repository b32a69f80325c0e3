#pragma once

// What makes a frame file frame n of the run that asks for it. Judged alike wherever
// a frame is taken for cached: by the disk cache's scan from the chunk headers alone
// (host/DiskCacheScan), and by the frame cache for every frame it reads into RAM,
// asked for or read ahead (BufferedFieldStream), so a frame the scan would refuse
// never reaches a render through RAM.
//
// Chunk by chunk (FrameChunks): each grid type once, each grid of a size the
// simulation's frame shape allows, every chunk of one frame time.
// The frame as a whole (frameMismatch): at least one grid; the run's grid set, when
// it is known (a file cut between two chunks is a sound file of fewer grids); and the
// time stored is frame n's: n frame durations after the start of the run, the frame
// duration being positive. A frame file copied or renamed under another frame's
// number is thus refused, however sound it is.
//
// Plain values and functions; no threads. The reasons are static texts.

#include <cstdint>

#include "sim/FieldFile.h"
#include "sim/FieldFrame.h"
#include "sim/FrameShape.h"

namespace fmr {

// Bit t set: the frame holds a grid of type t (GridType ids are 1 to 23).
using GridTypeSet = std::uint32_t;

GridTypeSet gridTypesOf(const FieldFrame& frame) noexcept;

// What a frame file says of itself: its grids and the frame's time.
struct FrameFacts {
    GridTypeSet gridTypes = 0;
    double timeNumerator = 0.0;
    double timeDenominator = 1.0;
    double frameDurationNumerator = 1.0;
    double frameDurationDenominator = 1.0;
};

FrameFacts factsOf(const FieldFrame& frame) noexcept;

// The walk over one frame file's chunks, fed each chunk's header and grid size as
// they are read (before the payload, so a grid is refused before memory is taken
// for it).
class FrameChunks {
public:
    explicit FrameChunks(const FrameShape& shape) : shape_(shape) {}

    // Null when the chunk may follow the chunks before it; otherwise why not.
    const char* add(const FieldChunkHeader& header, std::uint32_t nx, std::uint32_t ny,
                    std::uint32_t nz);
    const FrameFacts& facts() const noexcept { return facts_; }

private:
    FrameShape shape_;
    FrameFacts facts_;
};

// Null when a frame with these facts is frame `frame` of a run whose frames hold the
// grids `runTypes` (0: not known, any set will do); otherwise why not.
const char* frameMismatch(const FrameFacts& facts, int frame, GridTypeSet runTypes);

}  // namespace fmr

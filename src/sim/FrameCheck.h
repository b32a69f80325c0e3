#pragma once

// What makes a frame file frame n of the run that asks for it. Judged alike wherever
// a frame is taken for cached: by the disk cache's scan from the chunk headers alone
// (host/DiskCacheScan), and by the frame cache for every frame it reads into RAM,
// asked for or read ahead (BufferedFieldStream), so a frame the scan would refuse
// never reaches a render through RAM.
//
// Chunk by chunk (FrameChunks): each grid type once, each grid of a size the
// simulation's frame shape allows, every chunk of one frame time.
// The frame as a whole (frameMismatch): at least one grid; the run's grid set, when it
// is known (a file cut between two chunks is a sound file of fewer grids; before it is
// known, the grids of a few of the run's frames around it tell: cutShortBeside,
// BufferedFieldStream::cutShortAmongItsRun); a positive frame duration; and the time
// stored is where the run's frame of that number starts: time 0 for frame 0, and for
// every later frame where the frame before it ends, its time plus its duration summed
// as the simulation's clock sums them (frameEnd, the clock's own step). A frame's
// duration is the Time Scale of its frame times the layer's frame duration, and the
// Time Scale may be keyframed like any parameter, so a frame's start follows from the
// run's frames before it alone (RunTimes: those the run stored, and those checked in
// turn from frame 0). Times only grow from frame to frame, so a frame file copied or
// renamed under another frame's number is refused, however sound it is. Its start
// does not tell how long the frame lasts (frame 0 of any Time Scale starts at 0): where
// the frame after it is told, it must start where this one ends (endMismatch;
// BufferedFieldStream::endsWhereItsRunGoesOn).
//
// Plain values and functions; no threads. The reasons are static texts.

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/Rational.h"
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

// Where a frame that starts at `start` and lasts `duration` ends: where the next frame
// starts. The simulation's clock advances by it, so a chain of frames checked by it
// holds exactly the times the run stamped them with.
Rational frameEnd(const Rational& start, const Rational& duration) noexcept;
// Where the frame of these facts ends, by its own time and duration.
Rational frameEnd(const FrameFacts& facts) noexcept;

// Null when a frame with these facts is the frame of a run that starts at `start`
// (RunTimes::startOf its number) and whose frames hold the grids `runTypes` (0: not
// known, any set will do); otherwise why not.
const char* frameMismatch(const FrameFacts& facts, const Rational& start, GridTypeSet runTypes);

// Null when a frame with these facts ends at `next`, where the run's frame after it
// starts; otherwise why not.
const char* endMismatch(const FrameFacts& facts, const Rational& next);

// Null when a frame of the grids `types` can be a whole frame of a run other frames of
// which hold `other` between them (0: none known, any set will do); otherwise why not.
// A run's frames all hold one grid set, so a frame that lacks a grid of another is one
// cut short: what tells a cut frame when the run's grid set is not known yet.
const char* cutShortBeside(GridTypeSet types, GridTypeSet other);

// What is known of one run's frame times: where each frame starts and ends, for the
// frames the run stored and those found to start where the frame before them ends.
// Frame 0 starts at time 0 and needs nothing known; any other frame starts at the time
// its run stored for it, which is where the frame before it ends (a frame whose store
// failed leaves a gap that only the frames the run stored after it bridge).
class RunTimes {
public:
    // Where frame `frame` starts: time 0 for frame 0, its own time when it is known,
    // else the end of the frame before it when that is known; none otherwise (and for
    // a negative number).
    std::optional<Rational> startOf(int frame) const;
    // Where frame `frame` ends, when that is known: the start of the frame after it when
    // the run stored that frame or a check found it to start where this one ends, else
    // its own end when the run stored it; none otherwise. The facts of a frame a check
    // found do not vouch for its end: a frame of another Time Scale starts where the
    // run's would and ends elsewhere.
    std::optional<Rational> endOf(int frame) const;
    // The highest frame number from 0 to `frame` whose start is known (0 when no other
    // is); the frames from there up to `frame` tell the rest.
    int lastKnownStart(int frame) const noexcept;
    // Frame `frame` has these facts: the run stored it, or it was found to start at
    // startOf(frame). A negative number is ignored.
    enum class Source { Checked, Stored };
    void learn(int frame, const FrameFacts& facts, Source source = Source::Checked);
    // Nothing is known any more (the run's frames are dropped, or another directory's
    // are used); epoch() grows, so that what was read before does not come back.
    void forget() noexcept;
    std::uint64_t epoch() const noexcept { return epoch_; }

private:
    struct Span {
        Rational start, end;
        bool stored = false;  // the run's own frame: its end is known too
    };
    std::vector<std::optional<Span>> frames_;  // by frame number
    std::uint64_t epoch_ = 0;
};

}  // namespace fmr

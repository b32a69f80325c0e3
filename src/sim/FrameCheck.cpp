/*
 * Implements the checks that decide whether a frame file is the asked-for frame of a run.
 * gridTypesOf turns a frame's grid types into a bit set. FrameChunks::add builds up a frame's
 * facts one chunk header at a time. frameMismatch, endMismatch and cutShortBeside then judge the
 * whole frame against what the run knows. RunTimes keeps the start and end of each frame, learned
 * from frames the run stored or frames that passed the checks, and answers where a frame must
 * start and end.
 */
#include "sim/FrameCheck.h"

#include <algorithm>
#include <cmath>

#include "runtime/GridType.h"
#include "runtime/Rational.h"

namespace fmr {

namespace {

// An unknown type maps to 0, so add refuses it and gridTypesOf leaves it out; type 3 gives bit
// value 8.
GridTypeSet bitOf(std::uint32_t type) noexcept {
    return GridType::isValid(type) ? GridTypeSet(1) << type : 0;
}

bool finite(double a, double b) noexcept { return std::isfinite(a) && std::isfinite(b); }

}  // namespace

GridTypeSet gridTypesOf(const FieldFrame& frame) noexcept {
    GridTypeSet types = 0;
    // Only the first gridCount entries count; spare entries kept from earlier frames are skipped.
    for (std::uint32_t i = 0; i < frame.gridCount; ++i) types |= bitOf(frame.entry(i).typeId);
    return types;
}

FrameFacts factsOf(const FieldFrame& frame) noexcept {
    return FrameFacts{gridTypesOf(frame), frame.timeNumerator, frame.timeDenominator,
                      frame.frameDurationNumerator, frame.frameDurationDenominator};
}

const char* FrameChunks::add(const FieldChunkHeader& header, std::uint32_t nx, std::uint32_t ny,
                             std::uint32_t nz) {
    const GridTypeSet type = bitOf(header.gridType);
    if (type == 0) return "A grid of no known type.";
    if ((facts_.gridTypes & type) != 0) return "A grid type appears twice in the frame.";
    if (!shape_.fits(nx, ny, nz)) return "A grid's size is not the simulation's.";
    const FrameFacts time{0, header.timeNumerator, header.timeDenominator,
                          header.frameDurationNumerator, header.frameDurationDenominator};
    // A chunk's bit is set only once it is accepted, so an empty set means this is the first
    // accepted chunk, and its times become the frame's.
    if (facts_.gridTypes == 0) {
        facts_ = time;
    } else if (time.timeNumerator != facts_.timeNumerator ||
               time.timeDenominator != facts_.timeDenominator ||
               time.frameDurationNumerator != facts_.frameDurationNumerator ||
               time.frameDurationDenominator != facts_.frameDurationDenominator) {
        // Times are compared as stored doubles, not as reduced fractions.
        return "Its grids are of different frame times.";
    }
    // Set last, so a refused chunk leaves the facts as they were.
    facts_.gridTypes |= type;
    return nullptr;
}

Rational frameEnd(const Rational& start, const Rational& duration) noexcept {
    return start + duration;
}

Rational frameEnd(const FrameFacts& facts) noexcept {
    return frameEnd(
        Rational::fromPair(facts.timeNumerator, facts.timeDenominator),
        Rational::fromPair(facts.frameDurationNumerator, facts.frameDurationDenominator));
}

const char* frameMismatch(const FrameFacts& facts, const Rational& start, GridTypeSet runTypes) {
    if (facts.gridTypes == 0) return "The frame holds no grids.";
    if (runTypes != 0 && facts.gridTypes != runTypes)
        return "Its grids are not those of the run's frames (a frame cut short, or of "
               "another run).";
    const Rational duration =
        Rational::fromPair(facts.frameDurationNumerator, facts.frameDurationDenominator);
    if (!finite(duration.num, duration.den) || duration.num <= 0 || duration.den <= 0)
        return "Its frame duration is not a positive time.";
    const Rational time = Rational::fromPair(facts.timeNumerator, facts.timeDenominator);
    if (!finite(time.num, time.den) || time != start)
        return "Its time is not this frame's (the file of another frame).";
    return nullptr;
}

const char* endMismatch(const FrameFacts& facts, const Rational& next) {
    if (frameEnd(facts) != next)
        return "It does not end where the run's frame after it starts (a frame of another run, "
               "of another Time Scale perhaps).";
    return nullptr;
}

const char* cutShortBeside(GridTypeSet types, GridTypeSet other) {
    // Example: types 0b110, other 0b111: other & ~types is 0b001, so this frame lacks a grid that
    // another frame holds.
    if ((other & ~types) != 0)
        return "Its grids are only a part of the run's other frames' (a frame cut short).";
    return nullptr;
}

std::optional<Rational> RunTimes::startOf(int frame) const {
    if (frame < 0) return std::nullopt;
    const std::size_t f = std::size_t(frame);
    if (f < frames_.size() && frames_[f]) return frames_[f]->start;
    // This returns before f - 1 is formed, since for frame 0 that would wrap around size_t.
    if (frame == 0) return Rational();
    // The frame before ends where this one starts, whether that frame was stored or checked.
    if (f - 1 < frames_.size() && frames_[f - 1]) return frames_[f - 1]->end;
    return std::nullopt;
}

std::optional<Rational> RunTimes::endOf(int frame) const {
    if (frame < 0) return std::nullopt;
    const std::size_t f = std::size_t(frame);
    // The next frame's start is preferred; a frame's own end counts only when the run stored that
    // frame.
    if (f + 1 < frames_.size() && frames_[f + 1]) return frames_[f + 1]->start;
    if (f < frames_.size() && frames_[f] && frames_[f]->stored) return frames_[f]->end;
    return std::nullopt;
}

int RunTimes::lastKnownStart(int frame) const noexcept {
    // The start is clamped to frames_.size(): for a frame far past the list, the first candidate
    // is the frame just after the last recorded one, whose start comes from that frame's end.
    for (int f = static_cast<int>(std::min<std::size_t>(std::max(frame, 0), frames_.size())); f > 0;
         --f)
        if (startOf(f)) return f;
    return 0;
}

void RunTimes::learn(int frame, const FrameFacts& facts, Source source) {
    if (frame < 0) return;
    // Growing the list leaves the frames in between empty, so their times stay unknown.
    if (std::size_t(frame) >= frames_.size()) frames_.resize(std::size_t(frame) + 1);
    frames_[std::size_t(frame)] =
        Span{Rational::fromPair(facts.timeNumerator, facts.timeDenominator), frameEnd(facts),
             source == Source::Stored};
}

void RunTimes::forget() noexcept {
    frames_.clear();
    // Bumping the epoch lets holders of older results see that those results are stale.
    ++epoch_;
}

}  // namespace fmr

#pragma once

// The RAM window of the frame cache: a run of consecutive frame numbers starting at
// start(), one position per frame, each position empty or holding one of the RAM
// slots. There are as many positions as slots, so an empty position always finds a
// slot on the free list. The window owns the slots' records and counts the bytes
// they hold; it decides nothing about files.
//
// Single-threaded: it takes no locks and never waits. The frame cache calls it only
// while it holds its window lock, and it alone decides which frames must be written
// before a shift, a shrink or a drop takes them out (leaving, shrinkLeaving).
// Failure modes: none beyond std::bad_alloc when slots are added.

#include "sim/FieldFrame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace fmr {

class FrameWindow {
public:
    // The window never has more slots than this, however small frames are.
    static constexpr int maxSlots = 16384;

    int size() const { return static_cast<int>(positions_.size()); }
    int start() const { return start_; }
    // frame - start() in 64-bit: the frame's position when in [0, size()).
    long long offsetOf(int frame) const { return static_cast<long long>(frame) - start_; }

    // The slot at a position (-1 when empty or out of range) and its record.
    int slotAt(int position) const;
    FieldFrame* recordAt(int position) const;
    FieldFrame* record(int slot) const { return slots_[slot].get(); }
    // The position whose slot holds `record`, or -1.
    int positionOf(const FieldFrame* record) const;

    // A free slot put at the empty `position`, its record cleared and marked as
    // being filled; null when no slot is free (never while positions and slots pair).
    FieldFrame* take(int position);
    // Empties `position`: its record is cleared and its slot is free again.
    // True when the record held a frame that was not saved.
    bool drop(int position);
    // Empties every position and starts the window at frame 0 again.
    void reset();

    // Positions [from, to) that a shift by delta takes out of the window.
    void leaving(int delta, int& from, int& to) const;
    // Moves the window by delta frames (positive: later frames), dropping the
    // leaving positions. The caller saves what must not be lost first.
    void shift(int delta);

    // Adds slots (and positions) up to `count`.
    void grow(int count);
    // The positions a shrink to `count` empties: those at or beyond count, and
    // those whose slot is at or beyond count.
    std::vector<int> shrinkLeaving(int count) const;
    // Drops those positions and removes the slots beyond `count`.
    void shrink(int count);

    // ---- Bookkeeping ---------------------------------------------------------------
    // The record at `slot` is complete: its bytes count from now on.
    void completed(int slot) { bytes_[slot] = slots_[slot]->byteSize(); }
    bool filling(int slot) const { return bytes_[slot] == kFilling; }
    // Failed write attempts in a row of the frame in `slot`.
    int& failures(int slot) { return failures_[slot]; }
    // Slots holding a frame that is not saved.
    int unsavedCount() const;
    // The first complete, unsaved position at or after `from`, or -1.
    int firstUnsaved(int from = 0) const;
    bool hasFreeSlot() const { return !free_.empty(); }
    // The slot count that the memory limit allows for frames of the size held now
    // (the largest one held counts, so frames that grew are not kept too many).
    int fittingSlotCount(std::uint64_t memoryLimit) const;

    struct State {
        int windowStart = 0;
        int slotCount = 0;
        int framesHeld = 0;
        int unsavedFrames = 0;
        std::uint64_t bytesHeld = 0;
        std::vector<int> frames;  // frame number per position, -1 for empty
    };
    State state() const;

private:
    static constexpr std::uint64_t kFilling = ~std::uint64_t(0);

    std::vector<std::unique_ptr<FieldFrame>> slots_;
    // Bytes of float data per slot, measured when its frame was complete.
    std::vector<std::uint64_t> bytes_;
    std::vector<int> failures_;
    std::vector<int> free_;
    // Slot per position, -1 for empty.
    std::vector<int> positions_;
    int start_ = 0;
};

}  // namespace fmr

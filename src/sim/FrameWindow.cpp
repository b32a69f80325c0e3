/*
 * positions_ maps each window position to a slot index or -1, slots_ owns one record per slot, and
 * free_ lists the slots no position holds; take and drop move a slot between the two, and shift
 * rotates positions_ instead of moving records. bytes_ holds kFilling from take until completed()
 * measures the record, so byte totals and firstUnsaved skip frames still being filled.
 * fittingSlotCount turns the measured sizes into a slot count for a memory limit.
 */
#include "sim/FrameWindow.h"

#include "runtime/Log.h"

#include <algorithm>
#include <utility>

namespace fmr {

int FrameWindow::slotAt(int position) const {
    if (position < 0 || position >= size()) return -1;
    return positions_[position];
}

FieldFrame* FrameWindow::recordAt(int position) const {
    const int slot = slotAt(position);
    return slot >= 0 ? slots_[slot].get() : nullptr;
}

int FrameWindow::positionOf(const FieldFrame* record) const {
    for (int p = 0; p < size(); ++p)
        if (positions_[p] >= 0 && slots_[positions_[p]].get() == record) return p;
    return -1;
}

// The position must be in [0, size()): unlike slotAt, take indexes it unchecked, and an occupied
// position gets nothing.
FieldFrame* FrameWindow::take(int position) {
    if (free_.empty() || positions_[position] >= 0) return nullptr;
    const int slot = free_.back();
    free_.pop_back();
    positions_[position] = slot;
    FieldFrame* record = slots_[slot].get();
    record->clear();
    bytes_[slot] = kFilling;
    failures_[slot] = 0;
    return record;
}

bool FrameWindow::drop(int position) {
    const int slot = positions_[position];
    if (slot < 0) return false;
    FieldFrame* f = slots_[slot].get();
    // Read before clear(), so the answer describes the frame that was held.
    const bool unsaved = f->valid && !f->saved;
    f->clear();
    bytes_[slot] = 0;
    failures_[slot] = 0;
    free_.push_back(slot);
    positions_[position] = -1;
    return unsaved;
}

void FrameWindow::reset() {
    for (int p = 0; p < size(); ++p) drop(p);
    free_.clear();
    for (int s = 0; s < static_cast<int>(slots_.size()); ++s) free_.push_back(s);
    start_ = 0;
}

// With size 10: delta 3 gives [0, 3), delta -4 gives [6, 10), delta 15 or -15 gives [0, 10), and
// delta 0 an empty range.
void FrameWindow::leaving(int delta, int& from, int& to) const {
    const long long w = size();
    if (delta > 0) {
        from = 0;
        to = static_cast<int>(std::min<long long>(w, delta));
    } else {
        from = static_cast<int>(std::max(w + delta, 0LL));
        to = delta < 0 ? static_cast<int>(w) : 0;
    }
}

void FrameWindow::shift(int delta) {
    if (delta == 0) return;
    {
        LogMessage m;
        m << "shifting buffer window from " << start_ << " "
          << static_cast<long long>(delta < 0 ? -static_cast<long long>(delta) : delta)
          << (delta > 0 ? " to the right" : " to the left");
        log(logDebug, m);
    }
    int from, to;
    leaving(delta, from, to);
    for (int p = from; p < to; ++p) drop(p);
    const long long w = size();
    if (delta > 0) {
        const long long d = delta;
        // Each kept entry moves d places toward the front and the emptied ones collect at the
        // back: with size 5 and d 2, [-,-,c,d,e] becomes [c,d,e,-,-].
        for (long long p = 0; p < w - d; ++p) std::swap(positions_[p], positions_[p + d]);
    } else {
        const long long k = -static_cast<long long>(delta);
        for (long long p = w - 1; p >= k; --p) std::swap(positions_[p], positions_[p - k]);
    }
    start_ = static_cast<int>(static_cast<long long>(start_) + delta);
}

void FrameWindow::grow(int count) {
    // The new slot and position share the index i, which holds while their counts pair.
    for (int i = size(); i < count; ++i) {
        free_.push_back(i);
        slots_.push_back(std::make_unique<FieldFrame>());
        bytes_.push_back(0);
        failures_.push_back(0);
        positions_.push_back(-1);
    }
}

std::vector<int> FrameWindow::shrinkLeaving(int count) const {
    std::vector<int> out;
    for (int p = 0; p < size(); ++p)
        if (positions_[p] >= 0 && (p >= count || positions_[p] >= count)) out.push_back(p);
    return out;
}

void FrameWindow::shrink(int count) {
    if (count >= size()) return;
    for (int p : shrinkLeaving(count)) drop(p);
    std::vector<int> kept;
    // After the drops, slots at or beyond count are all free, and they must leave the free list
    // before they are destroyed.
    for (int s : free_)
        if (s < count) kept.push_back(s);
    free_.swap(kept);
    slots_.resize(count);
    bytes_.resize(count);
    failures_.resize(count);
    positions_.resize(count);
}

int FrameWindow::unsavedCount() const {
    int n = 0;
    for (const auto& f : slots_)
        if (f->valid && !f->saved) ++n;
    return n;
}

int FrameWindow::firstUnsaved(int from) const {
    for (int p = std::max(from, 0); p < size(); ++p) {
        const int s = positions_[p];
        // A record still being filled is never offered for saving.
        if (s < 0 || bytes_[s] == kFilling) continue;
        const FieldFrame* f = slots_[s].get();
        if (f->valid && !f->saved) return p;
    }
    return -1;
}

int FrameWindow::fittingSlotCount(std::uint64_t limit) const {
    std::uint64_t used = 0, total = 0, largest = 0;
    for (int p = 0; p < size(); ++p) {
        const int s = positions_[p];
        if (s < 0 || bytes_[s] == kFilling) continue;
        total += bytes_[s];
        largest = std::max(largest, bytes_[s]);
        ++used;
    }
    if (size() == 0 || total == 0 || used == 0) return 2;
    // Sized by the largest frame held rather than the average: a slot count
    // measured on small frames must not keep holding frames that grew.
    const std::uint64_t avg = std::max(total / used, largest);
    const std::uint64_t n = slots_.size();
    const std::uint64_t est = avg * n;
    if (est > limit) {
        // Slots to remove, rounded up: avg 100, 10 slots and limit 750 give est 1000 and k = 349 /
        // 100 = 3, leaving 7 slots, 700 bytes.
        const std::uint64_t k = (est - limit - 1 + avg) / avg;
        LogMessage m;
        m << "Buffer too big, avg_frame_size = " << avg << ", used slots " << used
          << ", est. used bytes = " << est;
        log(logDebug, m);
        return k >= n ? 2 : static_cast<int>(std::max<std::uint64_t>(2, n - k));
    }
    if (est < limit) {
        // Slots to add, rounded down so the estimate stays within the limit: limit 1250 with avg
        // 100 and 10 slots gives k 2, so 12 slots, capped at maxSlots.
        const std::uint64_t k = (limit - est) / avg;
        LogMessage m;
        m << "Buffer too small, avg_frame_size = " << avg << ", used slots " << used
          << " est. used bytes = " << est;
        log(logDebug, m);
        const std::uint64_t count = std::min<std::uint64_t>(n + k, maxSlots);
        return static_cast<int>(std::max<std::uint64_t>(2, count));
    }
    return static_cast<int>(n);
}

FrameWindow::State FrameWindow::state() const {
    State state;
    state.windowStart = start_;
    state.slotCount = static_cast<int>(slots_.size());
    for (int p = 0; p < size(); ++p) {
        const int s = positions_[p];
        if (s < 0) {
            state.frames.push_back(-1);
            continue;
        }
        const FieldFrame* f = slots_[s].get();
        // A position whose record is held but not valid shows -1, yet still counts in framesHeld.
        state.frames.push_back(f->valid ? f->frame : -1);
        ++state.framesHeld;
        if (f->valid && !f->saved) ++state.unsavedFrames;
        if (bytes_[s] != kFilling) state.bytesHeld += bytes_[s];
    }
    return state;
}

}  // namespace fmr

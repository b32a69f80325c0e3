#pragma once

#include "runtime/FloatGrid.h"
#include "runtime/GridType.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace fmr {

// One typed grid of a cached frame.
struct FieldFrameEntry {
    // GridType id; 0 marks an entry kept from an earlier frame for its memory.
    std::uint32_t typeId = 0;
    // The per-grid record of the field file; the simulation stores zeros and
    // nothing interprets it, but a frame read from disk carries the file's words.
    std::uint32_t reserved[3] = {0, 0, 0};
    FloatGrid grid;
};

// One simulated frame as the frame cache holds it: typed grids plus the frame's
// number and time. A cache slot owns one record for its whole life and refills it
// frame after frame, so clearing keeps entries and grid memory for reuse.
//
// States: empty (valid false, saved true), freshly stored (valid, not saved: it
// must be written before its slot is reused), on disk or read from disk (valid,
// saved).
class FieldFrame {
public:
    FieldFrame() = default;
    FieldFrame(const FieldFrame&) = delete;
    FieldFrame& operator=(const FieldFrame&) = delete;

    // Entries in use, counted from the front of `entries`.
    std::uint32_t gridCount = 0;
    // Every entry allocated so far; entries at gridCount and beyond are spares.
    std::vector<std::unique_ptr<FieldFrameEntry>> entries;
    std::int32_t frame = 0;
    // Simulation clock at the start of the frame and the frame duration (Rationals).
    double timeNumerator = 0.0;
    double timeDenominator = 1.0;
    double frameDurationNumerator = 1.0;
    double frameDurationDenominator = 1.0;
    // On disk, or nothing (more) to write.
    bool saved = true;
    // The record holds a frame.
    bool valid = false;

    // Appends a copy of `source` as the next entry. The entry's memory is reused
    // when its grid already has the source's nx, ny and nz.
    void addGrid(const FloatGrid& source, std::uint32_t typeId,
                 const std::uint32_t reserved[3] = nullptr);

    // The entry at index gridCount, allocated when the list has no spare there;
    // gridCount is not changed. Readers fill it and then count it themselves.
    FieldFrameEntry& nextEntry();

    // valid false, saved true, no grids, every allocated entry's type 0; entries
    // and grid memory stay allocated.
    void clear() noexcept;

    // Bytes of float data of the frame: nx*ny*nz*4 summed over allocated entries
    // whose type is not 0.
    std::uint64_t byteSize() const noexcept;

    // The first entry in use with this type, or null.
    const FieldFrameEntry* find(std::uint32_t typeId) const noexcept;
    FieldFrameEntry* find(std::uint32_t typeId) noexcept;

    // Exchanges grids, count, frame number, time and flags with `other`.
    void swap(FieldFrame& other) noexcept;

    FieldFrameEntry& entry(std::uint32_t index) { return *entries[index]; }
    const FieldFrameEntry& entry(std::uint32_t index) const { return *entries[index]; }
};

}  // namespace fmr

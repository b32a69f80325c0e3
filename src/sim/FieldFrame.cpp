#include "sim/FieldFrame.h"

#include <cstring>
#include <utility>

namespace fmr {

FieldFrameEntry& FieldFrame::nextEntry() {
    // The list grows one entry at a time; entries are allocated one by one and
    // kept, so a steady run allocates nothing per frame.
    while (entries.size() <= gridCount) {
        entries.reserve(entries.size() + 1);
        entries.push_back(std::make_unique<FieldFrameEntry>());
    }
    return *entries[gridCount];
}

void FieldFrame::addGrid(const FloatGrid& source, std::uint32_t typeId,
                         const std::uint32_t reserved[3]) {
    FieldFrameEntry& e = nextEntry();
    // FloatGrid::resize keeps storage of exactly these dimensions and reallocates
    // otherwise (also for the same count in another shape).
    e.grid.resize(source.nx, source.ny, source.nz);
    const std::size_t n = source.size();
    if (n) std::memcpy(e.grid.data, source.data, n * sizeof(float));
    e.typeId = typeId;
    for (int i = 0; i < 3; ++i) e.reserved[i] = reserved ? reserved[i] : 0u;
    ++gridCount;
}

void FieldFrame::clear() noexcept {
    valid = false;
    saved = true;
    gridCount = 0;
    for (auto& e : entries) e->typeId = 0;
}

std::uint64_t FieldFrame::byteSize() const noexcept {
    std::uint64_t total = 0;
    for (const auto& e : entries)
        if (e->typeId != 0) total += std::uint64_t(e->grid.size()) * sizeof(float);
    return total;
}

const FieldFrameEntry* FieldFrame::find(std::uint32_t typeId) const noexcept {
    for (std::uint32_t i = 0; i < gridCount && i < entries.size(); ++i)
        if (entries[i]->typeId == typeId) return entries[i].get();
    return nullptr;
}

FieldFrameEntry* FieldFrame::find(std::uint32_t typeId) noexcept {
    return const_cast<FieldFrameEntry*>(static_cast<const FieldFrame*>(this)->find(typeId));
}

void FieldFrame::swap(FieldFrame& other) noexcept {
    std::swap(gridCount, other.gridCount);
    entries.swap(other.entries);
    std::swap(frame, other.frame);
    std::swap(timeNumerator, other.timeNumerator);
    std::swap(timeDenominator, other.timeDenominator);
    std::swap(frameDurationNumerator, other.frameDurationNumerator);
    std::swap(frameDurationDenominator, other.frameDurationDenominator);
    std::swap(saved, other.saved);
    std::swap(valid, other.valid);
}

}  // namespace fmr

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Ties a parameter index to the source-layer parameters it depends on. A parameter
// with an entry is editable while at least one of its layers is present. Keys are
// parameter indices; slots are visited in ascending order, which with the fixed keys
// (distinct, below the slot count) is ascending parameter order.
class ParamDependencyTable {
public:
    static constexpr uint32_t kInitialSlots = 271;

    struct Entry {
        std::vector<int32_t> layers;
    };

    ParamDependencyTable();

    // Adds a new slot for the key and a new entry holding one layer; returns the
    // entry's number. Earlier slots of the same key are not looked for.
    int32_t addEdge(int32_t key, int32_t layer);
    // Appends one more layer to an entry.
    void addLayer(int32_t entry, int32_t layer);

    // Calls f(key, entry) for every used slot in ascending slot order.
    template <typename F>
    void forEach(F&& f) const {
        for (const Slot& slot : slots_) {
            if (slot.used) {
                f(slot.key, entries_[static_cast<size_t>(slot.entry)]);
            }
        }
    }

    uint32_t keyCount() const { return keys_; }
    uint32_t slotCount() const { return static_cast<uint32_t>(slots_.size()); }

private:
    struct Slot {
        bool used = false;
        int32_t key = 0;
        int32_t entry = 0;
    };

    void grow();
    void place(int32_t key, int32_t entry);

    std::vector<Slot> slots_;
    uint32_t keys_ = 0;
    std::vector<Entry> entries_;
};

// The table of the effect's parameters, built once at load.
const ParamDependencyTable& paramDependencyTable();
void buildParamDependencyTable(ParamDependencyTable& table);

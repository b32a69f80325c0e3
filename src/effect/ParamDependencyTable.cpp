/*
 * Builds, once per process, a table from each colour or simulation parameter to the one or two
 * source-layer parameters it needs. Keys sit in an open-addressed slot array searched by linear
 * probing, and each slot points into a separate entry vector, so an entry's number stays fixed
 * when the slots are rebuilt. buildParamDependencyTable fills the table from a fixed row list, and
 * paramDependencyTable hands out the one finished copy.
 */
#include "effect/ParamDependencyTable.h"

#include "model/ParamIndex.h"

ParamDependencyTable::ParamDependencyTable() : slots_(kInitialSlots) {}

void ParamDependencyTable::place(int32_t key, int32_t entry) {
    // Linear probing from the key's own slot; a used slot is never overwritten.
    const size_t n = slots_.size();
    // The key is cast to uint32_t first so that a negative key wraps to a large unsigned value
    // instead of sign-extending; key 300 with 271 slots, for example, starts at slot 29.
    size_t i = static_cast<size_t>(static_cast<uint32_t>(key)) % n;
    while (slots_[i].used) {
        i = (i + 1) % n;
    }
    slots_[i] = Slot{true, key, entry};
}

void ParamDependencyTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2 + 1, Slot{});
    for (const Slot& s : old) {
        if (s.used) {
            place(s.key, s.entry);
        }
    }
}

int32_t ParamDependencyTable::addEdge(int32_t key, int32_t layer) {
    // Growing before the last free slot would be taken keeps at least one slot unused, which
    // place's probe loop needs in order to stop. Growth takes 271 slots to 543; the 21 rows here
    // never trigger it.
    if (keys_ + 1 >= slots_.size()) {
        grow();
    }
    // The entry's number is its index in entries_; addLayer relies on it, and grow leaves it
    // unchanged.
    const int32_t entry = static_cast<int32_t>(entries_.size());
    entries_.push_back(Entry{{layer}});
    place(key, entry);
    ++keys_;
    return entry;
}

void ParamDependencyTable::addLayer(int32_t entry, int32_t layer) {
    entries_[static_cast<size_t>(entry)].layers.push_back(layer);
}

void buildParamDependencyTable(ParamDependencyTable& table) {
    struct Row {
        int32_t param;
        int32_t first;
        int32_t second;  // -1: none
    };
    static const Row rows[] = {
        {ParamDensityScale, ParamDensityLayer, -1},
        {ParamTempScale, ParamTemperatureLayer, -1},
        {ParamFuelScale, ParamFuelLayer, -1},
        {ParamDivScale, ParamDivergenceLayer, -1},
        {ParamVelocityScale, ParamVelocityLayer, -1},
        {ParamDifferentialVelocity, ParamVelocityLayer, -1},
        {ParamObstacleHasVelocity, ParamObstacleLayer, -1},
        {ParamObstVelocityScale, ParamObstacleLayer, -1},
        {ParamBurnModel, ParamFuelLayer, -1},
        {ParamDensityDissipation, ParamDensityLayer, ParamFuelLayer},
        {ParamBurnRate, ParamFuelLayer, -1},
        {ParamExpansion, ParamFuelLayer, -1},
        {ParamHeatCreation, ParamFuelLayer, -1},
        {ParamSootCreation, ParamFuelLayer, -1},
        {ParamCooling, ParamTemperatureLayer, ParamFuelLayer},
        {ParamGravity, ParamDensityLayer, ParamFuelLayer},
        {ParamBuoyancy, ParamTemperatureLayer, ParamFuelLayer},
        {ParamHeatDiffusion, ParamTemperatureLayer, ParamFuelLayer},
        {ParamDensityColor, ParamDensityLayer, ParamFuelLayer},
        {ParamTempColor, ParamTemperatureLayer, ParamFuelLayer},
        {ParamFuelColor, ParamFuelLayer, -1},
    };
    for (const Row& row : rows) {
        const int32_t entry = table.addEdge(row.param, row.first);
        // Rows with a second layer leave their parameter editable when either layer is present.
        if (row.second >= 0) {
            table.addLayer(entry, row.second);
        }
    }
}

const ParamDependencyTable& paramDependencyTable() {
    // Built on first use (at the latest by the first host command); never changes.
    static const ParamDependencyTable table = [] {
        ParamDependencyTable t;
        buildParamDependencyTable(t);
        return t;
    }();
    return table;
}
// Calling the accessor during static initialisation builds the table when the module loads, not
// inside the first host command.
static const ParamDependencyTable& builtAtLoad = paramDependencyTable();

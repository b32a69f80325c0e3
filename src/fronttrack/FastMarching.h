#pragma once

// Narrow-band fast marching: extends a cell field F from its set cells to its unset
// cells (+inf or -inf), visiting them in increasing |phi| (the distance to the front
// after reinitialisation). Each visited cell takes the upwind-weighted mean of its
// set neighbours closer to the front, so the extended field is constant along the
// front normals (first-order upwind grad F . grad|phi| = 0).
//
// The trial cells wait in a binary min-heap keyed by |phi|. Equal keys never swap,
// and between two children with equal keys the right one is taken, so the visiting
// order, and with it the result, is fixed for given data. Cells whose |phi| is
// infinite or NaN are never inserted and keep their unset value.
//
// One object serves every call: the node pool, free stack, heap and cell map keep
// their capacities between calls and grow geometrically (2n + 1), so the steady
// state allocates nothing. Runs on the calling thread; only the map reset is shared
// out on the row team. O(N log N) for N extended cells.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/FloatGrid.h"

namespace fmr {

class FastMarching {
public:
    // Extends F in place (F and phi of the same shape). Logs
    // "FMM: narrow band empty after initialization" at warning level and leaves F
    // unchanged when no unset cell borders a set one. Returns the heap size at the
    // end (0).
    std::uint32_t fastMarch(FloatGrid& F, const FloatGrid& phi);

    // fastMarch(F, phi) then fastMarch(G, phi), with the same results. When F and G
    // are unset in the same cells, as the front law leaves the front speed and its
    // rate, one march visits the cells for both (a value that overflows to
    // infinity during the march is the one case where the two could differ).
    void fastMarchPair(FloatGrid& F, FloatGrid& G, const FloatGrid& phi);

    std::size_t poolCapacity() const noexcept { return nodes_.size(); }
    // Cells set by all calls so far.
    std::uint64_t cellsExtended() const noexcept { return extendedTotal_; }

private:
    struct Node {
        float key;
        std::uint32_t heapIndex;
        std::uint32_t x, y;
    };

    // The march of F, with G (may be null, set where F is set) given the same
    // visit.
    std::uint32_t march(FloatGrid& F, FloatGrid* G, const FloatGrid& phi);
    void updateCell(const FloatGrid& phi, std::uint32_t x, std::uint32_t y);
    void update(const FloatGrid& F, const FloatGrid& phi, std::uint32_t x, std::uint32_t y);
    float newValue(const FloatGrid& F, const FloatGrid& phi, std::uint32_t x,
                   std::uint32_t y) const;
    std::uint32_t takeNode();
    void grow();

    void push(std::uint32_t node);
    void popRoot();
    void siftUp(std::uint32_t position);
    void siftDown(std::uint32_t position);
    // The heap holds each node's key beside its index, so sifting compares keys
    // without visiting the node pool.
    struct HeapEntry {
        float key;
        std::uint32_t node;
    };
    void place(std::uint32_t position, HeapEntry entry) {
        heap_[position] = entry;
        nodes_[entry.node].heapIndex = position;
    }

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> freeNodes_;
    std::vector<HeapEntry> heap_;
    std::uint32_t heapSize_ = 0;
    std::unique_ptr<std::int32_t[]> cellNode_;  // node of a cell in the band, -1 otherwise
    std::uint32_t mapWidth_ = 0, mapHeight_ = 0;
    std::uint64_t extendedTotal_ = 0;
};

}  // namespace fmr

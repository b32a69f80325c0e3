/*
 * Extends field values from the cells where they are set into cells marked unset with an infinity,
 * visiting unset cells in order of increasing absolute level set. march seeds a band with every
 * unset cell beside a set one, then repeatedly takes the heap root, gives it an upwind-weighted
 * value from its set neighbours and queues its still-unset neighbours. Band cells are pool nodes:
 * nodes_ holds position and key, heap_ is a binary min-heap of node entries, cellNode_ maps each
 * cell to its node or -1, and freeNodes_ lists reusable nodes. These persist between calls, and
 * each march resets map, free list and heap first.
 */
#include "fronttrack/FastMarching.h"

#include <cmath>
#include <cstddef>

#include "runtime/Log.h"
#include "runtime/Parallel.h"

namespace fmr {

namespace {

// Either infinity marks a cell unset.
inline bool isUnset(float f) { return std::isinf(f); }  // NaN counts as set

}  // namespace

// ---- Heap ---------------------------------------------------------------------------

void FastMarching::siftUp(std::uint32_t p) {
    // Moves a hole upward instead of swapping: only parents with a strictly larger key shift down,
    // so an equal key stops the climb, and the moving entry is placed once at the end.
    const HeapEntry moving = heap_[p];
    while (p > 0) {
        const std::uint32_t parent = (p - 1) / 2;
        if (!(heap_[parent].key > moving.key)) break;
        place(p, heap_[parent]);
        p = parent;
    }
    place(p, moving);
}

void FastMarching::siftDown(std::uint32_t p) {
    const HeapEntry moving = heap_[p];
    for (;;) {
        const std::uint32_t left = 2 * p + 1;
        if (left >= heapSize_) break;
        const std::uint32_t right = left + 1;
        std::uint32_t child = left;
        // On equal child keys the right child is taken; the sift stops once no child is strictly
        // smaller than the moving entry.
        if (right < heapSize_ && heap_[left].key >= heap_[right].key) child = right;
        if (!(heap_[child].key < moving.key)) break;
        place(p, heap_[child]);
        p = child;
    }
    place(p, moving);
}

void FastMarching::push(std::uint32_t node) {
    // heap_ is resized with nodes_ and each heap entry belongs to a distinct taken node, so slot
    // heapSize_ exists whenever a freshly taken node is pushed.
    place(heapSize_, HeapEntry{nodes_[node].key, node});
    ++heapSize_;
    siftUp(heapSize_ - 1);
}

void FastMarching::popRoot() {
    --heapSize_;
    if (heapSize_ == 0) return;
    place(0, heap_[heapSize_]);
    siftDown(0);
}

// ---- Node pool ----------------------------------------------------------------------

void FastMarching::grow() {
    const std::size_t n = nodes_.size();
    // The pool grows 0, 1, 3, 7 and so on; the resize may move nodes_, so no reference into it may
    // be held across takeNode.
    const std::size_t grown = 2 * n + 1;
    nodes_.resize(grown);
    heap_.resize(grown);
    freeNodes_.reserve(grown);
    for (std::size_t i = n; i < grown; ++i) freeNodes_.push_back(std::uint32_t(i));
}

std::uint32_t FastMarching::takeNode() {
    if (freeNodes_.empty()) grow();
    const std::uint32_t node = freeNodes_.back();
    freeNodes_.pop_back();
    return node;
}

// ---- Band -----------------------------------------------------------------------------

void FastMarching::updateCell(const FloatGrid& phi, std::uint32_t x, std::uint32_t y) {
    const float key = std::fabs(phi(x, y));
    // Infinite and NaN distances have no place in the order: such cells stay unset.
    if (!(key < INFINITY)) return;
    const std::uint32_t node = takeNode();
    cellNode_[std::size_t(y) * mapWidth_ + x] = std::int32_t(node);
    nodes_[node].key = key;
    nodes_[node].x = x;
    nodes_[node].y = y;
    push(node);
}

void FastMarching::update(const FloatGrid& F, const FloatGrid& phi, std::uint32_t x,
                          std::uint32_t y) {
    // Set cells are never queued again, which is what keeps a cell already marched from
    // re-entering the band.
    if (!isUnset(F(x, y))) return;
    const std::int32_t node = cellNode_[std::size_t(y) * mapWidth_ + x];
    if (node < 0) {
        updateCell(phi, x, y);
        return;
    }
    const float key = std::fabs(phi(x, y));
    if (!(key < INFINITY)) return;
    Node& n = nodes_[std::uint32_t(node)];
    if (key == n.key) return;  // a refresh would not move it
    n.key = key;
    const std::uint32_t p = n.heapIndex;
    heap_[p].key = key;
    if (p > 0 && key < heap_[(p - 1) / 2].key)
        siftUp(p);
    else
        siftDown(p);
}

float FastMarching::newValue(const FloatGrid& F, const FloatGrid& phi, std::uint32_t x,
                             std::uint32_t y) const {
    const std::uint32_t W = F.nx, H = F.ny;
    const float a = std::fabs(phi(x, y));
    float sum = 0.0f, num = 0.0f;

    // Along one axis, the neighbour at -1 (|phi| `low`) or at +1 (|phi| `high`) nearer
    // to the front weighs in with its value, unless the cell is nearer than both.
    auto addUpwind = [&](float low, float high, std::uint32_t lowX, std::uint32_t lowY,
                         std::uint32_t highX, std::uint32_t highY) {
        if (a <= low && a <= high) return;
        const bool fromLow = high >= low;
        // Worked case: a = 2, left 1.2 with F 3, right 2.5, up 1.5 with F 5, down 1.8 gives
        // weights 0.8 and 0.5 and (2.4 + 2.5) / 1.3, about 3.77. Equal distances on both sides
        // pick the low neighbour.
        const float w = fromLow ? a - low : a - high;
        const float f = fromLow ? F(lowX, lowY) : F(highX, highY);
        if (!isUnset(f)) {
            sum += w;
            num += w * f;
        }
    };
    // A missing neighbour at the edge takes the cell's own distance, so it is never chosen as the
    // nearer side and the wrapped index at x = 0 or y = 0 is never read.
    const float left = x > 0 ? std::fabs(phi(x - 1, y)) : a;
    const float right = x + 1 < W ? std::fabs(phi(x + 1, y)) : a;
    addUpwind(left, right, x - 1, y, x + 1, y);
    const float up = y > 0 ? std::fabs(phi(x, y - 1)) : a;
    const float down = y + 1 < H ? std::fabs(phi(x, y + 1)) : a;
    addUpwind(up, down, x, y - 1, x, y + 1);
    if (sum != 0.0f) return num / sum;

    // No upwind weight: the set neighbour nearest to the front.
    float best = 0.0f;
    float bestKey = INFINITY;
    bool found = false;
    auto consider = [&](std::uint32_t nxp, std::uint32_t nyp) {
        const float f = F(nxp, nyp);
        if (isUnset(f)) return;
        const float k = std::fabs(phi(nxp, nyp));
        if (!found || k < bestKey) {
            best = f;
            bestKey = k;
            found = true;
        }
    };
    if (x + 1 < W) consider(x + 1, y);
    if (x > 0) consider(x - 1, y);
    if (y + 1 < H) consider(x, y + 1);
    if (y > 0) consider(x, y - 1);
    return found ? best : 0.0f;
}

std::uint32_t FastMarching::fastMarch(FloatGrid& F, const FloatGrid& phi) {
    return march(F, nullptr, phi);
}

void FastMarching::fastMarchPair(FloatGrid& F, FloatGrid& G, const FloatGrid& phi) {
    // The visiting order depends only on phi and on which cells are set, so two
    // fields set in the same cells share one march.
    bool samePattern = F.sameShape(G);
    const std::size_t n = F.size();
    for (std::size_t i = 0; samePattern && i < n; ++i)
        samePattern = isUnset(F.data[i]) == isUnset(G.data[i]);
    // Different shapes or different unset patterns fall back to two separate marches over the same
    // level set.
    if (!samePattern) {
        march(F, nullptr, phi);
        march(G, nullptr, phi);
        return;
    }
    march(F, &G, phi);
}

std::uint32_t FastMarching::march(FloatGrid& F, FloatGrid* G, const FloatGrid& phi) {
    const std::uint32_t W = F.nx, H = F.ny;
    if (W != mapWidth_ || H != mapHeight_ || !cellNode_) {
        cellNode_.reset();
        mapWidth_ = mapHeight_ = 0;
        cellNode_.reset(new std::int32_t[std::size_t(W) * H + 4]);
        mapWidth_ = W;
        mapHeight_ = H;
    }
    const std::ptrdiff_t cells = std::ptrdiff_t(W) * H;
    std::int32_t* map = cellNode_.get();
    fmr::forEachRow(0, cells, 1, [=](std::int64_t i) { map[i] = -1; });

    freeNodes_.clear();
    // Every pool node is freed and the heap emptied, so no band state from an earlier call
    // survives.
    for (std::size_t i = 0; i < nodes_.size(); ++i) freeNodes_.push_back(std::uint32_t(i));
    heapSize_ = 0;

    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            if (!isUnset(F(x, y))) continue;
            const bool nextToSet =
                (x + 1 < W && !isUnset(F(x + 1, y))) || (x > 0 && !isUnset(F(x - 1, y))) ||
                (y + 1 < H && !isUnset(F(x, y + 1))) || (y > 0 && !isUnset(F(x, y - 1)));
            // Cells with an infinite or NaN distance are dropped by updateCell and stay unset.
            if (nextToSet) updateCell(phi, x, y);
        }
    }
    if (heapSize_ == 0) {
        for (int k = G ? 2 : 1; k > 0; --k)
            logLine(logWarning, "FMM: narrow band empty after initialization");
        return 0;
    }

    while (heapSize_ > 0) {
        const std::uint32_t node = heap_[0].node;
        const std::uint32_t x = nodes_[node].x, y = nodes_[node].y;
        // The value is written before the neighbours are updated, so update sees this cell as set
        // and skips it; the node is freed and its map entry cleared before the root is popped.
        F(x, y) = newValue(F, phi, x, y);
        ++extendedTotal_;
        if (G) {
            (*G)(x, y) = newValue(*G, phi, x, y);
            ++extendedTotal_;
        }
        freeNodes_.push_back(node);
        cellNode_[std::size_t(y) * W + x] = -1;
        popRoot();
        if (x > 0) update(F, phi, x - 1, y);
        if (x + 1 < W) update(F, phi, x + 1, y);
        if (y > 0) update(F, phi, x, y - 1);
        if (y + 1 < H) update(F, phi, x, y + 1);
    }
    // The loop ends only with an empty heap, so both paths return zero.
    return heapSize_;
}

}  // namespace fmr

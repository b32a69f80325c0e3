// The multigrid's level hierarchy: building it for an interior size, freeing it, and
// attaching the caller's level-0 grids. The smoother, the residual, the transfers and
// the cycle live in MultigridSmoothing.cpp, MultigridResidual.cpp,
// MultigridTransfer.cpp and MultigridCycle.cpp.

#include "fluid/Multigrid.h"

#include <algorithm>
#include <cstddef>

#include "runtime/ProgressReceiver.h"

namespace fmr {

Multigrid::~Multigrid() { clear(); }

void Multigrid::clear() noexcept {
    detach();
    // Level 0 of solutions and rightHandSides belongs to the caller; everything
    // else was allocated here.
    for (std::size_t k = 1; k < solutions_.size(); ++k) delete solutions_[k];
    for (std::size_t k = 1; k < rightHandSides_.size(); ++k) delete rightHandSides_[k];
    for (FloatGrid* g : residuals_) delete g;
    solutions_.clear();
    rightHandSides_.clear();
    residuals_.clear();
    spacing_.clear();
    levels_.clear();
    rowSums_.clear();
}

void Multigrid::resize(std::uint32_t nx, std::uint32_t ny) {
    clear();
    if (nx == 0 || ny == 0) return;

    std::uint32_t a = nx;
    std::uint32_t b = ny;
    Level level;
    Spacing s;
    for (;;) {
        level.ax = a;
        level.ay = b;
        level.halveX = a > 1;
        level.halveY = b > 1;
        levels_.push_back(level);
        spacing_.push_back(s);
        if (a == 1 && b == 1) break;
        // The coarse last cell sits one fine cell further from the far ghost when
        // the fine count is odd.
        if (a > 1 && (a & 1u)) s.sx += level.hx;
        if (b > 1 && (b & 1u)) s.sy += level.hy;
        if (level.halveX) level.hx *= 2.0f;
        if (level.halveY) level.hy *= 2.0f;
        a = std::max(a / 2, 1u);
        b = std::max(b / 2, 1u);
    }

    const std::size_t L = levels_.size();
    rowSums_.assign(std::size_t(ny) + 2, 0.0);
    solutions_.assign(L, nullptr);
    rightHandSides_.assign(L, nullptr);
    residuals_.assign(L, nullptr);
    try {
        for (std::size_t k = 0; k < L; ++k) {
            const std::uint32_t W = levels_[k].ax + 2;
            const std::uint32_t H = levels_[k].ay + 2;
            if (k > 0) {
                solutions_[k] = new FloatGrid(W, H, 1);
                rightHandSides_[k] = new FloatGrid(W, H, 1);
            }
            residuals_[k] = new FloatGrid(W, H, 1);
        }
    } catch (...) {
        clear();
        throw;
    }
}

void Multigrid::detach() noexcept {
    if (!solutions_.empty()) solutions_[0] = nullptr;
    if (!rightHandSides_.empty()) rightHandSides_[0] = nullptr;
    receiver = nullptr;
}

bool Multigrid::keepGoing(int done, int total) {
    // true means go on, as everywhere else in the system.
    return receiver == nullptr || receiver->progress(done, total);
}

}  // namespace fmr

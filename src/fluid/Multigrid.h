#pragma once

#include <cstdint>
#include <vector>

#include "runtime/FloatGrid.h"

namespace fmr {

class ProgressReceiver;

// Geometric multigrid for the pressure equation
//     4 p(x, y) - (p(x-1, y) + p(x+1, y) + p(x, y-1) + p(x, y+1)) = b(x, y)
// on the interior of a grid with a one-cell ghost ring, the ring read as Dirichlet
// boundary values. V(2,2) cycles of red-black Gauss-Seidel on a hierarchy that
// halves the interior in each direction down to one cell.
//
// Coarse cell (x, y) sits on fine cell (2x, 2y); the near ghost cell keeps its place
// and the far one stays where the finest grid has it, so a level's last interior
// column and row see their far neighbour at the distance `spacing` (in finest cells)
// instead of the level's cell size. Once one direction is down to a single cell it
// is no longer coarsened: such levels are transferred one-to-one in that direction.
//
// Level 0 of `solutions` and `rightHandSides` is the caller's pressure and right-hand
// side, attached for the duration of `solve` only; every other grid is owned here.
class Multigrid {
public:
    struct Spacing {
        float sx = 1.0f;  // last interior column to the far ghost column, finest cells
        float sy = 1.0f;
    };

    Multigrid() = default;
    ~Multigrid();
    Multigrid(const Multigrid&) = delete;
    Multigrid& operator=(const Multigrid&) = delete;

    // (Re)builds the hierarchy for an nx x ny interior; nx = 0 or ny = 0 leaves no
    // levels. Throws std::bad_alloc when a level grid cannot be allocated.
    void resize(std::uint32_t nx, std::uint32_t ny);
    // Frees every level.
    void clear() noexcept;

    // Level count L: 1 for a 1 x 1 interior, 0 before resize.
    std::uint32_t levelCount() const noexcept {
        return static_cast<std::uint32_t>(residuals_.size());
    }

    // Solves for x (its ghost ring taken as boundary values) with right-hand side b
    // and returns the largest |residual|. *iterations is read as the progress total
    // and receives the cycles done. The receiver (may be null) is asked once per cycle
    // and per level visit; false stops the solve.
    // Throws the int 0 without levels or when x or b does not have the level-0
    // shape, and SolverDivergenceException when the residual keeps growing above
    // the float round-off floor. x and b are detached again on every exit.
    float solve(FloatGrid& x, FloatGrid& b, std::int32_t* iterations, std::int32_t maxCycles,
                float tolerance, ProgressReceiver* receiver);

    // One V-cycle from `level` down (first: no initial guess yet at this level).
    void vcycle(bool first, std::uint32_t level, int gamma, int preSmooth, int postSmooth);
    // Red-black Gauss-Seidel iterations of level `level` on (x, b).
    void smooth(std::uint32_t level, int iterations, FloatGrid& x, const FloatGrid& b);
    // r = b - A x of level `level` (red cells only, plus last row/column/corner, when
    // redOnly); cells not computed keep their values.
    void residual(std::uint32_t level, FloatGrid& r, const FloatGrid& b, const FloatGrid& x,
                  bool redOnly);
    // Interpolates the correction of level + 1 (coarse) into the grid of `level`
    // (fine, whose ghost ring must be 0).
    void prolongate(std::uint32_t level, const FloatGrid& coarse, FloatGrid& fine);

    // Level data, exposed for tests and diagnostics.
    std::uint32_t interiorX(std::uint32_t level) const noexcept { return levels_[level].ax; }
    std::uint32_t interiorY(std::uint32_t level) const noexcept { return levels_[level].ay; }
    Spacing spacingOf(std::uint32_t level) const noexcept { return spacing_[level]; }
    FloatGrid& residualGrid(std::uint32_t level) noexcept { return *residuals_[level]; }

    ProgressReceiver* receiver = nullptr;  // set during a solve only
    std::int32_t cycle = 0;                // V-cycles done in the current solve
    std::int32_t progressTotal = 0;        // caller's iteration count on entry

private:
    struct Level {
        std::uint32_t ax = 0, ay = 0;  // interior size
        float hx = 1.0f, hy = 1.0f;    // cell size in finest cells
        bool halveX = false;           // level + 1 halves x (else one-to-one)
        bool halveY = false;
    };

    // What a solve watches from cycle to cycle (MultigridCycle.cpp).
    struct Convergence;

    bool keepGoing(int done, int total);
    // The solve's steps: throws the int 0 unless there are levels and x and b have
    // level 0's shape; attaches x, b and the receiver; runs the V-cycles until the
    // residual is small enough, stalls or the receiver says stop.
    void requireLevelZeroShape(const FloatGrid& x, const FloatGrid& b) const;
    void attach(FloatGrid& x, FloatGrid& b, ProgressReceiver* progressReceiver);
    void runCycles(FloatGrid& x, const FloatGrid& b, std::int32_t maxCycles, float tolerance,
                   Convergence& watch, std::int32_t& count);
    void restrictResidual(std::uint32_t level);
    void detach() noexcept;

    std::vector<FloatGrid*> solutions_;       // level 0 attached during a solve
    std::vector<FloatGrid*> rightHandSides_;  // level 0 attached during a solve
    std::vector<FloatGrid*> residuals_;       // all owned
    std::vector<Spacing> spacing_;
    std::vector<Level> levels_;
    std::vector<double> rowSums_;  // per-row sums of squares of the level-0 residual
};

}  // namespace fmr

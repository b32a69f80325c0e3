#pragma once

// Sub-step planning of one output frame. Before every sub-step the driver revises
// how many sub-steps are left in the frame and how long each is, from the time
// still to cover and the largest stable step the last velocity step reported.
//
// Everything is planned in double and clamped before it becomes a step count, so
// a tiny bound cannot overflow the count; a bound that is not a positive finite
// number means the solver has blown up and is reported as divergence.

#include <cstdint>

namespace fmr {

class SubStepPlanner {
public:
    // A frame is never split into more sub-steps than this: far beyond any stable
    // simulation, and low enough that step counts and progress totals stay in int.
    static constexpr int maxSteps = 1 << 20;

    struct Plan {
        double remainingTime = 0.0;  // rem_dt: time still to cover in the frame (read only)
        double usedDt = 0.0;         // used_dt: length of the next sub-step
        int stepsRemaining = 1;      // sub-steps left in the frame, the next included
        int subSteps = 1;            // sub-steps per whole frame, carried between frames
    };

    // Revises `plan` before a sub-step. kernelsType 0 (the QUICK solver) grows the
    // step count at once when the stable step shrinks and gives one step back at a
    // time when it is safe; any other solver re-plans from the ceiling each time.
    // frameDuration: seconds of one output frame. Throws
    // fmr::SolverDivergenceException when maxDt is not a positive finite number.
    static void plan(int kernelsType, double frameDuration, double maxDt, Plan& plan);

    // ceil(x) as a step count in 1..maxSteps (NaN gives 1).
    static int ceilCount(double x) noexcept;
    // x rounded half up as a step count in 1..maxSteps (NaN gives 1).
    static int roundCount(double x) noexcept;
};

}  // namespace fmr

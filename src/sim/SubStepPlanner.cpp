#include "sim/SubStepPlanner.h"

#include <algorithm>
#include <cmath>

#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace fmr {

namespace {

int clampCount(double x) noexcept {
    if (!(x >= 1.0)) return 1;  // also NaN
    if (x >= double(SubStepPlanner::maxSteps)) return SubStepPlanner::maxSteps;
    return static_cast<int>(x);
}

}  // namespace

int SubStepPlanner::ceilCount(double x) noexcept { return clampCount(std::ceil(x)); }

int SubStepPlanner::roundCount(double x) noexcept { return clampCount(std::floor(x + 0.5)); }

void SubStepPlanner::plan(int kernelsType, double frameDuration, double maxDt, Plan& p) {
    // +inf is what a fluid at rest gives (no speed, no bound) and plans as "no
    // limit"; NaN, zero and negative bounds come only from a blown-up solve.
    if (!(maxDt > 0.0)) {
        logLine(logError, "Simulation diverged: stable step bound max_dt = ", maxDt);
        throw SolverDivergenceException(
            "Simulation diverged: the velocity step gave no usable step size",
            "SubStepPlanner::plan");
    }
    const double D = frameDuration;

    if (kernelsType != 0) {
        p.stepsRemaining = ceilCount(p.remainingTime / maxDt);
        p.usedDt = p.remainingTime / p.stepsRemaining;
        p.subSteps = ceilCount(D / p.usedDt);
        return;
    }

    if (maxDt < p.usedDt) {
        p.stepsRemaining = ceilCount(p.remainingTime / maxDt);
        p.usedDt = p.remainingTime / p.stepsRemaining;
        p.subSteps = roundCount(D / p.usedDt);
    }

    // Give one sub-step back when both the whole frame at n steps and the rest of
    // this frame at m steps stay within the bound.
    const int n = std::max(1, p.subSteps - 1);
    const double tryDt = D / n;
    if (tryDt > maxDt) {
        logLine(logDebug, "max_used_dt = ", tryDt, " > max_dt = ", maxDt,
                " with max(1,sub_steps-1) = ", n);
        return;
    }
    const int m = std::max(1, p.stepsRemaining - 1);
    if (p.remainingTime / m > maxDt || m >= p.stepsRemaining) {
        logLine(logDebug, "max_used_dt = ", tryDt, " > max_dt = ", maxDt, ", min_rem_steps = ", m,
                " < rem_steps = ", p.stepsRemaining);
        return;
    }
    logLine(logDebug, "max_used_dt = ", tryDt, ", min_rem_steps = ", m,
            " < rem_steps = ", p.stepsRemaining);
    p.subSteps = n;
    p.stepsRemaining = m;
    p.usedDt = p.remainingTime / m;
}

}  // namespace fmr

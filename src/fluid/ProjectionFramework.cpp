/*
 * Runs one multigrid projection through a solver's ProjectionFramework: the solver builds the
 * right-hand side, the shared multigrid solves for the pressure, and the solver subtracts its
 * gradient. The elapsed time and the divergence norms before and after are logged.
 */
#include "fluid/ProjectionFramework.h"

#include <cmath>

#include "fluid/FieldOperations.h"
#include "fluid/Multigrid.h"
#include "runtime/Exception.h"
#include "runtime/GridMath.h"
#include "runtime/Log.h"
#include "runtime/WallClock.h"

namespace fmr {

void ProjectionFramework::project(Multigrid& multigrid, ProjectionFramework& framework,
                                  const FloatGrid* obstacleMask, FloatGrid* gridA, FloatGrid* gridB,
                                  float factor, FloatGrid& u, FloatGrid& v, FloatGrid& pressure,
                                  FloatGrid& div, const SimulationParameters& parameters,
                                  std::int32_t* iterations, double* solverSeconds,
                                  ProgressReceiver* receiver) {
    // The rings of gridA and gridB are cleared only when a mask is given.
    if (obstacleMask) {
        if (gridA && !gridA->empty()) setBorder(*gridA, 0.0f);
        if (gridB && !gridB->empty()) setBorder(*gridB, 0.0f);
    }
    const double start = wallSeconds();

    framework.computeDivergence(&div, &u, &v, factor);
    const float n0 = absMax(div);
    logLine(logDebug, "infnorm(tmpdiv) = ", double(n0));

    // The dummy lets the solve and the logging use *count when the caller passes null.
    std::int32_t dummy = 0;
    std::int32_t* count = iterations ? iterations : &dummy;
    const std::int32_t cycles =
        obstacleMask ? parameters.multigridMaxCyclesWithSource : parameters.multigridMaxCycles;
    const float res = multigrid.solve(pressure, div, count, cycles,
                                      static_cast<float>(parameters.multigridTolerance), receiver);
    logLine(logDebug, "ndiv err after Pndiv = ", double(res), " in ", *count);

    framework.subtractGradient(&u, &v, &pressure, factor);
    logLine(logDebug, "Solver ", double(n0), " -> ", double(res), " in ", *count);

    if (solverSeconds) {
        *solverSeconds += wallSeconds() - start;
    }
    // The check comes after the gradient and timing, so u and v are already changed when this
    // throws.
    if (std::isnan(res))
        throw SolverDivergenceException("Floating point error during linear solving", "");
}

}  // namespace fmr

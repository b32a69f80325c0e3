#pragma once

#include <cstdint>

#include "fluid/SimulationParameters.h"
#include "runtime/FloatGrid.h"

namespace fmr {

class Multigrid;
class ProgressReceiver;

// The two operations a solver provides so that its velocity layout can be projected
// with the multigrid pressure solve. Not owned through this interface: no virtual
// destructor.
class ProjectionFramework {
public:
    // div := the right-hand side of the multigrid pressure equation for (u, v).
    virtual void computeDivergence(FloatGrid* div, FloatGrid* u, FloatGrid* v, float c) = 0;
    // Subtracts the pressure gradient from (u, v).
    virtual void subtractGradient(FloatGrid* u, FloatGrid* v, FloatGrid* pressure, float c) = 0;

    // Projects (u, v) with `framework`: right-hand side into div, multigrid solve into
    // pressure (multigridMaxCyclesWithSource cycles with an obstacle mask, else
    // multigridMaxCycles; tolerance multigridTolerance), gradient subtraction. With a
    // mask the rings of gridA and gridB (may be null) are set to 0 first. Adds its
    // time to *solverSeconds; throws SolverDivergenceException "Floating point error
    // during linear solving" on a NaN residual, after the gradient step, and passes the multigrid
    // exceptions on.
    static void project(Multigrid& multigrid, ProjectionFramework& framework,
                        const FloatGrid* obstacleMask, FloatGrid* gridA, FloatGrid* gridB,
                        float factor, FloatGrid& u, FloatGrid& v, FloatGrid& pressure,
                        FloatGrid& div, const SimulationParameters& parameters,
                        std::int32_t* iterations, double* solverSeconds,
                        ProgressReceiver* receiver);

protected:
    ProjectionFramework() = default;
    ProjectionFramework(const ProjectionFramework&) = default;
    ProjectionFramework& operator=(const ProjectionFramework&) = default;
    ~ProjectionFramework() = default;
};

}  // namespace fmr

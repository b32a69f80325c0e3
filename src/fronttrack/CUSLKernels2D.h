#pragma once

// The front-tracking combustion solver: smoke and combustion on a staggered (MAC)
// grid with a burning front tracked as a level set whose normal speed follows a
// detonation-shock-dynamics law. A second implementation of the solver interface,
// created by the simulation driver for solver type 3.
//
// Layout. Cell grids are (nx+2) x (ny+2) with a one-cell ghost ring; u-face grids
// are one column wider, v-face grids one row higher; index y * width + x. u-face
// (i, j) lies between cells (i-1, j) and (i, j), v-face (i, j) between (i, j-1) and
// (i, j). The front is the zero set of `levelSet`: values <= 0 are inside (burnt),
// values > 0 (and NaN) outside.
//
// Storage. Every grid is a view into one of a pool of equally sized owning buffers,
// large enough for a face grid. The four scratch buffers carry a u-face, a v-face and
// a cell view each. Steps exchange storage between views instead of copying; after
// an exchange with a scratch view the scratch buffer's other views follow it, so a
// buffer's views never disagree. Getters return the view records, which stay put
// while their storage moves.
//
// Two velocity phases: phase 1 applies where the level set is positive, phase 2
// where it is zero or negative; they differ across the front by a normal jump
// proportional to the front speed. The projection builds `u`, `v` from the phase
// that applies at each face and rebuilds the phases afterwards.
//
// Rules where the numbers give no side: a NaN level set counts as outside wherever
// a side is chosen (reinitialisation then makes such a cell a front cell, 0); fast
// marching never orders a cell whose |level set| is NaN or infinite (it keeps its
// unset value); with temperatureAdditive set the temperature source adds dt times
// its value before advection, as the density source does; velocity sources are cell
// grids and reach each face as dt times the mean of its two cells.
//
// Threads: every operation runs on the simulation worker; grid loops share their
// rows out on the row team (same result bits for any thread count), the distance
// transform and fast marching run on the calling thread alone.
//
// Failures: allocation failures in resize propagate (std::bad_alloc); the object
// must then be resized again or destroyed. The projection passes on the multigrid's
// exceptions and throws fmr::Exception on a NaN residual. A step with a time step
// that is not a positive finite number throws fmr::Exception before touching any
// field (the third-order front law divides by it). Numerical trouble in the front
// law is logged at debug level, a few lines and a count per step, and the step
// goes on.

#include <cstdint>

#include "fluid/FluidKernels2D.h"
#include "fluid/Multigrid.h"
#include "fluid/ProjectionFramework.h"
#include "fronttrack/FastMarching.h"
#include "fronttrack/Reinitialisation.h"
#include "runtime/FloatGrid.h"
#include "runtime/ProgressReceiver.h"

namespace fmr {

class CUSLKernels2D : public FluidKernels2D, public ProgressReceiver, public ProjectionFramework {
public:
    CUSLKernels2D();
    ~CUSLKernels2D() override;

    CUSLKernels2D(const CUSLKernels2D&) = delete;
    CUSLKernels2D& operator=(const CUSLKernels2D&) = delete;

    // Builds the grids and multigrid levels for an nx x ny interior, then resets.
    // Pool buffers of the right capacity are kept. Always true; throws
    // std::bad_alloc when memory runs out.
    bool resize(std::uint32_t nx, std::uint32_t ny) override;

    // Keeps 11 of the 16 grids (the velocity mask and the colours are ignored) and
    // zeroes the three timers.
    void setSources(const SolverSources& sources) override;
    void beginStep(double dt, double frameDuration) override;
    void endStep(bool textureEnabled) override;

    // Advection of the velocity (or of both phases on the front path), sources,
    // buoyancy, projection with the front's jump conditions, phase split. Returns
    // the CFL step limit (+inf at rest), or dt when cflNumber is not positive.
    double stepVelocity(double dt, ProgressReceiver* receiver) override;

    // Temperature, density, the front and its speed, and the divergence the next
    // projection adds.
    void stepScalars(double dt, bool textureEnabled) override;

    FloatGrid* velocityU() override { return &u_; }
    FloatGrid* velocityV() override { return &v_; }
    FloatGrid* auxVelocityU1() override { return &phase1U_; }
    FloatGrid* auxVelocityV1() override { return &phase1V_; }
    FloatGrid* auxVelocityU2() override { return &phase2U_; }
    FloatGrid* auxVelocityV2() override { return &phase2V_; }
    FloatGrid* auxVelocityU3() override { return &phase2SavedU_; }
    FloatGrid* auxVelocityV3() override { return &phase2SavedV_; }
    FloatGrid* auxScalar() override { return &pressure_; }
    FloatGrid* temperature() override { return &temperatureGrid_; }
    FloatGrid* density() override { return &densityGrid_; }
    FloatGrid* fuel() override { return &fuelGrid_; }
    FloatGrid* levelSet() override { return &levelSetGrid_; }
    FloatGrid* frontSpeed() override { return &frontSpeedGrid_; }
    FloatGrid* textureU() override { return nullptr; }
    FloatGrid* textureV() override { return nullptr; }
    FloatGrid* colorGrid0() override { return nullptr; }
    FloatGrid* colorGrid1() override { return nullptr; }
    FloatGrid* colorGrid2() override { return nullptr; }
    FloatGrid* colorGrid3() override { return nullptr; }

    // Zeroes every buffer, then: temperature ambient, level set the far value
    // 1.74 max(cellsX, cellsY) + 1 (outside everywhere), front speed Dcj.
    void reset() override;

    // Memory estimate of the grids for an nx x ny interior, in bytes:
    // (nx+2)(ny+2) 68 + (nx+2)(ny+3) 32.
    static std::uint64_t memoryBytes(std::uint32_t nx, std::uint32_t ny) noexcept;
    std::uint64_t memoryBytes() const noexcept { return memoryBytes(nx_, ny_); }

    // Forwards to the receiver of the running velocity step; true (go on) without
    // one, so that the multigrid solve is never stopped by a missing receiver.
    bool progress(int done, int total) override;

    // Projection right-hand side from the phase velocities (u, v are not read):
    // the negative face divergence with the front's jump terms, plus h times the
    // extra divergence; ring 0.
    void computeDivergence(FloatGrid* div, FloatGrid* u, FloatGrid* v, float dt) override;
    // Rebuilds u, v from the phases and the pressure gradient, weighted by
    // r = 1 + frontCoefficients[3] outside the front, with the jump across it.
    void subtractGradient(FloatGrid* u, FloatGrid* v, FloatGrid* pressure, float dt) override;

    // Buoyancy on the interior v faces of both phases:
    // ((T(j) + T(j-1) - 2 ambient) buoyancy - (S(j) + S(j-1)) gravity) 0.5 dt.
    static void addForces(FloatGrid& phase1V, FloatGrid& phase2V, float buoyancy,
                          float ambientTemperature, const FloatGrid& temperature, float gravity,
                          const FloatGrid& density, float dt);

    // The level set's far value, 1.74 max(cellsX, cellsY) + 1: outside, and farther
    // than any distance on the grid. Reset fills the level set with it, and the
    // front step bounds |level set| by it.
    float farLevelSet() const noexcept;

    // Seconds of the front stages since the last setSources (with the base's
    // advectionSeconds and solverSeconds, the split of a sub-step).
    struct StageSeconds {
        double scalarAdvection = 0.0;     // departure points, cell fields, level set
        double reinitialisation = 0.0;    // normals, distance transform, distances
        double fastMarching = 0.0;        // extension of D and D'
        std::uint64_t cellsExtended = 0;  // cells the fast marching set
    };
    StageSeconds stageSeconds;

    // Diagnostics and tests.
    std::uint32_t interiorWidth() const noexcept { return nx_; }
    std::uint32_t interiorHeight() const noexcept { return ny_; }
    bool isFrontInitialised() const noexcept { return frontInitialised_; }
    std::int32_t cyclesUsed() const noexcept { return multigridCycles_; }
    const Multigrid& pressureMultigrid() const noexcept { return multigrid_; }
    // Which advection scheme the last velocity step used: 2 or 3 stages.
    int lastVelocityStages() const noexcept { return velocityStages_; }
    FloatGrid& previousLevelSetGrid() noexcept { return previousLevelSet_; }
    FloatGrid& extraDivergenceGrid() noexcept { return extraDivergence_; }
    FloatGrid& frontSpeedRateGrid() noexcept { return frontSpeedRate_; }
    FloatGrid& curvatureGrid() noexcept { return curvature_; }
    // The buffer every view currently points into must be one of the pool's.
    bool viewsConsistent() const noexcept;

private:
    // A scratch buffer's three views.
    struct Scratch {
        FloatGrid uFace, vFace, cell;
        // After `moved` (one of the three) exchanged its storage, the others follow.
        void follow(const FloatGrid& moved) noexcept;
    };

    void bindViews();
    // Exchanges the storage of a named grid and a scratch view; the scratch
    // buffer's other views follow.
    static void exchange(FloatGrid& grid, FloatGrid& scratchView, Scratch& scratch) noexcept;

    // Scalar step stages.
    void departurePoints(float dt, float h, bool threeStages);
    void advectTemperature(double dt, bool threeStages);
    void advectDensity(double dt);
    void moveFront(double dt, bool threeStages);
    void firstOrderFrontSpeed();
    void thirdOrderFrontSpeed(double dt);
    void frontDivergenceAndInsideTemperature();
    void externalDivergence();
    void logFrontSpeeds();

    // Velocity step stages.
    void advectVelocities(float dt);
    void addVelocitySources(float dt);

    std::uint32_t nx_ = 0, ny_ = 0;
    std::uint32_t cellsX_ = 0, cellsY_ = 0;
    bool frontInitialised_ = false;
    ProgressReceiver* stepReceiver_ = nullptr;
    std::int32_t multigridCycles_ = 1;
    int velocityStages_ = 2;

    // Sources, borrowed from the driver; null when off.
    FloatGrid* obstacleSource_ = nullptr;
    FloatGrid* obstacleVelocitySourceU_ = nullptr;
    FloatGrid* obstacleVelocitySourceV_ = nullptr;
    FloatGrid* frontSource_ = nullptr;
    FloatGrid* velocitySourceU_ = nullptr;
    FloatGrid* velocitySourceV_ = nullptr;
    FloatGrid* temperatureSource_ = nullptr;
    FloatGrid* temperatureSourceMask_ = nullptr;
    FloatGrid* densitySource_ = nullptr;
    FloatGrid* fuelSource_ = nullptr;
    FloatGrid* divergenceSource_ = nullptr;

    NormalGrid normals_;
    FastMarching fastMarching_;

    static constexpr int kPoolSize = 22;
    FloatGrid pool_[kPoolSize];

    // Face grids.
    FloatGrid u_, v_;
    FloatGrid phase2U_, phase2V_;
    FloatGrid phase1U_, phase1V_;
    FloatGrid phase2SavedU_, phase2SavedV_;
    Scratch scratchA_, scratchB_, scratchC_, scratchD_;
    // Cell grids.
    FloatGrid extraDivergence_;
    FloatGrid temperatureGrid_;
    FloatGrid densityGrid_;
    FloatGrid fuelGrid_;
    FloatGrid levelSetGrid_;
    FloatGrid previousLevelSet_;
    FloatGrid frontSpeedGrid_;
    FloatGrid frontSpeedRate_;
    FloatGrid curvature_;
    FloatGrid pressure_;

    Multigrid multigrid_;
};

}  // namespace fmr

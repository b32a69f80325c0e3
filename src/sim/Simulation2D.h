#pragma once

// The simulation driver: advances the simulation one output frame per update, in
// adaptive sub-steps, and stores every finished frame in its frame cache. It owns
// the master parameter record, the 17 source grids the host fills, the solver and
// the clock. An update can be aborted between sub-steps through the caller's
// progress receiver; the next update then resumes the same frame.
//
// Threads: update runs on the simulation worker; resize, reset, clearGrids and the
// host's writes to inputs, enables, parameters and frame duration run on the main
// thread only while no update runs. The frame cache serialises itself.

#include <cstdint>
#include <memory>

#include "fluid/FluidKernels2D.h"
#include "fluid/SimulationParameters.h"
#include "fluid/SolverSources.h"
#include "runtime/FloatGrid.h"
#include "runtime/ProgressReceiver.h"
#include "runtime/Rational.h"
#include "sim/BufferedFieldStream.h"

namespace fmr {

class Simulation2D : public ProgressReceiver {
public:
    Simulation2D();
    ~Simulation2D() override;

    Simulation2D(const Simulation2D&) = delete;
    Simulation2D& operator=(const Simulation2D&) = delete;

    // Scales a sub-step's own progress into progress over the frame's sub-steps and
    // passes it to `outer`; false (abort) when no update runs.
    bool progress(int done, int total) override;

    // Builds the solver for parameters.solverType when there is none. Throws
    // fmr::Exception for a solver type that does not exist here and when the
    // solver's grids cannot be allocated; the driver is then left without a solver
    // and the next update tries again.
    void createKernels();

    // Where the next update's steps are to run: the solver's answer (FluidKernels2D),
    // or before there is one, whether the QUICK solver it is to build will find GPU
    // use on. Main thread, while no update runs.
    bool stepsGoToDevice() const;

    // Simulates one output frame and stores it as frame frameCounter. Returns early,
    // resumably, when `outer` answers false between sub-steps. `outer` may be null;
    // it is only used during the call.
    void update(ProgressReceiver* outer);

    // The source grids the solver reads: those of every enabled source, null for
    // the others.
    SolverSources enabledSources() noexcept;

    // Stores the solver's fields as frame frameCounter, stamped with the clock.
    void storeFrame();

    // Back to time zero with an empty frame cache: every frame stored before, in RAM
    // and in the cache directory, is dropped (the new run's frames take their
    // numbers). clearInputs also zeroes the source grids. Discards an interrupted frame.
    void reset(bool clearInputs);

    // Sets the interior grid size (the source grids get one border cell more on
    // each side), tells the frame cache the shape of the frames to come and, with
    // resetAfter, resets with cleared inputs. The same size changes nothing.
    void resize(std::uint32_t width, std::uint32_t height, bool resetAfter);

    // Zeroes every source grid, except the two front grids, which get +infinity (the
    // grids' rest values).
    void clearGrids();

    // Brings one source grid to its rest value unless it is known to hold it, so that
    // a grid left at rest is not cleared frame after frame. A grid is known at rest
    // from clearGrids, resize (all but the front grids, which it zeroes) or this call
    // until markSourceWritten: code that writes a source grid any other way (the layer
    // import) marks it first. Same threads as clearGrids.
    void clearSourceGrid(FloatGrid& grid);
    void markSourceWritten(const FloatGrid& grid) noexcept;

    // ---- State (the host reads and writes some of it directly) --------------------

    SimulationParameters parameters;
    BufferedFieldStream<float> frameCache;

    bool started = false;
    bool obstacleEnabled = false;
    bool obstacleVelocityEnabled = false;
    bool velocityEnabled = false;
    bool densityEnabled = false;
    bool temperatureEnabled = false;
    bool fuelEnabled = false;
    bool frontSourceEnabled = false;
    bool divergenceEnabled = false;
    bool colorEnabled = false;
    bool textureEnabled = false;

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t paddedWidth = 0;
    std::uint32_t paddedHeight = 0;

    std::unique_ptr<FluidKernels2D> kernels;
    std::int32_t kernelsType = 0;

    FloatGrid temperatureSource;
    FloatGrid temperatureSourceMask;
    FloatGrid densitySource;
    FloatGrid obstacleSource;
    FloatGrid obstacleVelocitySourceU;
    FloatGrid obstacleVelocitySourceV;
    FloatGrid fuelSource;
    FloatGrid frontSource;
    FloatGrid frontAuxiliary;
    FloatGrid divergenceSource;
    FloatGrid velocitySourceU;
    FloatGrid velocitySourceV;
    FloatGrid velocitySourceMask;
    FloatGrid colorSourceR;
    FloatGrid colorSourceG;
    FloatGrid colorSourceB;
    FloatGrid colorSourceA;

    // Start time of the next frame to simulate, and the length of one frame.
    double timeNumerator = 0.0;
    double timeDenominator = 1.0;
    double frameDurationNumerator = 1.0;
    double frameDurationDenominator = 1.0;

    double remainingTime = 0.0;       // rem_dt: time still to cover in the current frame
    double maxDt = 1.0;               // max_dt: bound from the last velocity step
    std::int32_t stepsDone = 0;       // sub-steps done in the current frame
    std::int32_t stepsRemaining = 0;  // above 0 only while a frame is interrupted
    std::int32_t subSteps = 1;        // sub-steps per frame as last planned
    std::int32_t frameCounter = 0;    // number the next stored frame gets

    ProgressReceiver* outer = nullptr;  // the running update's receiver, borrowed
    double lastUpdateEnd = 0.0;         // wall-clock seconds

protected:
    // A new solver for `solverType`. Throws fmr::Exception for types without one.
    virtual std::unique_ptr<FluidKernels2D> newKernels(std::int32_t solverType);

private:
    struct PhaseSeconds;

    // The steps of update: the frame's sub-steps (false when `outer` aborts them),
    // one sub-step, then the frame's end, its store, its log line and the clock.
    bool runSubSteps(FluidKernels2D& solver, double frameSeconds, PhaseSeconds& seconds);
    void runSubStep(FluidKernels2D& solver, double dt, double frameSeconds, PhaseSeconds& seconds);
    void finishAndStoreFrame(FluidKernels2D& solver, PhaseSeconds& seconds);
    void logFrame(const FluidKernels2D& solver, const PhaseSeconds& seconds);
    void advanceClock(const FluidKernels2D& solver) noexcept;

    FloatGrid* sourceGrid(int index) noexcept;
    Rational time() const noexcept { return Rational::fromPair(timeNumerator, timeDenominator); }
    Rational frameDuration() const noexcept {
        return Rational::fromPair(frameDurationNumerator, frameDurationDenominator);
    }
    void dropSourceGrids() noexcept;
    std::uint32_t sourceBit(const FloatGrid& grid) noexcept;

    std::uint32_t sourcesAtRest_ = 0;  // bit i: sourceGrid(i) holds its rest value
};

// Every source grid of the simulation, for code that treats them alike (clearing,
// copying, looking one up); the two front grids rest at +infinity, the others at 0.
inline constexpr FloatGrid Simulation2D::*kSimulationSourceGrids[] = {
    &Simulation2D::temperatureSource,
    &Simulation2D::temperatureSourceMask,
    &Simulation2D::densitySource,
    &Simulation2D::obstacleSource,
    &Simulation2D::obstacleVelocitySourceU,
    &Simulation2D::obstacleVelocitySourceV,
    &Simulation2D::fuelSource,
    &Simulation2D::frontSource,
    &Simulation2D::frontAuxiliary,
    &Simulation2D::divergenceSource,
    &Simulation2D::velocitySourceU,
    &Simulation2D::velocitySourceV,
    &Simulation2D::velocitySourceMask,
    &Simulation2D::colorSourceR,
    &Simulation2D::colorSourceG,
    &Simulation2D::colorSourceB,
    &Simulation2D::colorSourceA,
};

}  // namespace fmr

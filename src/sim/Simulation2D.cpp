#include "sim/Simulation2D.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>

#include "fluid/QUICKKernels2D.h"
#include "fronttrack/CUSLKernels2D.h"
#include "gpu/CUDADevice.h"
#include "runtime/Exception.h"
#include "runtime/GridMath.h"
#include "runtime/GridType.h"
#include "runtime/Log.h"
#include "runtime/WallClock.h"
#include "sim/FrameCheck.h"
#include "sim/SubStepPlanner.h"

namespace fmr {

namespace {

constexpr const char* kResizeFailed = "Failed to resize simulation grids - out of memory?";
constexpr int kSourceGridCount = int(std::size(kSimulationSourceGrids));

// At most one grid per stored field type.
constexpr int kMaxStoredGrids = 20;

struct GridCopy {
    float* dst;
    const float* src;
    std::size_t n;
};

}  // namespace

// ---- Construction -----------------------------------------------------------------

Simulation2D::Simulation2D() : lastUpdateEnd(wallSeconds()) { reset(true); }

Simulation2D::~Simulation2D() {
    // The solver may hold device memory, which is freed in the shared context.
    CUDAContextGuard guard;
    kernels.reset();
}

FloatGrid* Simulation2D::sourceGrid(int index) noexcept {
    return &(this->*kSimulationSourceGrids[index]);
}

void Simulation2D::dropSourceGrids() noexcept {
    for (int i = 0; i < kSourceGridCount; ++i) sourceGrid(i)->clear();
    sourcesAtRest_ = 0;
}

std::uint32_t Simulation2D::sourceBit(const FloatGrid& grid) noexcept {
    for (int i = 0; i < kSourceGridCount; ++i)
        if (sourceGrid(i) == &grid) return std::uint32_t{1} << i;
    return 0;
}

// ---- Progress -----------------------------------------------------------------------

bool Simulation2D::progress(int done, int total) {
    if (!outer) return false;
    const std::int64_t s = stepsDone;
    const std::int64_t t = std::int64_t(stepsDone) + stepsRemaining;
    std::int64_t a = s < t ? std::int64_t(total) * s + done : std::int64_t(total) * s;
    std::int64_t b = std::int64_t(total) * t;
    // Keep the ratio when the product leaves int.
    while (std::llabs(a) > INT_MAX || std::llabs(b) > INT_MAX) {
        a /= 2;
        b /= 2;
    }
    return outer->progress(int(a), int(b));
}

// ---- Solver -------------------------------------------------------------------------

std::unique_ptr<FluidKernels2D> Simulation2D::newKernels(std::int32_t solverType) {
    switch (solverType) {
        case 0:
            return std::make_unique<QUICKKernels2D>();
        case 3:
            return std::make_unique<CUSLKernels2D>();
        default:
            logLine(logError, "Simulation: unknown solver type ", solverType);
            throw Exception("Unknown solver type", "Simulation2D::createKernels");
    }
}

void Simulation2D::createKernels() {
    if (kernels) return;
    CUDAContextGuard guard;
    const std::int32_t type = parameters.solverType;
    // Until the new solver is complete it is only a local: any failure leaves the
    // driver without one, and the next update builds it again.
    std::unique_ptr<FluidKernels2D> created;
    bool sized = false;
    try {
        created = newKernels(type);
        if (!created) throw Exception("Unknown solver type", "Simulation2D::createKernels");
        created->parameters = parameters;
        created->reset();
        sized = created->resize(width, height);
    } catch (const std::bad_alloc&) {
        sized = false;
    }
    if (!sized) {
        logLine(logError, kResizeFailed);
        throw Exception(kResizeFailed, "Simulation2D::createKernels");
    }
    kernelsType = type;
    kernels = std::move(created);
}

bool Simulation2D::stepsGoToDevice() const {
    if (kernels) return kernels->stepsGoToDevice();
    // Solver type 0, the QUICK solver, is the one with a device path.
    return parameters.solverType == 0 && CUDADevice::instance()->inUse();
}

// ---- One frame ------------------------------------------------------------------------

// Wall-clock seconds of one frame's phases, for the debug line after it.
struct Simulation2D::PhaseSeconds {
    double outside = 0.0;   // since the previous update ended
    double sources = 0.0;   // parameter copies
    double steps = 0.0;     // sources handed over, sub-step starts, the frame's end
    double scalars = 0.0;   // scalar sub-steps
    double velocity = 0.0;  // velocity sub-steps
    double total = 0.0;     // the update up to the store
    double store = 0.0;     // the store into the frame cache
};

void Simulation2D::update(ProgressReceiver* outerReceiver) {
    CUDAContextGuard guard;
    // The caller's receiver is only ours for this call, however the call ends.
    struct OuterScope {
        ProgressReceiver*& outer;
        ~OuterScope() { outer = nullptr; }
    } outerScope{outer};

    if (width == 0 || height == 0)
        throw Exception("Simulation grid has no cells", "Simulation2D::update");
    createKernels();
    const double D = frameDurationNumerator / frameDurationDenominator;
    if (!(std::isfinite(D) && D > 0.0))
        throw Exception("Invalid frame duration", "Simulation2D::update");
    FluidKernels2D& solver = *kernels;

    PhaseSeconds seconds;
    const double start = wallSeconds();
    seconds.outside = start - lastUpdateEnd;
    lastUpdateEnd = start;

    started = true;
    outer = outerReceiver;

    {
        ScopeTimer timer(seconds.steps);
        solver.setSources(enabledSources());
    }
    if (!runSubSteps(solver, D, seconds)) return;  // aborted: the next update resumes
    finishAndStoreFrame(solver, seconds);
}

SolverSources Simulation2D::enabledSources() noexcept {
    SolverSources s;
    if (velocityEnabled) {
        s.velocityX = &velocitySourceU;
        s.velocityY = &velocitySourceV;
        s.velocityMask = &velocitySourceMask;
    }
    if (temperatureEnabled) {
        s.temperature = &temperatureSource;
        s.temperatureMask = &temperatureSourceMask;
    }
    if (densityEnabled) s.density = &densitySource;
    if (fuelEnabled) s.fuel = &fuelSource;
    if (frontSourceEnabled) s.front = &frontSource;
    if (divergenceEnabled) s.divergence = &divergenceSource;
    if (obstacleEnabled) s.obstacleMask = &obstacleSource;
    if (obstacleVelocityEnabled) {
        s.obstacleVelocityX = &obstacleVelocitySourceU;
        s.obstacleVelocityY = &obstacleVelocitySourceV;
    }
    if (colorEnabled) {
        s.colorRed = &colorSourceR;
        s.colorGreen = &colorSourceG;
        s.colorBlue = &colorSourceB;
        s.colorAlpha = &colorSourceA;
    }
    return s;
}

// A new frame starts with its sub-steps planned afresh; an interrupted one goes on
// with what it had left. Between sub-steps the plan follows the solver's stable step.
bool Simulation2D::runSubSteps(FluidKernels2D& solver, double frameSeconds, PhaseSeconds& seconds) {
    if (stepsRemaining < 1) {
        remainingTime = frameSeconds;
        stepsRemaining = subSteps > 0 ? subSteps : 1;
        stepsDone = 0;
    } else {
        logLine(logInfo, "continuing update, ", stepsRemaining, " steps remaining");
    }

    double usedDt = remainingTime / stepsRemaining;
    while (stepsRemaining > 0) {
        SubStepPlanner::Plan plan{remainingTime, usedDt, stepsRemaining, subSteps};
        SubStepPlanner::plan(kernelsType, frameSeconds, maxDt, plan);
        usedDt = plan.usedDt;
        stepsRemaining = plan.stepsRemaining;
        subSteps = plan.subSteps;

        if (outer && !outer->progress(stepsDone, stepsDone + stepsRemaining)) {
            logLine(logInfo, "aborting update after ", stepsDone, " steps, ", stepsRemaining,
                    " remaining");
            return false;
        }
        logLine(logDebug, "rem_dt: ", remainingTime, " (", stepsRemaining, "), used_dt: ", usedDt,
                " (", subSteps, "), max_dt: ", maxDt);

        runSubStep(solver, usedDt, frameSeconds, seconds);
        stepsDone += 1;
        stepsRemaining -= 1;
        remainingTime -= usedDt;
    }
    return true;
}

void Simulation2D::runSubStep(FluidKernels2D& solver, double dt, double frameSeconds,
                              PhaseSeconds& seconds) {
    {
        ScopeTimer timer(seconds.sources);
        solver.parameters = parameters;
    }
    {
        ScopeTimer timer(seconds.steps);
        solver.beginStep(dt, frameSeconds);
    }
    {
        ScopeTimer timer(seconds.scalars);
        solver.stepScalars(dt, textureEnabled);
    }
    {
        ScopeTimer timer(seconds.velocity);
        maxDt = solver.stepVelocity(dt, nullptr);
    }
}

// The frame's sub-steps are done whether or not the frame can be finished and
// stored: the clock and the parameter record follow the solver, so a failure from
// here on costs this frame's cache entry only, and the frames after it keep the
// times of their contents. A failure before the store still uses up the frame's
// number, as a failed store does.
void Simulation2D::finishAndStoreFrame(FluidKernels2D& solver, PhaseSeconds& seconds) {
    const std::int32_t frameNumber = frameCounter;
    try {
        progress(stepsDone, stepsDone);  // the frame is complete; the answer changes nothing
        {
            ScopeTimer timer(seconds.steps);
            solver.endStep(textureEnabled);
        }
        const double stepped = wallSeconds();
        seconds.total = stepped - lastUpdateEnd;
        lastUpdateEnd = stepped;
        storeFrame();
        seconds.store = wallSeconds() - lastUpdateEnd;
    } catch (...) {
        if (frameCounter == frameNumber) frameCounter += 1;
        advanceClock(solver);
        throw;
    }
    logFrame(solver, seconds);
    advanceClock(solver);
}

void Simulation2D::logFrame(const FluidKernels2D& solver, const PhaseSeconds& seconds) {
    const std::int64_t frameIndex = (time() / frameDuration()).floorToInt64();
    logLine(logDebug, frameIndex, "F", " #", stepsDone, " src(", seconds.sources, ") str(",
            seconds.steps, ") pro(", seconds.scalars, ") adv(", solver.advectionSeconds, ") vor(",
            solver.vorticitySeconds, ") slv(", solver.solverSeconds, ") vel(", seconds.velocity,
            ") tot(", seconds.total, ") sav(", seconds.store, ") out(", seconds.outside, ")");
}

void Simulation2D::advanceClock(const FluidKernels2D& solver) noexcept {
    // The step the frame checks chain the stored frames by.
    const Rational next = frameEnd(time(), frameDuration());
    timeNumerator = next.num;
    timeDenominator = next.den;
    parameters = solver.parameters;
    lastUpdateEnd = wallSeconds();
}

void Simulation2D::storeFrame() {
    if (!kernels) return;
    const int frame = frameCounter;
    frameCounter += 1;  // also when the store fails: frame numbers count stores

    FieldFrame* record = frameCache.beginWrite(frame);
    if (!record) return;  // the cache has logged why

    try {
        FluidKernels2D& k = *kernels;
        // Entries are set up one by one; the data is copied afterwards in one
        // parallel pass, since a frame is several grids of megabytes each.
        GridCopy copies[kMaxStoredGrids];
        int count = 0;
        auto add = [&](FloatGrid* grid, GridType::Id id) {
            if (!grid) return;
            FieldFrameEntry& e = record->nextEntry();
            e.grid.resize(grid->nx, grid->ny, grid->nz);  // keeps storage of the same shape
            e.typeId = id;
            e.reserved[0] = e.reserved[1] = e.reserved[2] = 0;
            record->gridCount += 1;
            copies[count++] = {e.grid.data, grid->data, grid->size()};
        };
        add(k.velocityU(), GridType::VelocityU);
        add(k.velocityV(), GridType::VelocityV);
        add(k.auxVelocityU1(), GridType::AuxVelocityU1);
        add(k.auxVelocityV1(), GridType::AuxVelocityV1);
        add(k.auxVelocityU2(), GridType::AuxVelocityU2);
        add(k.auxVelocityV2(), GridType::AuxVelocityV2);
        add(k.auxVelocityU3(), GridType::AuxVelocityU3);
        add(k.auxVelocityV3(), GridType::AuxVelocityV3);
        add(k.auxScalar(), GridType::AuxScalar);
        if (densityEnabled || fuelEnabled) add(k.density(), GridType::Density);
        if (temperatureEnabled || fuelEnabled) add(k.temperature(), GridType::Temperature);
        if (fuelEnabled) add(k.fuel(), GridType::Fuel);
        if (frontSourceEnabled) {
            add(k.levelSet(), GridType::LevelSet);
            add(k.frontSpeed(), GridType::FrontSpeed);
        }
        if (textureEnabled) {
            FloatGrid* tu = k.textureU();
            FloatGrid* tv = k.textureV();
            if (tu && tv) {
                add(tu, GridType::TextureU);
                add(tv, GridType::TextureV);
            }
        }
        if (colorEnabled) {
            FloatGrid* c[4] = {k.colorGrid0(), k.colorGrid1(), k.colorGrid2(), k.colorGrid3()};
            if (c[0] && c[1] && c[2] && c[3]) {
                add(c[0], GridType::ColorR);
                add(c[1], GridType::ColorG);
                add(c[2], GridType::ColorB);
                add(c[3], GridType::ColorA);
            }
        }
        // On the row team, so the driver starts no threads of its own between the solver's steps.
        for (int i = 0; i < count; ++i) copyFloats(copies[i].dst, copies[i].src, copies[i].n);
        record->timeNumerator = timeNumerator;
        record->timeDenominator = timeDenominator;
        record->frameDurationNumerator = frameDurationNumerator;
        record->frameDurationDenominator = frameDurationDenominator;
    } catch (...) {
        // A half-filled record must not reach the disk as a complete frame.
        frameCache.endWrite(record, false);
        throw;
    }
    frameCache.endWrite(record, true);
}

// ---- Reset, resize, inputs -------------------------------------------------------------

void Simulation2D::reset(bool clearInputs) {
    outer = nullptr;
    if (kernels) {
        CUDAContextGuard guard;
        kernels->reset();
    }
    if (clearInputs) clearGrids();

    timeNumerator = 0.0;
    timeDenominator = 1.0;
    remainingTime = 0.0;
    maxDt = 1.0;
    stepsDone = 0;
    stepsRemaining = 0;
    subSteps = 1;
    frameCounter = 0;

    frameCache.startOver();
}

void Simulation2D::resize(std::uint32_t newWidth, std::uint32_t newHeight, bool resetAfter) {
    if (newWidth != width || newHeight != height) {
        // Grids first: if memory runs out, the driver is left consistently empty
        // rather than with grids of two sizes.
        try {
            for (int i = 0; i < kSourceGridCount; ++i)
                sourceGrid(i)->resize(newWidth + 2, newHeight + 2, 1);
        } catch (const std::bad_alloc&) {
            dropSourceGrids();
            width = height = paddedWidth = paddedHeight = 0;
            frameCache.setFrameShape(FrameShape{});
            CUDAContextGuard guard;
            kernels.reset();
            logLine(logError, kResizeFailed);
            throw Exception(kResizeFailed, "Simulation2D::resize");
        }
        width = newWidth;
        height = newHeight;
        paddedWidth = newWidth + 2;
        paddedHeight = newHeight + 2;
        frameCache.setFrameShape(FrameShape{width, height});
        logLine(logInfo, "Simulation: resizing grids to (", width, ", ", height, ")");

        if (kernels) {
            CUDAContextGuard guard;
            bool sized = false;
            try {
                sized = kernels->resize(width, height);
            } catch (const std::bad_alloc&) {
                sized = false;
            }
            // A solver whose grids could not be made is useless: drop it, so that
            // the next update builds a new one (and reports if that fails too).
            if (!sized) {
                logLine(logError, kResizeFailed);
                kernels.reset();
            }
        }
        for (int i = 0; i < kSourceGridCount; ++i) sourceGrid(i)->fill(0.0f);
        // Zero is the rest value of all but the front grids.
        sourcesAtRest_ = ~(sourceBit(frontSource) | sourceBit(frontAuxiliary));
    }
    if (resetAfter) reset(true);
}

void Simulation2D::clearGrids() {
    for (int i = 0; i < kSourceGridCount; ++i) {
        sourcesAtRest_ &= ~(std::uint32_t{1} << i);
        clearSourceGrid(*sourceGrid(i));
    }
}

void Simulation2D::clearSourceGrid(FloatGrid& grid) {
    const std::uint32_t bit = sourceBit(grid);
    if (sourcesAtRest_ & bit) return;
    const bool front = &grid == &frontSource || &grid == &frontAuxiliary;
    fill(grid, front ? std::numeric_limits<float>::infinity() : 0.0f);
    sourcesAtRest_ |= bit;
}

void Simulation2D::markSourceWritten(const FloatGrid& grid) noexcept {
    sourcesAtRest_ &= ~sourceBit(grid);
}

}  // namespace fmr

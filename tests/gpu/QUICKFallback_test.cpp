// The QUICK solver's GPU set-up and its fallbacks on the stand-in device: without a
// kernel module, without device memory, when a launch or a copy fails, after a lost
// context; the state handed over between the sides with a moving obstacle; and a
// failure on another thread that is none of the solver's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "GPUTestSupport.h"
#include "QUICKFireSupport.h"
#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "gpu/CUDADriver.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "support/SameBits.h"

using namespace gputest;
using fmr::CUDAContextGuard;
using fmr::CUDADevice;
using fmr::FloatGrid;
using fmr::QUICKKernels2D;
using fmrtest::sameBits;

namespace {

const char* const kFallback = "Failed to initialize CUDA kernels - falling back to CPU simulation";
const char* const kOutOfMemory =
    "Failed to allocate enough GPU memory - falling back to CPU simulation";
const char* const kLaunchFailed = "GPU kernel launch failed - falling back to CPU simulation";

struct Sources {
    FloatGrid fuel, temperature, temperatureMask;
    explicit Sources(std::uint32_t n) {
        for (FloatGrid* g : {&fuel, &temperature, &temperatureMask}) g->resize(n + 2, n + 2);
        for (std::uint32_t y = n / 2; y < n - 2; ++y)
            for (std::uint32_t x = n / 3; x < 2 * n / 3; ++x) {
                fuel(x, y) = 1.0f;
                temperature(x, y) = 400.0f;
                temperatureMask(x, y) = 1.0f;
            }
    }
};

// A small fire run of a few sub-steps, each inside a guard as the simulation
// driver wraps its solver calls.
std::unique_ptr<QUICKKernels2D> runFire(Sources& sources, std::uint32_t n) {
    auto solver = std::make_unique<QUICKKernels2D>();
    {
        CUDAContextGuard guard;
        solver->resize(n, n);
    }
    solver->parameters.burnRate = 0.5;
    solver->parameters.vorticity = 20.0;
    solver->setSources({.temperature = &sources.temperature,
                        .temperatureMask = &sources.temperatureMask,
                        .fuel = &sources.fuel});
    double dt = 0.25;
    for (int i = 0; i < 4; ++i) {
        CUDAContextGuard guard;
        solver->beginStep(dt, 1.0 / 25.0);
        solver->stepScalars(dt, true);
        dt = std::min(0.25, 0.9 * solver->stepVelocity(dt, nullptr));
        solver->endStep(true);
    }
    return solver;
}

bool anyNonZero(const FloatGrid& g) {
    for (std::size_t i = 0; i < g.size(); ++i)
        if (g[i] != 0.0f) return true;
    return false;
}

// Runs the fire with GPU use wanted, under the injected fault, and checks that it
// fell back once and computed what the CPU computes.
ChildRun fallBackUnder(std::vector<std::pair<std::string, std::string>> fault,
                       void (*modules)() = useKernelModules) {
    return runChild(withStandin(std::move(fault)), [modules](Checks& checks) {
        fmr::setLoopThreads(2);
        modules();
        constexpr std::uint32_t n = 24;
        Sources sources(n);
        CUDADevice* device = CUDADevice::instance();
        CHILD_CHECK(checks, device->available);
        device->enabled = true;

        auto tried = runFire(sources, n);
        CHILD_CHECK(checks, !device->enabled);
        CHILD_CHECK(checks, !tried->gpuFieldsReady());
        CHILD_CHECK(checks, !CUDADevice::hasCurrentContext());
        CHILD_CHECK(checks, standinDepth() == 0);

        // The same run with GPU use off from the start gives the same bits.
        auto cpu = runFire(sources, n);
        CHILD_CHECK(checks, anyNonZero(*cpu->velocityV()) && anyNonZero(*cpu->temperature()));
        CHILD_CHECK(checks, sameBits(*tried->velocityU(), *cpu->velocityU()));
        CHILD_CHECK(checks, sameBits(*tried->velocityV(), *cpu->velocityV()));
        CHILD_CHECK(checks, sameBits(*tried->temperature(), *cpu->temperature()));
        CHILD_CHECK(checks, sameBits(*tried->fuel(), *cpu->fuel()));
        CHILD_CHECK(checks, sameBits(*tried->density(), *cpu->density()));

        tried.reset();
        cpu.reset();
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
}

}  // namespace

TEST(QUICKGPUFallback, WithoutAKernelModuleTheSolverFallsBackOnce) {
    const ChildRun run = fallBackUnder({{"FMR_CUDA_STANDIN_FAIL", "cuModuleLoadData"}});
    expectClean(run);
    EXPECT_EQ(run.count(kFallback), 1);
    EXPECT_TRUE(run.has("Failed to load cubin module"));
    EXPECT_LT(run.indexOf("Using CUDA device FUMORA stand-in device of compute capability 1.0"),
              run.indexOf(kFallback));
}

// Without the field kernels every field operation would do nothing and the pressure
// solve would "converge" on stale data: the set-up fails as a whole.
TEST(QUICKGPUFallback, WithoutTheFieldModuleAloneTheSolverFallsBackOnce) {
    const ChildRun run = fallBackUnder({}, [] {
        useKernelModules();
        static const std::string damaged = std::string(fmr::fieldKernelsModule()).substr(0, 500);
        fmr::setKernelModulesForTesting(damaged.c_str(), fmr::fluidKernelsModule());
    });
    expectClean(run);
    EXPECT_EQ(run.count(kFallback), 1);
    EXPECT_EQ(run.count("Failed to load cubin module"), 1);
}

TEST(QUICKGPUFallback, WithoutDeviceMemoryTheSolverFallsBackOnce) {
    const ChildRun run = fallBackUnder({{"FMR_CUDA_STANDIN_MEMORY", "100000"}});
    expectClean(run);
    EXPECT_EQ(run.count(kOutOfMemory), 1);
    EXPECT_EQ(run.count(kFallback), 0);
    EXPECT_TRUE(run.has("Failed to allocate GPU grid"));
}

// Where device work fails in a frame of several sub-steps, planned from the solver's
// step limits as the simulation driver plans them: the first launch of the frame, one
// half-way, the frame's last; a launch a third of the way loses the context, so every
// later launch and copy fails too; a kernel's set-up call half-way through the frame is
// refused (the launch would run on the previous launch's pointer, count, coefficient,
// shape or shared memory); the residual of the pressure solve does not come back; or a
// copy of the state back to the host at the frame's end fails, alone or losing the
// context, after some roles have come back. The instance turns its GPU path off, says
// so once and goes on on the CPU from the frame's start (nothing of the device's copy
// mixed in), so the run ends where the CPU alone ends, in as many sub-steps, and the
// failing frame is the CPU's already.
struct DeviceFailureCase {
    const char* name;
    const char* entry;  // the driver call that fails
    enum When { First, Middle, Last, AThird, CopyBack } when;
    bool losesContext = false;
};

TEST(QUICKGPUFallback, AFailedLaunchContinuesTheRunOnTheCPU) {
    using C = DeviceFailureCase;
    const DeviceFailureCase cases[] = {
        {"first launch of the frame", "cuLaunchGrid", C::First},
        {"a launch half-way", "cuLaunchGrid", C::Middle},
        {"the frame's last launch", "cuLaunchGrid", C::Last},
        {"the device dies", "cuLaunchGrid", C::AThird, true},
        {"a pointer parameter refused", "cuParamSetv", C::Middle},
        {"a float parameter refused", "cuParamSetf", C::Middle},
        {"an int parameter refused", "cuParamSeti", C::Middle},
        {"the parameter size refused", "cuParamSetSize", C::Middle},
        {"a texture attachment refused", "cuParamSetTexRef", C::Middle},
        {"the shared memory size refused", "cuFuncSetSharedSize", C::Middle},
        {"the block shape refused", "cuFuncSetBlockShape", C::Middle},
        {"the residual of the pressure solve does not come back", "cuMemcpyDtoH", C::Middle},
        {"a copy back at the frame's end fails", "cuMemcpy2D", C::CopyBack},
        {"the context is lost during the copy back", "cuMemcpy2D", C::CopyBack, true}};
    for (const DeviceFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = runChild(withStandin(), [&c](Checks& checks) {
            fmr::setLoopThreads(2);
            useKernelModules();
            constexpr std::uint32_t nx = 40, ny = 32;
            constexpr int kFrames = 4;
            Fire fire(nx, ny);
            CUDADevice* device = CUDADevice::instance();
            device->enabled = true;

            // The calls of the second frame, counted on a solver of its own.
            long perFrame = 0;
            {
                auto probe = makeSolver(nx, ny);
                double limit = 0.05;
                runPlannedFrame(*probe, fire, limit);
                const long before = standinCalls(c.entry);
                runPlannedFrame(*probe, fire, limit);
                perFrame = standinCalls(c.entry) - before;
                destroyInGuard(probe);
            }
            CHILD_CHECK(checks, perFrame >= 3);

            auto solver = makeSolver(nx, ny);
            double limit = 0.05;
            int subSteps[kFrames] = {};
            subSteps[0] = runPlannedFrame(*solver, fire, limit);
            CHILD_CHECK(checks, solver->frameRanOnDevice());
            // The frame's last copies bring the state back (a dozen roles and more).
            const long k = c.when == C::First    ? 1
                           : c.when == C::Middle ? perFrame / 2
                           : c.when == C::Last   ? perFrame
                           : c.when == C::AThird ? perFrame / 3
                                                 : perFrame - 3;
            if (c.losesContext) {
                standinLoseContextAt(c.entry, k, 719);
            } else {
                standinFailNth(c.entry, k, 719);
            }
            try {
                subSteps[1] = runPlannedFrame(*solver, fire, limit);
                // The failing frame is the CPU's own.
                CHILD_CHECK(checks, !solver->frameRanOnDevice());
                const long launches = standinCalls("cuLaunchGrid");
                for (int i = 2; i < kFrames; ++i)
                    subSteps[i] = runPlannedFrame(*solver, fire, limit);
                CHILD_CHECK(checks, standinCalls("cuLaunchGrid") == launches);
            } catch (const fmr::Exception&) {
                CHILD_CHECK(checks, !"a step threw");
            }
            CHILD_CHECK(checks, !solver->gpuFieldsReady());
            CHILD_CHECK(checks, !solver->frameRanOnDevice());
            CHILD_CHECK(checks, standinLiveAllocations() == 0);

            device->enabled = false;
            auto cpu = makeSolver(nx, ny);
            double cpuLimit = 0.05;
            for (int i = 0; i < kFrames; ++i) {
                const int steps = runPlannedFrame(*cpu, fire, cpuLimit);
                CHILD_CHECK(checks, steps >= 2);
                CHILD_CHECK(checks, subSteps[i] == steps);
            }
            CHILD_CHECK(checks, stateDifference(*solver, *cpu) < kDeviceTolerance);
            CHILD_CHECK(checks, (*cpu->temperature())(nx / 2, ny / 2 + 2) > 100.0f);
        });
        expectClean(run);
        EXPECT_EQ(run.count(kLaunchFailed), 1);
        EXPECT_TRUE(run.has(std::string(c.entry) + " returned 719"));
        EXPECT_FALSE(run.has("Floating point error during linear solving"));
    }
}

namespace {

// A solver of the fire's size on the stand-in device, one frame of the fire run.
std::unique_ptr<QUICKKernels2D> solverAfterAFrame(Fire& fire) {
    auto solver = makeSolver(fire.fuel.nx - 2, fire.fuel.ny - 2);
    runFrame(*solver, fire);
    return solver;
}

}  // namespace

// A driver call that fails on another thread (another instance, the main thread's
// clean-up) while a solver steps is none of the solver's: it stays on the device.
TEST(QUICKGPUFallback, AFailureOnAnotherThreadLeavesARunningSolverOnTheDevice) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        useStandinDevice();
        Fire fire(40, 32);
        std::unique_ptr<QUICKKernels2D> solver = solverAfterAFrame(fire);

        // Without a context on its thread every synchronisation fails.
        std::atomic<bool> done{false};
        std::atomic<long> failed{0};
        std::thread other([&] {
            while (!done.load()) {
                fmr::synchronizeDevice();
                failed.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        while (failed.load() == 0) std::this_thread::yield();
        // Frames until some of the other thread's failures fell among them, however
        // the scheduler shares the processors out.
        const long before = failed.load();
        for (int frames = 0; frames < 4 || (failed.load() - before < 3 && frames < 400); ++frames)
            runFrame(*solver, fire);
        const long during = failed.load() - before;
        done.store(true);
        other.join();

        CHILD_CHECK(checks, during >= 3);
        CHILD_CHECK(checks, solver->gpuFieldsReady());
        CHILD_CHECK(checks, CUDADevice::instance()->enabled);
        destroyInGuard(solver);
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(run);
    EXPECT_EQ(run.count(kLaunchFailed), 0);
    EXPECT_TRUE(run.has("cuCtxSynchronize returned 201"));
}

// After a lost context the next set-up (the run restarted) fails for that cause, and
// the log says so rather than blaming the device's memory.
TEST(QUICKGPUFallback, ASetUpAfterALostContextSaysWhatFailed) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        useStandinDevice();
        Fire fire(40, 32);
        std::unique_ptr<QUICKKernels2D> solver = solverAfterAFrame(fire);
        standinLoseContextAt("cuLaunchGrid", 1, 719);
        runFrame(*solver, fire);
        {
            CUDAContextGuard guard;
            solver->reset();
        }
        runFrame(*solver, fire);
        CHILD_CHECK(checks, !solver->gpuFieldsReady());
        destroyInGuard(solver);
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(run);
    EXPECT_EQ(run.count(kLaunchFailed), 1);
    EXPECT_EQ(run.count(kOutOfMemory), 0);
    EXPECT_EQ(run.count("Failed to set up the GPU fields (cuMemAllocPitch returned 719) - "
                        "falling back to CPU simulation"),
              1);
}

// A run after the one that lost the context gets a new context (the host renews it
// before every run that is to use the device) and runs on the device again: the
// solver that failed, set up afresh after its restart, and a second solver that held
// its fields in the lost context, one at a frame's end and one with a frame under
// way whose device steps are made again on the host. Their runs end where the CPU's
// end, and nothing of the lost context is left on the device.
TEST(QUICKGPUFallback, ARunAfterALostContextGetsANewOne) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        useStandinDevice();
        CUDADevice* device = CUDADevice::instance();
        constexpr std::uint32_t nx = 40, ny = 32;
        Fire fire(nx, ny);
        auto failing = makeSolver(nx, ny);
        auto idle = makeSolver(nx, ny);
        auto interrupted = makeSolver(nx, ny);
        runFrame(*idle, fire);
        runFrame(*interrupted, fire);
        {
            // Two device sub-steps of a frame whose end has not come.
            CUDAContextGuard guard;
            interrupted->setSources(fire.sources());
            for (int i = 0; i < 2; ++i) {
                interrupted->beginStep(0.05, 1.0 / 25.0);
                interrupted->stepScalars(0.05, true);
                interrupted->stepVelocity(0.05, nullptr);
            }
        }
        runFrame(*failing, fire);
        standinLoseContextAt("cuLaunchGrid", 3, 719);
        runFrame(*failing, fire);
        CHILD_CHECK(checks, !failing->gpuFieldsReady());
        const CUcontext lost = device->context;

        device->renewLostContext();
        CHILD_CHECK(checks, device->context == nullptr);
        CHILD_CHECK(checks, standinLiveContexts() == 0 && standinLiveAllocations() == 0);
        device->renewLostContext();  // nothing more to do
        {
            CUDAContextGuard guard;
            failing->reset();
        }
        try {
            runFrame(*failing, fire);
            {
                CUDAContextGuard guard;
                interrupted->stepScalars(0.05, true);
                interrupted->stepVelocity(0.05, nullptr);
                interrupted->endStep(true);
            }
            // Its first two sub-steps ran again on the host.
            CHILD_CHECK(checks, !interrupted->frameRanOnDevice());
            runFrame(*idle, fire);
            runFrame(*interrupted, fire);
        } catch (const fmr::Exception&) {
            CHILD_CHECK(checks, !"a step threw");
        }
        CHILD_CHECK(checks, device->context != nullptr && device->context != lost);
        CHILD_CHECK(checks, device->enabled);
        for (auto* solver : {&failing, &idle, &interrupted}) {
            CHILD_CHECK(checks, (*solver)->gpuFieldsReady());
            CHILD_CHECK(checks, (*solver)->frameRanOnDevice());
        }
        device->enabled = false;
        auto cpuTwoFrames = makeSolver(nx, ny);
        auto cpuThreeFrames = makeSolver(nx, ny);
        auto cpuFresh = makeSolver(nx, ny);
        for (int i = 0; i < 2; ++i) runFrame(*cpuTwoFrames, fire);
        for (int i = 0; i < 3; ++i) runFrame(*cpuThreeFrames, fire, i == 1 ? 3 : 2);
        runFrame(*cpuFresh, fire);
        CHILD_CHECK(checks, stateDifference(*idle, *cpuTwoFrames) < kDeviceTolerance);
        CHILD_CHECK(checks, stateDifference(*interrupted, *cpuThreeFrames) < kDeviceTolerance);
        CHILD_CHECK(checks, stateDifference(*failing, *cpuFresh) < kDeviceTolerance);
        device->enabled = true;
        destroyInGuard(failing, idle, interrupted, cpuTwoFrames, cpuThreeFrames, cpuFresh);
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
        CHILD_CHECK(checks, standinLiveModules() == 2);
    });
    expectClean(run);
    EXPECT_EQ(run.count(kLaunchFailed), 1);
    EXPECT_EQ(run.count("The GPU context was lost (cuCtxSynchronize returned 719) - a new one "
                        "is made"),
              1);
    EXPECT_EQ(run.countStartingWith("Failed to set up the GPU fields"), 0);
}

namespace {

// The fire with a solid block above the flame that moves a cell to the right every
// frame at a velocity of its own, and vorticity confinement on. Next to solids the
// momentum advection writes no rate, so there a step reads what the last step left
// in the rate grids (the confinement's force), and the faces between solid cells are
// made from it: a side that takes over the run must be handed those grids as the
// other side left them, whichever way the run moves.
struct ObstacleFire {
    Fire fire;
    FloatGrid obstacle, obstacleU, obstacleV;
    ObstacleFire(std::uint32_t nx, std::uint32_t ny) : fire(nx, ny) {
        for (FloatGrid* g : {&obstacle, &obstacleU, &obstacleV}) g->resize(nx + 2, ny + 2);
    }
    fmr::SolverSources sourcesAt(int frame) {
        for (FloatGrid* g : {&obstacle, &obstacleU, &obstacleV}) g->fill(0.0f);
        const std::uint32_t top = obstacle.ny / 4;
        for (std::uint32_t y = top; y < top + 4; ++y)
            for (std::uint32_t x = 8 + frame; x < 15 + std::uint32_t(frame); ++x) {
                obstacle(x, y) = 1.0f;
                obstacleU(x, y) = 1.5f;
                obstacleV(x, y) = -0.5f;
            }
        fmr::SolverSources s = fire.sources();
        s.obstacleMask = &obstacle;
        s.obstacleVelocityX = &obstacleU;
        s.obstacleVelocityY = &obstacleV;
        return s;
    }
};

std::unique_ptr<QUICKKernels2D> makeObstacleSolver(std::uint32_t nx, std::uint32_t ny) {
    auto solver = makeSolver(nx, ny);
    // Its force is what the rates next to the solids hold after a step.
    solver->parameters.vorticity = 20.0;
    return solver;
}

// Frame `frame` of the scene, one sub-step inside a guard as the driver runs it,
// without texture coordinates (the device's have no obstacle variant).
void runObstacleFrame(QUICKKernels2D& solver, ObstacleFire& scene, int frame) {
    CUDAContextGuard guard;
    solver.setSources(scene.sourcesAt(frame));
    solver.beginStep(0.05, 1.0 / 25.0);
    solver.stepScalars(0.05, false);
    solver.stepVelocity(0.05, nullptr);
    solver.endStep(false);
}

// What a run's start does with the "GPU support" it reads: the device's wanted flag,
// and where the run is to use the device, the check of its context.
void startRun(CUDADevice& device, bool gpuSupport) {
    device.enabled = gpuSupport;
    if (device.inUse()) device.renewLostContext();
}

bool sameState(QUICKKernels2D& a, QUICKKernels2D& b) {
    return sameBits(*a.velocityU(), *b.velocityU()) && sameBits(*a.velocityV(), *b.velocityV()) &&
           sameBits(*a.temperature(), *b.temperature()) && sameBits(*a.density(), *b.density()) &&
           sameBits(*a.fuel(), *b.fuel()) && sameBits(*a.textureU(), *b.textureU());
}

// How the run moves between the sides: not at all (the device's own run, the
// tolerance's measure), or before frame `at` a launch fails (at the frame's first
// launch or half-way through it), the context cannot be pushed (that frame runs on
// the CPU, the next on the device again), or a new run starts with GPU support off
// and, after that frame, another with it on (the solver goes on across runs of one
// instance).
struct HandoverCase {
    const char* name;
    enum Kind {
        DeviceAlone,
        FirstLaunchFails,
        LaunchFailsHalfWay,
        PushRefused,
        GPUSupportOff
    } kind;
    int at;
    bool onDevice[4];  // which frames are the device's
};

}  // namespace

// Whichever side made the last step, the side that makes the next one reads the state
// it left: from the fallback on the frames are the CPU's run's within the device
// tolerance, the same bits where every step ran on the CPU; a frame on the CPU between
// device frames hands the device the CPU's state.
TEST(QUICKGPUFallback, AMovingObstacleWithVorticityIsHandedOverWhole) {
    using H = HandoverCase;
    const HandoverCase cases[] = {
        {"the device's own run", H::DeviceAlone, 0, {true, true, true, true}},
        {"every step on the CPU", H::FirstLaunchFails, 0, {false, false, false, false}},
        {"a fallback part-way through a frame",
         H::LaunchFailsHalfWay,
         1,
         {true, false, false, false}},
        {"a refused push between two device frames", H::PushRefused, 1, {true, false, true, true}},
        {"GPU support off and on again between runs",
         H::GPUSupportOff,
         2,
         {true, true, false, true}},
    };
    for (const HandoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = runChild(withStandin(), [&c](Checks& checks) {
            useStandinDevice();
            CUDADevice* device = CUDADevice::instance();
            constexpr std::uint32_t nx = 40, ny = 32;
            ObstacleFire scene(nx, ny);

            long launchesPerFrame = 0;
            {
                auto probe = makeObstacleSolver(nx, ny);
                runObstacleFrame(*probe, scene, 0);
                const long before = standinCalls("cuLaunchGrid");
                runObstacleFrame(*probe, scene, 1);
                launchesPerFrame = standinCalls("cuLaunchGrid") - before;
                destroyInGuard(probe);
            }

            auto solver = makeObstacleSolver(nx, ny);
            device->enabled = false;
            auto cpu = makeObstacleSolver(nx, ny);
            double worst = 0.0;
            try {
                for (int frame = 0; frame < 4; ++frame) {
                    const bool gpuSupport = !(c.kind == H::GPUSupportOff && frame == c.at);
                    if (c.kind == H::GPUSupportOff && (frame == c.at || frame == c.at + 1))
                        startRun(*device, gpuSupport);
                    else  // the run goes on (the CPU's run below clears the flag)
                        device->enabled = gpuSupport;
                    if (frame == c.at) {
                        if (c.kind == H::FirstLaunchFails) standinFailNth("cuLaunchGrid", 1, 719);
                        if (c.kind == H::LaunchFailsHalfWay)
                            standinFailNth("cuLaunchGrid", launchesPerFrame / 2, 719);
                        if (c.kind == H::PushRefused) standinFailNth("cuCtxPushCurrent", 1, 999);
                    }
                    runObstacleFrame(*solver, scene, frame);
                    CHILD_CHECK(checks, solver->frameRanOnDevice() == c.onDevice[frame]);
                    device->enabled = false;
                    runObstacleFrame(*cpu, scene, frame);
                    worst = std::max(worst, stateDifference(*solver, *cpu));
                    if (c.kind == H::FirstLaunchFails)
                        CHILD_CHECK(checks, sameState(*solver, *cpu));
                }
            } catch (const fmr::Exception&) {
                CHILD_CHECK(checks, !"a step threw");
            }
            fmr::logLine(fmr::logInfo, "largest difference ", worst);
            CHILD_CHECK(checks, worst < kDeviceTolerance);
            // The scene moves: the confinement and the solids both act.
            CHILD_CHECK(checks, (*cpu->velocityU())(20, 9) != 0.0f);
            device->enabled = true;
            destroyInGuard(solver, cpu);
            CHILD_CHECK(checks, standinLiveAllocations() == 0);
        });
        expectClean(run);
        const bool fallsBack = c.kind == H::FirstLaunchFails || c.kind == H::LaunchFailsHalfWay;
        EXPECT_EQ(run.count(kLaunchFailed), fallsBack ? 1 : 0);
    }
}

namespace {

// A run of one frame on a solver restarted as a run from frame 0 restarts it.
void restartAndRunFrame(std::unique_ptr<QUICKKernels2D>& solver, Fire& fire) {
    {
        CUDAContextGuard guard;
        solver->reset();
    }
    runFrame(*solver, fire);
}

const char* const kRunOnTheCPU =
    ") - this run simulates on the CPU, the next one tries the GPU again";

}  // namespace

// A context is lost whatever the code its fault left: the errors after which a device
// keeps failing every call in the context (an illegal address, a launch that timed
// out, a hardware stack error, an illegal or misaligned instruction or address, an
// invalid address space or program counter, a failed launch) and an unknown one. The
// next run's check gives each up and the run uses the device again.
TEST(QUICKGPUFallback, ALostContextIsRemadeWhateverItsCode) {
    for (const int code : {700, 702, 714, 715, 716, 717, 718, 719, 999}) {
        SCOPED_TRACE(code);
        const ChildRun run = runChild(withStandin(), [code](Checks& checks) {
            useStandinDevice();
            CUDADevice* device = CUDADevice::instance();
            Fire fire(40, 32);
            std::unique_ptr<QUICKKernels2D> solver = solverAfterAFrame(fire);
            standinLoseContextAt("cuLaunchGrid", 3, code);
            runFrame(*solver, fire);
            CHILD_CHECK(checks, !solver->gpuFieldsReady());

            device->renewLostContext();
            CHILD_CHECK(checks, device->context == nullptr && device->enabled);
            CHILD_CHECK(checks, standinLiveContexts() == 0 && standinLiveModules() == 0);
            restartAndRunFrame(solver, fire);
            CHILD_CHECK(checks, solver->frameRanOnDevice());
            destroyInGuard(solver);
        });
        expectClean(run);
        EXPECT_EQ(run.count("The GPU context was lost (cuCtxSynchronize returned " +
                            std::to_string(code) + ") - a new one is made"),
                  1);
    }
}

// The check at a run's start makes the context current to ask it, then releases it.
// Where the driver refuses to pop it, the log says so, that run goes to the CPU, and
// the next run's check pops it first and uses the device again; so does the run after
// that, with nothing left to pop.
TEST(QUICKGPUFallback, APopRefusedByTheContextCheckIsToldAndTheNextRunTriesAgain) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        useStandinDevice();
        CUDADevice* device = CUDADevice::instance();
        constexpr std::uint32_t nx = 40, ny = 32;
        Fire fire(nx, ny);
        std::unique_ptr<QUICKKernels2D> solver = solverAfterAFrame(fire);

        standinFailNth("cuCtxPopCurrent", 1, 999);
        device->renewLostContext();
        CHILD_CHECK(checks, !device->enabled);
        runFrame(*solver, fire);
        CHILD_CHECK(checks, !solver->frameRanOnDevice());

        // The next run, and the one after it.
        device->enabled = true;
        for (int next = 0; next < 2; ++next) {
            device->renewLostContext();
            CHILD_CHECK(checks, device->enabled && standinDepth() == 0);
            runFrame(*solver, fire);
            CHILD_CHECK(checks, solver->frameRanOnDevice());
            CHILD_CHECK(checks, standinLiveContexts() == 1);
        }

        device->enabled = false;
        auto cpu = makeSolver(nx, ny);
        for (int i = 0; i < 4; ++i) runFrame(*cpu, fire);  // as many frames as the solver ran
        CHILD_CHECK(checks, stateDifference(*solver, *cpu) < kDeviceTolerance);
        device->enabled = true;
        destroyInGuard(solver, cpu);
    });
    expectClean(run);
    EXPECT_EQ(run.count(std::string("The GPU context could not be released after its check "
                                    "(cuCtxPopCurrent returned 999") +
                        kRunOnTheCPU),
              1);
    EXPECT_EQ(run.countStartingWith("The GPU context could not be released"), 1);
    EXPECT_EQ(run.count("Failed to push CUDA context"), 0);
}

// A lost context the driver will not destroy still holds its memory and modules: it
// is kept, the run goes to the CPU without a new context beside it, and a later run
// destroys it. Over repeated losses the driver's live contexts and modules stay those
// of one context.
TEST(QUICKGPUFallback, ALostContextThatCannotBeDestroyedIsNotForgotten) {
    const ChildRun run = runChild(withStandin(), [](Checks& checks) {
        useStandinDevice();
        CUDADevice* device = CUDADevice::instance();
        Fire fire(40, 32);
        std::unique_ptr<QUICKKernels2D> solver = solverAfterAFrame(fire);
        for (int loss = 0; loss < 3; ++loss) {
            standinLoseContextAt("cuLaunchGrid", 3, 719);
            runFrame(*solver, fire);
            const CUcontext lost = device->context;

            // Refused at two runs' checks: those runs are the CPU's.
            standinFail("cuCtxDestroy", 999);
            for (int refusal = 0; refusal < 2; ++refusal) {
                device->enabled = true;
                device->renewLostContext();
                CHILD_CHECK(checks, device->context == lost && !device->enabled);
                restartAndRunFrame(solver, fire);
                CHILD_CHECK(checks, !solver->frameRanOnDevice());
                CHILD_CHECK(checks, standinLiveContexts() == 1 && standinLiveModules() <= 2);
            }
            standinFail("cuCtxDestroy", 0);
            device->enabled = true;
            device->renewLostContext();
            CHILD_CHECK(checks, device->context == nullptr && device->enabled);
            CHILD_CHECK(checks, standinLiveContexts() == 0 && standinLiveAllocations() == 0);
            restartAndRunFrame(solver, fire);
            CHILD_CHECK(checks, solver->frameRanOnDevice());
            CHILD_CHECK(checks, standinLiveContexts() == 1 && standinLiveModules() == 2);
        }
        destroyInGuard(solver);
    });
    expectClean(run);
    EXPECT_EQ(run.count(std::string("The GPU context was lost (cuCtxSynchronize returned 719) "
                                    "and could not be destroyed (cuCtxDestroy returned 999") +
                        kRunOnTheCPU),
              6);
    EXPECT_EQ(run.count("The GPU context was lost (cuCtxSynchronize returned 719) - a new one "
                        "is made"),
              3);
}

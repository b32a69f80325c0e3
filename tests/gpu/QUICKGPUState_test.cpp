// The QUICK solver's state on the stand-in device: GPU use switched off and on
// between frames, resized or destroyed while off, and two solvers set up side by
// side. Each run is held against the same run on the CPU alone, within the device
// tolerance, and must leave no device memory behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GPUTestSupport.h"
#include "QUICKFireSupport.h"
#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "support/SameBits.h"

using namespace gputest;
using fmr::CUDAContextGuard;
using fmr::CUDADevice;
using fmr::QUICKKernels2D;

namespace {

// What happens between frames: frames on the GPU or the CPU (sub-steps of dt), a
// resize to another size with GPU use off, or the solver destroyed with GPU use off.
struct Action {
    enum Kind { GPUFrames, CPUFrames, ResizeWhileOff, DestroyWhileOff } kind;
    int frames = 0;
    double dt = 0.05;
};

struct SwitchCase {
    const char* name;
    std::vector<Action> actions;
    double heatDiffusion = 0.0;
};

constexpr std::uint32_t kNx = 40, kNy = 32;
constexpr std::uint32_t kResizedNx = 36, kResizedNy = 28;

// Runs the case's actions at its heat diffusion, on the CPU alone when cpuOnly;
// returns the solver, or null when it was destroyed. A step that throws is recorded
// as a failed check.
std::unique_ptr<QUICKKernels2D> runActions(const SwitchCase& c, bool cpuOnly, Checks& checks) {
    CUDADevice* device = CUDADevice::instance();
    device->enabled = !cpuOnly;
    Fire fire(kNx, kNy), resizedFire(kResizedNx, kResizedNy);
    Fire* current = &fire;
    std::unique_ptr<QUICKKernels2D> solver = makeSolver(kNx, kNy);
    solver->parameters.heatDiffusion = c.heatDiffusion;
    try {
        for (const Action& a : c.actions) {
            switch (a.kind) {
                case Action::GPUFrames:
                case Action::CPUFrames:
                    device->enabled = !cpuOnly && a.kind == Action::GPUFrames;
                    for (int i = 0; i < a.frames; ++i) runFrame(*solver, *current, 2, a.dt);
                    break;
                case Action::ResizeWhileOff: {
                    device->enabled = false;
                    CUDAContextGuard guard;
                    solver->resize(kResizedNx, kResizedNy);
                    current = &resizedFire;
                    break;
                }
                case Action::DestroyWhileOff:
                    device->enabled = false;
                    destroyInGuard(solver);
                    break;
            }
        }
    } catch (const fmr::Exception& e) {
        CHILD_CHECK(checks, !"a step threw");
        fmr::logLine(fmr::logError, "step threw: ", e.message);
    }
    return solver;
}

// Log lines of the solver leaving the GPU ("... - falling back to CPU simulation").
long fallbacks(const ChildRun& run) {
    return std::count_if(run.log.begin(), run.log.end(), [](const std::string& line) {
        return line.find("falling back") != std::string::npos;
    });
}

}  // namespace

TEST(QUICKGPUState, SwitchingGPUUseKeepsTheStateAndFreesTheDevice) {
    using A = Action;
    const SwitchCase cases[] = {
        {"G4 C4 G4", {{A::GPUFrames, 4}, {A::CPUFrames, 4}, {A::GPUFrames, 4}}},
        {"G4 C8", {{A::GPUFrames, 4}, {A::CPUFrames, 8}}},
        {"G2, resize while off, G1", {{A::GPUFrames, 2}, {A::ResizeWhileOff}, {A::GPUFrames, 1}}},
        {"G2, destroy while off", {{A::GPUFrames, 2}, {A::DestroyWhileOff}}},
        // The CPU frames remake the heat-diffusion taps for their dt; the device's copy
        // must follow them.
        {"heat diffusion, G2 at dt 0.05, C2 at dt 0.03, G2 at dt 0.03",
         {{A::GPUFrames, 2, 0.05}, {A::CPUFrames, 2, 0.03}, {A::GPUFrames, 2, 0.03}},
         1.0},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun child = runChild(withStandin(), [&c](Checks& checks) {
            fmr::setLoopThreads(2);
            useKernelModules();
            auto switched = runActions(c, false, checks);
            auto cpu = runActions(c, true, checks);
            if (switched && cpu) {
                CHILD_CHECK(checks, stateDifference(*switched, *cpu) < kDeviceTolerance);
                CHILD_CHECK(checks, (*cpu->temperature())(kNx / 2, kNy / 2 + 2) > 100.0f);
            }
            CUDADevice::instance()->enabled = true;
            destroyInGuard(switched);
            CHILD_CHECK(checks, standinLiveAllocations() == 0);
        });
        expectClean(child);
        EXPECT_EQ(fallbacks(child), 0);
    }
}

// The solver's u, v and pressure are read through module-wide texture references:
// a solver stepped after a second one was set up, and after that one was destroyed,
// must compute exactly what it computes alone.
TEST(QUICKGPUState, ASecondSolverChangesNothingForTheFirst) {
    const ChildRun child = runChild(withStandin(), [](Checks& checks) {
        fmr::setLoopThreads(2);
        useKernelModules();
        CUDADevice::instance()->enabled = true;
        Fire fire(kNx, kNy);

        auto alone = makeSolver(kNx, kNy);
        for (int i = 0; i < 4; ++i) runFrame(*alone, fire);

        auto first = makeSolver(kNx, kNy);
        auto second = makeSolver(kResizedNx, kResizedNy);
        Fire secondFire(kResizedNx, kResizedNy);
        runFrame(*second, secondFire);
        try {
            for (int i = 0; i < 2; ++i) runFrame(*first, fire);
            destroyInGuard(second);
            for (int i = 0; i < 2; ++i) runFrame(*first, fire);
        } catch (const fmr::Exception&) {
            CHILD_CHECK(checks, !"a step threw");
        }
        CHILD_CHECK(checks, first->gpuFieldsReady());
        for (auto field : {&QUICKKernels2D::velocityU, &QUICKKernels2D::velocityV,
                           &QUICKKernels2D::temperature, &QUICKKernels2D::density})
            CHILD_CHECK(checks, fmrtest::sameBits(*((*first).*field)(), *((*alone).*field)()));
        destroyInGuard(first, alone);
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(child);
    EXPECT_EQ(fallbacks(child), 0);
}

// A resize frees the old device fields before it allocates the new ones: a device
// with room for one set of fields keeps the GPU path through a resize.
TEST(QUICKGPUState, AResizeNeedsRoomForOneSetOfFields) {
    const ChildRun child = runChild(withStandin(), [](Checks& checks) {
        fmr::setLoopThreads(2);
        useKernelModules();
        CUDADevice::instance()->enabled = true;
        Fire resizedFire(kResizedNx, kResizedNy);
        auto solver = makeSolver(kNx, kNy);
        standinSetMemoryLimit(standinMemoryInUse() * 3 / 2);
        {
            CUDAContextGuard guard;
            solver->resize(kResizedNx, kResizedNy);
        }
        CHILD_CHECK(checks, solver->gpuFieldsReady());
        runFrame(*solver, resizedFire);
        CHILD_CHECK(checks, solver->gpuFieldsReady());
        CHILD_CHECK(checks, CUDADevice::instance()->enabled);
        destroyInGuard(solver);
        CHILD_CHECK(checks, standinLiveAllocations() == 0);
    });
    expectClean(child);
    EXPECT_EQ(fallbacks(child), 0);
}

// A frame is the device's only when every one of its sub-steps ran there: GPU use
// switched on or off part-way through a frame (a run stopped inside a frame and
// continued with the other setting) makes the frame the CPU's; the next frame all on
// the device is the device's again.
TEST(QUICKGPUState, AFrameIsTheDevicesOnlyWhenAllItsStepsRanThere) {
    struct FrameCase {
        const char* name;
        std::vector<bool> onDevice;  // GPU use for each sub-step of the frame
        bool deviceFrame;
    };
    const FrameCase cases[] = {
        {"all three on the device", {true, true, true}, true},
        {"begun on the CPU, finished on the device", {false, true, true}, false},
        {"the last sub-step alone on the device", {false, false, true}, false},
        {"begun on the device, finished on the CPU", {true, true, false}, false},
        {"the middle sub-step on the CPU", {true, false, true}, false},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun child = runChild(withStandin(), [&c](Checks& checks) {
            useStandinDevice();
            CUDADevice* device = CUDADevice::instance();
            Fire fire(kNx, kNy);
            auto solver = makeSolver(kNx, kNy);
            runFrame(*solver, fire);
            CHILD_CHECK(checks, solver->frameRanOnDevice());
            {
                CUDAContextGuard guard;
                solver->setSources(fire.sources());
                for (const bool gpu : c.onDevice) {
                    device->enabled = gpu;
                    solver->beginStep(0.05, 1.0 / 25.0);
                    solver->stepScalars(0.05, true);
                    solver->stepVelocity(0.05, nullptr);
                }
                solver->endStep(true);
            }
            CHILD_CHECK(checks, solver->frameRanOnDevice() == c.deviceFrame);
            device->enabled = true;
            runFrame(*solver, fire);
            CHILD_CHECK(checks, solver->frameRanOnDevice());
            destroyInGuard(solver);
            CHILD_CHECK(checks, standinLiveAllocations() == 0);
        });
        expectClean(child);
        EXPECT_EQ(fallbacks(child), 0);
    }
}

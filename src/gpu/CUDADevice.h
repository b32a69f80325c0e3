#pragma once

// The process-wide GPU device object and the scope guard that makes its shared CUDA
// context current on the calling thread. Nothing here throws: failures are logged
// and leave the GPU unusable, so the solver runs on the CPU. `enabled` is written and
// read by the host's main thread and the simulation worker while both run, hence
// atomic.

#include <atomic>

#include "gpu/CUDADriver.h"

namespace fmr {

class CUDADevice {
public:
    // GPU use wanted: set by the host's main thread before each run from "GPU
    // support", cleared by the solver on the worker when its GPU set-up fails, read on
    // either thread.
    std::atomic<bool> enabled{false};
    // Device 0 was found and probed; fixed by the constructor.
    bool available = false;
    // The context every guard shares; created by the first guard that needs it and
    // destroyed only when a fault has lost it (renewLostContext).
    CUcontext context = nullptr;
    // Counts the contexts given up as lost: device memory, modules and texture
    // references made while it had another value belong to a context that is gone.
    std::atomic<unsigned> contextGeneration{0};

    // The one device object, created (driver loaded, device 0 probed) on first use.
    static CUDADevice* instance();

    // True when the device is available, GPU use is enabled and some context is
    // current on the calling thread. Creates the device object if needed.
    static bool hasCurrentContext();

    // contextGeneration of the device object (created if needed).
    static unsigned currentContextGeneration();

    // True when both available and enabled are set: the GPU counts as in use.
    bool inUse() const { return available && enabled; }

    // Before a run, on the host's main thread while no guard is held: a context that
    // a device fault has lost (its synchronisation fails, whatever the code; on a
    // device every later call in it fails too) is destroyed, with all that was made
    // in it, so that the run's first guard creates a new one. Logs "The GPU context
    // was lost (cuCtxSynchronize returned <code>) - a new one is made"; nothing when
    // the context works or there is none.
    //
    // Where the driver refuses a step of this, the run goes to the CPU (`enabled`
    // cleared, with a line saying which call returned what) and the next run's check
    // tries again: a context the check could not pop is popped first then (it is still
    // current on this thread), and a lost context that cannot be destroyed is kept,
    // holding its memory and modules, until it can be; no new one is made beside it.
    void renewLostContext();

    CUDADevice(const CUDADevice&) = delete;
    CUDADevice& operator=(const CUDADevice&) = delete;

private:
    CUDADevice();
    void probe();
    // Pops the context an earlier check left current on this thread; false (the run
    // sent to the CPU) when the driver refuses again.
    bool releaseContextLeftCurrent();
    // Logs why the context check could not be completed and turns GPU use off for
    // this run.
    void runOnTheCPU(const char* why, const char* entry, CUresult result);

    // The check's pop was refused: the context is still current on the thread that
    // checked, the host's main thread.
    bool contextLeftCurrent_ = false;
};

// Makes the shared context current on the calling thread for the guard's lifetime:
// attaches to a context already current there, else pushes the shared context,
// creating it on device 0 the first time (and after a lost one was given up). Inert
// unless the device is available and enabled. The destructor undoes exactly what the
// constructor did.
//
// A guard made with evenWhenDisabled works while GPU use is off too, for what an
// earlier run left on the device: a solver frees its device memory, or fetches its
// fields back, whatever the switch says now. It never creates the context (without
// one there is nothing on the device) and leaves `enabled` alone, so
// hasCurrentContext stays false inside it while GPU use is off.
class CUDAContextGuard {
public:
    struct EvenWhenDisabled {};
    static constexpr EvenWhenDisabled evenWhenDisabled{};

    CUDAContextGuard();
    explicit CUDAContextGuard(EvenWhenDisabled);
    ~CUDAContextGuard();

    CUDAContextGuard(const CUDAContextGuard&) = delete;
    CUDAContextGuard& operator=(const CUDAContextGuard&) = delete;

    // This guard made the shared context current and pops it at the end.
    bool pushed = false;
    // The context this guard attached to, detached at the end; null for none.
    CUcontext attached = nullptr;

private:
    void acquire(bool evenWhenDisabled);
};

}  // namespace fmr

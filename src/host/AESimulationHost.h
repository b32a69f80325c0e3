#pragma once

// One simulation run inside the host: built on the stack by runSimulation, which
// then calls run(). Construction only keeps the command's host data and the
// instance's context; run() carries out the whole run and returns when it has ended.
// One run per object.
//
// The run, as named steps of run():
//   queryHost        project depth, the effect's layer, its name, index and duration;
//                    "Resolution Scale" and "RAM Cache Size (in MB)". A failed query
//                    ends the run here with the host's error (run's result), before
//                    any window opens and with the cache's memory limit as it was.
//   openPreview      the preview window (layer size, title "N. source name") and its
//                    figures (frames of the layer, frame rate).
//   continueOrRestart  the simulation continues when it was started at the same grid
//                    size, from the frame after its last stored one; otherwise it is
//                    resized, emptied and starts at time zero.
//   runThreads       the worker thread starts, the preview's modal loop drives every
//                    frame through the SimulationHost operations below, and the
//                    worker is quit and joined on every way out.
//
// While the worker simulates a frame, the main thread has nothing to do but wait for
// its event: advance uses that time to check out the next frame's source layers (the
// host makes their pixels then), and prepareFrame imports them when the step is done.
// Host calls stay on the main thread and the source grids are still written only
// between the worker's event and the next hand-over.
//
// Threads: construction, run() and the five operations run on the host's main thread
// (the operations inside the preview's event handler); every host call, GL call and
// alert of a run happens there. The worker thread runs the simulation step and,
// handed over by runOnWorker while it waits, the per-frame pixel work (import, the
// preview render and its conversion), sized by the worker's thread setting: the
// solver's loops and the pixel loops share one thread team (see runtime/Parallel.h),
// as wide as the worker's loop threads, set from solverThreads when the run starts.
//
// Failures: host errors inside a frame end the run through false results and a log
// line; the simulation stays as far as it got and the next run continues. The worker
// thread failing to start throws fmr::Exception "OMP Error: Failed to start enough
// threads" before any window opens; "Failed to checkout source layers" is thrown
// when a restart cannot read its layers. A missing host suite throws its integer
// error code.

#include <cstdint>
#include <memory>

#include "host/LayerImport.h"
#include "host/ParameterReading.h"
#include "platform/hostapi/EffectApi.h"
#include "render/RenderSettings.h"
#include "runtime/Rational.h"
#include "ui/SimulationHost.h"

class PluginContext;

class AESimulationHost : public SimulationHost {
public:
    // Prepares a run of the effect in `inData` for `context`; nothing runs yet.
    AESimulationHost(PF_InData* inData, PluginContext* context);
    ~AESimulationHost();
    AESimulationHost(const AESimulationHost&) = delete;
    AESimulationHost& operator=(const AESimulationHost&) = delete;

    // Performs the run (see above): the host error that kept it from starting, else
    // PF_Err_NONE once it has ended.
    PF_Err run();

    bool prepareFrame() override;
    bool advance() override;
    bool frameDone() override;
    void updateResimulateFlag() override;
    void abort() override;

    // The first frame of this run is frame 0.
    bool startsAtFrameZero = false;

    // Frames of a layer of `durationValue / durationScale` seconds at `timeScale /
    // timeStep` frames per second: the frames that start inside the layer (the exact
    // quotient rounded up, as many as a run simulates), 0 for nothing or a negative
    // length, at most 2^32 - 1.
    static std::uint32_t framesOfLayer(std::int64_t durationValue, std::int64_t durationScale,
                                       std::int64_t timeScale, std::int64_t timeStep) noexcept;
    // The simulation's frame duration for a layer frame of `frameDuration` at "Time
    // Scale" `timeScale`, the scale kept to six decimals.
    static Rational simulationFrameDuration(double timeScale,
                                            const Rational& frameDuration) noexcept;

private:
    struct LayerFacts;
    PF_Err queryHost(LayerFacts& facts);
    void openPreview(const LayerFacts& facts);
    void continueOrRestart(const LayerFacts& facts);
    void runThreads();
    std::int64_t clockFrame() const;

    PF_InData* inData_;
    PluginContext* context_;
    std::uint8_t projectBitDepth_ = 0;
    RenderSettings renderSettings_;
    double inputsSeconds_ = 0.0;
    double inputsStartTime_ = 0.0;
    double renderStartTime_ = 0.0;
    Rational startTime_ = Rational::fromPair(0.0, 1.0);
    Rational frameDuration_ = Rational::fromPair(1.0, 1.0);
    Rational endTime_ = Rational::fromPair(0.0, 1.0);
    Rational clock_ = Rational::fromPair(0.0, 1.0);
    Rational clockFrameDuration_ = Rational::fromPair(1.0, 1.0);
    double timeScale_ = 1.0;
    // The next frame's source layers, checked out by advance while the worker steps.
    std::unique_ptr<SourceLayerCheckout> nextLayers_;
};

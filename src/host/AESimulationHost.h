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
// A frame's turn, from the worker's event: frameDone and prepareFrame make the host
// calls (the preview's texture and render parameters, the next frame's parameters,
// its layers already checked out); advance hands the worker the next step with a
// prelude, the preview render of the frame just done and the import of the next one,
// on the worker's thread team; once the prelude has run, the step goes on while the
// main thread shows the preview, checks the layers in and the following frame's out
// (the host makes their pixels then). Host calls stay on the main thread, and the
// source grids and the preview images are written only while no step runs, so the
// frames are the same as with everything done in turn.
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
#include <functional>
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
    void sayWhereStepsGo();
    void runThreads();
    std::int64_t clockFrame() const;
    // The preview render and the import, handed to the worker by `handOver`; false
    // (logged) when either failed.
    bool runPrelude(const std::function<void(const std::function<void()>&)>& handOver);
    void renderPreview();  // worker
    // Uploads the rendered preview and checks its texture layer in; false (logged)
    // when the window is gone, the render parameters failed or the check-in did.
    bool showPreview();

    PF_InData* inData_;
    PluginContext* context_;
    std::uint8_t projectBitDepth_ = 0;
    RenderSettings renderSettings_;
    double inputsStartTime_ = 0.0;
    Rational startTime_ = Rational::fromPair(0.0, 1.0);
    Rational frameDuration_ = Rational::fromPair(1.0, 1.0);
    Rational endTime_ = Rational::fromPair(0.0, 1.0);
    Rational clock_ = Rational::fromPair(0.0, 1.0);
    Rational clockFrameDuration_ = Rational::fromPair(1.0, 1.0);
    double timeScale_ = 1.0;
    // The next frame's source layers, checked out by advance while the worker steps.
    std::unique_ptr<SourceLayerCheckout> nextLayers_;
    // The frame being handed over: its layers (out until its import has run) and the
    // import's pixel work; the preview of the frame just done, its texture layer out.
    std::unique_ptr<SourceLayerCheckout> frameLayers_;
    std::function<void()> importWork_;
    std::unique_ptr<CheckedOutParam> previewTexture_;
    PF_Err renderError_ = PF_Err_NONE;
    int previewFrame_ = -1;
};

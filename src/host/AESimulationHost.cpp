#include "host/AESimulationHost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "host/LayerImport.h"
#include "host/PluginContext.h"
#include "host/RenderParams.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "render/LayerConversion.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"
#include "sim/Simulation2D.h"

namespace {

// Host time of frame `frame`: frame × time step, kept inside the host's 32 bits.
// The worker thread of one run: started by run(), and on every way out
// told to quit, woken and joined before anything else happens (an alert, a log line
// of the run's end, the next run). A thread that cannot start is the run's "OMP
// Error", as when the run's thread team could not be formed.
class RunWorkerThread {
public:
    // `team`: the threads of the worker's loops, sized by the caller from the processors
    // the process has at the start of this run (the worker's own setting: a new thread
    // starts without one).
    RunWorkerThread(PluginContext& context, int team) : context_(context) {
        context_.prepareRun();
        try {
            thread_ = std::thread([this, team] {
                fmr::setLoopThreads(team);
                fmr::preferShortTimeSlices();
                context_.run();
            });
        } catch (const std::system_error&) {
            throw fmr::Exception("OMP Error: Failed to start enough threads", "");
        }
    }
    ~RunWorkerThread() {
        // Leaving on an exception: a step still running stops at its next check.
        if (std::uncaught_exceptions() > 0) context_.abortRequested = true;
        context_.requestQuit();
        thread_.join();
    }
    RunWorkerThread(const RunWorkerThread&) = delete;
    RunWorkerThread& operator=(const RunWorkerThread&) = delete;

private:
    PluginContext& context_;
    std::thread thread_;
};

// The texture layer as float RGBA of its own size at the project's depth; none at a
// depth that names no layout.
void copyTexture(const PF_LayerDef& world, std::uint8_t depth, ImageBuffer& out) {
    const std::optional<LayerDepth> layerDepth = layerDepthOfProject(depth);
    if (!layerDepth) {
        out.resize(0, 0, 16);
        return;
    }
    layerToFloatRGBA(*layerDepth, layerView(world), out);
}

}  // namespace

// What the run learns from the host before it starts.
struct AESimulationHost::LayerFacts {
    char title[132] = "";
    A_Time duration{0, 1};
    GridSize grid{1, 1};
    std::uint64_t memoryLimit = 0;
};

AESimulationHost::AESimulationHost(PF_InData* inData, PluginContext* context)
    : inData_(inData), context_(context) {}

PF_Err AESimulationHost::run() {
    LayerFacts facts;
    if (const PF_Err error = queryHost(facts)) {
        fmr::logLine(fmr::logError, "Simulation not started: host error ", error);
        return error;
    }
    context_->frameCache().memoryLimit = facts.memoryLimit;
    openPreview(facts);
    continueOrRestart(facts);
    sayWhereStepsGo();
    runThreads();
    return PF_Err_NONE;
}

AESimulationHost::~AESimulationHost() = default;

PF_Err AESimulationHost::queryHost(LayerFacts& facts) {
    if (inData_->time_step <= 0 || inData_->time_scale == 0) {
        // No frame length: a clock that never moves would never reach the end.
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    PF_Err error = PF_Err_NONE;
    HostSuiteHandler suites(inData_->pica_basicP);
    const AEGP_ProjSuite7* project = suites.projSuite7();
    AEGP_ProjectH projectH = nullptr;
    AEGP_ProjBitDepth depth = 0;
    if ((error = project->AEGP_GetProjectByIndex(0, &projectH))) return error;
    if ((error = project->AEGP_GetProjectBitDepth(projectH, &depth))) return error;
    projectBitDepth_ = depth;

    AEGP_LayerH layer = nullptr;
    if ((error = suites.pfInterfaceSuite()->AEGP_GetEffectLayer(inData_->effect_ref, &layer)))
        return error;
    char layerName[AEGP_MAX_LAYER_NAME_SIZE] = "";
    char sourceName[AEGP_MAX_LAYER_NAME_SIZE] = "";
    A_long index = 0;
    if ((error = suites.layerSuite11()->AEGP_GetLayerName(layer, layerName, sourceName)))
        return error;
    if ((error = suites.layerSuite11()->AEGP_GetLayerIndex(layer, &index))) return error;
    sourceName[sizeof sourceName - 1] = '\0';
    std::snprintf(facts.title, sizeof facts.title, "%d. %s", int(index) + 1, sourceName);
    if ((error = suites.layerSuite10()->AEGP_GetLayerDuration(layer, AEGP_LTimeMode_LayerTime,
                                                              &facts.duration)))
        return error;

    CheckedOutParam resolution(inData_, ParamResolutionScale, inData_->current_time);
    if ((error = resolution.error())) return error;
    const double scale = resolution.sliderValue();
    if ((error = resolution.checkIn())) return error;
    CheckedOutParam cacheSize(inData_, ParamRAMCacheSize, inData_->current_time);
    if ((error = cacheSize.error())) return error;
    facts.memoryLimit = cacheBytesFromMegabytes(cacheSize.sliderValue());
    if ((error = cacheSize.checkIn())) return error;
    facts.grid = gridSizeFor(inData_->width, inData_->height, scale);
    return PF_Err_NONE;
}

void AESimulationHost::openPreview(const LayerFacts& facts) {
    context_->createPreviewWindow(this, facts.title, 100, 100, inData_->width, inData_->height);
    fmr::PreviewFigures& figures = context_->previewWindow->figures;
    figures.totalFrames = framesOfLayer(facts.duration.value, facts.duration.scale,
                                        inData_->time_scale, inData_->time_step);
    figures.framesPerSecond = double(inData_->time_scale) / double(inData_->time_step);
    context_->previewWindow->startTiming();

    frameDuration_ = Rational(double(inData_->time_step), double(inData_->time_scale));
    startTime_ = Rational::fromPair(0.0, 1.0);
    endTime_ = Rational(double(facts.duration.value), double(facts.duration.scale));
    context_->renderImage.resize(std::uint32_t(std::max<A_long>(inData_->width, 0)),
                                 std::uint32_t(std::max<A_long>(inData_->height, 0)), 16);
}

void AESimulationHost::continueOrRestart(const LayerFacts& facts) {
    fmr::Simulation2D& sim = *context_->simulation;
    if (sim.started && sim.width == facts.grid.width && sim.height == facts.grid.height) {
        // The frame after the last stored one: an interrupted frame (not stored) is
        // resumed, a finished one is not simulated twice.
        clockFrameDuration_ = context_->frameDuration;
        clock_ = Rational::fromPair(double(sim.frameCounter), 1.0) * clockFrameDuration_;
        // Frames it adds may be of other settings than those before them.
        if (clock_ < endTime_) context_->frameCache().continueRun();
    } else {
        sim.resize(facts.grid.width, facts.grid.height, true);
        const ParamIndex layers[] = {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer,
                                     ParamColorLayer};
        bool* enables[] = {&sim.densityEnabled, &sim.temperatureEnabled, &sim.fuelEnabled,
                           &sim.colorEnabled};
        for (int i = 0; i < 4; ++i) {
            CheckedOutParam layer(inData_, layers[i], inData_->current_time);
            if (!layer.ok()) throw fmr::Exception("Failed to checkout source layers", "");
            *enables[i] = layer.def.u.ld.width > 0;
            if (layer.checkIn()) throw fmr::Exception("Failed to checkout source layers", "");
        }
        CheckedOutParam texture(inData_, ParamUseTexture, inData_->current_time);
        if (!texture.ok()) throw fmr::Exception("Failed to checkout source layers", "");
        sim.textureEnabled = texture.checked();
        if (texture.checkIn()) throw fmr::Exception("Failed to checkout source layers", "");

        sim.timeNumerator = startTime_.num;
        sim.timeDenominator = startTime_.den;
        sim.frameDurationNumerator = frameDuration_.num;
        sim.frameDurationDenominator = frameDuration_.den;
        context_->time = startTime_;
        context_->frameDuration = frameDuration_;
        clock_ = context_->time;
        clockFrameDuration_ = context_->frameDuration;
    }
    startsAtFrameZero = clockFrame() == 0;
}

// The status line's device word until the first frame is done: where the run's
// steps are to go (afterwards where each frame's steps ran, see frameDone).
void AESimulationHost::sayWhereStepsGo() {
    if (context_->previewWindow)
        context_->previewWindow->figures.stepsOnDevice = context_->simulation->stepsGoToDevice();
}

void AESimulationHost::runThreads() {
    // The threads that compute: the worker's team. The main thread, which shows the
    // preview, starts no loop of its own while the run lasts, so it is not counted.
    const int team = fmr::solverThreads();
    fmr::logLine(fmr::logError, "using ", team, " threads");
    {
        RunWorkerThread worker(*context_, team);
        context_->runPreview();
    }
    nextLayers_.reset();
    fmr::logLine(fmr::logDebug, "Simulation thread terminated");
}

std::int64_t AESimulationHost::clockFrame() const {
    return frameIndexOf(clock_, clockFrameDuration_);
}

bool AESimulationHost::prepareFrame() {
    inputsStartTime_ = fmr::wallSeconds();
    frameLayers_.reset();
    importWork_ = nullptr;
    const A_long time = hostTimeOfFrame(clockFrame(), inData_);
    try {
        InputScales scales;
        if (updateParameters(time, inData_, context_->simulation->parameters, scales)) {
            fmr::logLine(fmr::logError, "Error updating parameters");
            return false;
        }
        timeScale_ = scales.timeScale;
        ImportSettings settings;
        settings.densityScale = float(scales.densityScale);
        settings.temperatureScale = float(scales.temperatureScale);
        settings.fuelScale = float(scales.fuelScale);
        settings.velocityScale = float(scales.velocityScale);
        settings.obstacleVelocityScale = float(scales.obstacleVelocityScale);
        settings.divergenceScale = float(scales.divergenceScale);
        settings.obstacleHasVelocity = scales.obstacleHasVelocity;
        std::unique_ptr<SourceLayerCheckout> layers = std::move(nextLayers_);
        if (!layers || layers->time() != time)
            layers = std::make_unique<SourceLayerCheckout>(inData_, time);
        PendingImport pending = pendingImport(*layers, inData_, *context_, settings);
        frameLayers_ = std::move(layers);
        importWork_ = std::move(pending.work);
        if (pending.error) {
            fmr::logLine(fmr::logError, "Error adding inputs");
            return false;
        }
    } catch (...) {
        fmr::logLine(fmr::logError, "Error adding inputs");
        return false;
    }
    return true;
}

bool AESimulationHost::advance() {
    if (!(clock_ < endTime_)) {
        // The last frame: its preview with nothing to go beside, and no import, as no
        // step follows (a run that continues later imports its first frame itself).
        importWork_ = nullptr;
        const bool prepared = runPrelude(
            [&](const std::function<void()>& prelude) { context_->runOnWorker(prelude); });
        if (prepared) showPreview();
        previewTexture_.reset();
        frameLayers_.reset();
        return false;
    }
    context_->time = clock_;
    context_->frameDuration = clockFrameDuration_;
    const Rational simulated = simulationFrameDuration(timeScale_, clockFrameDuration_);
    context_->simulation->frameDurationNumerator = simulated.num;
    context_->simulation->frameDurationDenominator = simulated.den;
    context_->stepDone = false;
    const bool prepared = runPrelude(
        [&](const std::function<void()>& prelude) { context_->startStepAfter(prelude); });
    clock_ = clock_ + clockFrameDuration_;
    // Beside the step: the preview shown, the frame's layers back to the host and the
    // next frame's checked out (the host makes their pixels now).
    const bool shown = prepared && showPreview();
    previewTexture_.reset();  // back to the host also when the prelude failed
    frameLayers_.reset();
    try {
        nextLayers_.reset();
        nextLayers_ =
            std::make_unique<SourceLayerCheckout>(inData_, hostTimeOfFrame(clockFrame(), inData_));
    } catch (...) {
        // prepareFrame checks them out itself.
        nextLayers_.reset();
    }
    return prepared && shown;
}

bool AESimulationHost::frameDone() {
    previewTexture_.reset();
    const std::int64_t frame = clockFrame();
    if (context_->previewWindow) {
        context_->previewWindow->recordFrame(
            std::uint32_t(std::min<std::int64_t>(frame, UINT32_MAX)));
        // The status line's device word: where this instance's steps ran, whatever
        // the process-wide switch says now. The run's first call comes before any
        // step: the word stays where sayWhereStepsGo put it.
        const fmr::FluidKernels2D* solver = context_->simulation->kernels.get();
        if (context_->stepDone)
            context_->previewWindow->figures.stepsOnDevice = solver && solver->frameRanOnDevice();
    }
    const A_long time = hostTimeOfFrame(frame, inData_);
    try {
        auto texture = std::make_unique<CheckedOutParam>(inData_, ParamTextureLayer, time);
        if (!texture->ok()) {
            fmr::logLine(fmr::logError, "Error checking out texture layer");
            return false;
        }
        renderError_ = readRenderParams(time, inData_, renderSettings_);
        previewFrame_ = context_->simulation->frameCounter - 1;
        previewTexture_ = std::move(texture);
    } catch (const fmr::Exception& e) {
        fmr::logLine(fmr::logError, "Preview failed: ", e.message);
        return false;
    } catch (...) {
        fmr::logLine(fmr::logError, "Preview failed");
        return false;
    }
    return true;
}

bool AESimulationHost::runPrelude(
    const std::function<void(const std::function<void()>&)>& handOver) {
    const char* failed = nullptr;
    const std::function<void()> prelude = [&] {
        if (previewTexture_) {
            failed = "Preview failed";
            renderPreview();
        }
        failed = "Error adding inputs";
        if (importWork_) importWork_();
        failed = nullptr;
    };
    try {
        handOver(prelude);
    } catch (const fmr::Exception& e) {
        fmr::logLine(fmr::logError, failed ? failed : "Preview failed", ": ", e.message);
        return false;
    } catch (...) {
        fmr::logLine(fmr::logError, failed ? failed : "Preview failed");
        return false;
    }
    fmr::logLine(fmr::logDebug, "Inputs and preview: ", fmr::wallSeconds() - inputsStartTime_);
    return true;
}

void AESimulationHost::renderPreview() {
    copyTexture(previewTexture_->def.u.ld, projectBitDepth_, context_->sourceImage);
    if (previewFrame_ >= 0 && !renderError_)
        context_->renderPreview(previewFrame_, &context_->sourceImage, &renderSettings_);
    else
        context_->convertPreviewImage();
}

bool AESimulationHost::showPreview() {
    if (!previewTexture_) return true;
    const std::unique_ptr<CheckedOutParam> texture = std::move(previewTexture_);
    if (!context_->drawPreview()) {
        fmr::logLine(fmr::logError, "Preview window closed by user, aborting simulation");
        return false;
    }
    if (renderError_) {
        fmr::logLine(fmr::logError, "Error reading render parameters");
        return false;
    }
    if (texture->checkIn()) {
        fmr::logLine(fmr::logError, "Error checking in texture layer");
        return false;
    }
    return true;
}

void AESimulationHost::updateResimulateFlag() {
    context_->cacheDirectory().runFinished(startsAtFrameZero);
}

void AESimulationHost::abort() { context_->abortRequested = true; }

std::uint32_t AESimulationHost::framesOfLayer(std::int64_t durationValue,
                                              std::int64_t durationScale, std::int64_t timeScale,
                                              std::int64_t timeStep) noexcept {
    // (value / scale) × (timeScale / timeStep), as one exact quotient, rounded up: the
    // run simulates every frame that starts before the layer ends, the last one too
    // when the layer ends part of the way through it.
    const __int128 num = __int128(durationValue) * timeScale;
    const __int128 den = __int128(durationScale) * timeStep;
    if (den <= 0 || num <= 0) return 0;
    const __int128 frames = (num + den - 1) / den;
    return frames >= __int128(UINT32_MAX) ? UINT32_MAX : std::uint32_t(frames);
}

Rational AESimulationHost::simulationFrameDuration(double timeScale,
                                                   const Rational& frameDuration) noexcept {
    double r = std::floor(std::fabs(timeScale * 1000000.0) + 0.5);
    if (timeScale < 0) r = -r;
    return Rational(r, 1000000.0) * frameDuration;
}

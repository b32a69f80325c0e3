#include "host/AESimulationHost.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "effect/HostSuiteHandler.h"
#include "effect/ParamIndex.h"
#include "host/LayerImport.h"
#include "host/PixelConversion.h"
#include "host/PluginContext.h"
#include "host/RenderParams.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"
#include "runtime/WallClock.h"
#include "sim/Simulation2D.h"

namespace {

// Host time of frame `frame`: frame × time step, kept inside the host's 32 bits.
A_long hostTime(std::int64_t frame, const PF_InData* inData) {
    const std::int64_t t = frame * std::int64_t(inData->time_step);
    if (t > std::numeric_limits<A_long>::max()) return std::numeric_limits<A_long>::max();
    if (t < std::numeric_limits<A_long>::min()) return std::numeric_limits<A_long>::min();
    return A_long(t);
}

// The worker thread of one run: started by the constructor, and on every way out
// told to quit, woken and joined before anything else happens (an alert, a log line
// of the run's end, the next run). A thread that cannot start is the run's "OMP
// Error", as when the run's thread team could not be formed.
class RunWorkerThread {
public:
    explicit RunWorkerThread(PluginContext& context) : context_(context) {
        context_.prepareRun();
        // The worker's team is sized now, from the processors the process has at the
        // start of this run (the worker's own setting: a new thread starts from the
        // process defaults).
        const int team = fmr::solverThreads();
        try {
            thread_ = std::thread([this, team] {
                omp_set_num_threads(team);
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

// The texture layer as float RGBA of its own size at the project's depth.
void copyTexture(const PF_LayerDef& world, std::uint8_t depth, ImageBuffer& out) {
    if (world.width <= 0 || world.height <= 0 || !world.data) {
        out.resize(0, 0, 16);
        return;
    }
    const ImageBuffer view =
        ImageBuffer::wrap(world.data, std::uint32_t(world.width), std::uint32_t(world.height),
                          std::uint32_t(world.rowbytes));
    out.resize(view.width, view.height, 16);
    const std::int64_t columns = out.width, rows = out.height;
    switch (depth) {
        case AEGP_ProjBitDepth_8:
            renderCopyIn8(out, view, 0, 0, 1.0f / 255.0f, 0.0f, columns, rows);
            break;
        case AEGP_ProjBitDepth_16:
            renderCopyIn16(out, view, 0, 0, 1.0f / 32768.0f, 0.0f, columns, rows);
            break;
        case AEGP_ProjBitDepth_32:
            renderCopyInFloat(out, view, 0, 0, 1.0f, 0.0f, columns, rows);
            break;
        default:
            break;
    }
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
    : inData(inData), context(context) {
    LayerFacts facts;
    queryHost(facts);
    if (error) {
        fmr::logLine(fmr::logError, "Simulation not started: host error ", error);
        return;
    }
    context->frameCache().memoryLimit = facts.memoryLimit;
    openPreview(facts);
    continueOrRestart(facts);
    runThreads();
}

AESimulationHost::~AESimulationHost() = default;

void AESimulationHost::queryHost(LayerFacts& facts) {
    if (inData->time_step <= 0 || inData->time_scale == 0) {
        // No frame length: a clock that never moves would never reach the end.
        error = PF_Err_BAD_CALLBACK_PARAM;
        return;
    }
    HostSuiteHandler suites(inData->pica_basicP);
    const AEGP_ProjSuite7* project = suites.projSuite7();
    AEGP_ProjectH projectH = nullptr;
    AEGP_ProjBitDepth depth = 0;
    if ((error = project->AEGP_GetProjectByIndex(0, &projectH))) return;
    if ((error = project->AEGP_GetProjectBitDepth(projectH, &depth))) return;
    projectBitDepth = depth;

    AEGP_LayerH layer = nullptr;
    if ((error = suites.pfInterfaceSuite()->AEGP_GetEffectLayer(inData->effect_ref, &layer)))
        return;
    char layerName[AEGP_MAX_LAYER_NAME_SIZE] = "";
    char sourceName[AEGP_MAX_LAYER_NAME_SIZE] = "";
    A_long index = 0;
    if ((error = suites.layerSuite11()->AEGP_GetLayerName(layer, layerName, sourceName))) return;
    if ((error = suites.layerSuite11()->AEGP_GetLayerIndex(layer, &index))) return;
    sourceName[sizeof sourceName - 1] = '\0';
    std::snprintf(facts.title, sizeof facts.title, "%d. %s", int(index) + 1, sourceName);
    if ((error = suites.layerSuite10()->AEGP_GetLayerDuration(layer, AEGP_LTimeMode_LayerTime,
                                                              &facts.duration)))
        return;

    CheckedOutParam resolution(inData, ParamResolutionScale, inData->current_time);
    if ((error = resolution.error())) return;
    const double scale = resolution.sliderValue();
    if ((error = resolution.checkIn())) return;
    CheckedOutParam cacheSize(inData, ParamRAMCacheSize, inData->current_time);
    if ((error = cacheSize.error())) return;
    facts.memoryLimit = cacheBytesFromMegabytes(cacheSize.sliderValue());
    if ((error = cacheSize.checkIn())) return;
    facts.grid = gridSizeFor(inData->width, inData->height, scale);
}

void AESimulationHost::openPreview(const LayerFacts& facts) {
    context->createPreviewWindow(this, facts.title, 100, 100, inData->width, inData->height);
    fmr::PreviewFigures& figures = context->previewWindow->figures;
    figures.totalFrames = framesOfLayer(facts.duration.value, facts.duration.scale,
                                        inData->time_scale, inData->time_step);
    figures.framesPerSecond = double(inData->time_scale) / double(inData->time_step);
    context->previewWindow->startTiming();

    frameDuration = Rational(double(inData->time_step), double(inData->time_scale));
    startTime = Rational::fromPair(0.0, 1.0);
    endTime = Rational(double(facts.duration.value), double(facts.duration.scale));
    context->renderImage.resize(std::uint32_t(std::max<A_long>(inData->width, 0)),
                                std::uint32_t(std::max<A_long>(inData->height, 0)), 16);
}

void AESimulationHost::continueOrRestart(const LayerFacts& facts) {
    fmr::Simulation2D& sim = *context->simulation;
    if (sim.started && sim.width == facts.grid.width && sim.height == facts.grid.height) {
        // The frame after the last stored one: an interrupted frame (not stored) is
        // resumed, a finished one is not simulated twice.
        clockFrameDuration = context->frameDuration;
        clock = Rational::fromPair(double(sim.frameCounter), 1.0) * clockFrameDuration;
    } else {
        sim.resize(facts.grid.width, facts.grid.height, true);
        const ParamIndex layers[] = {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer,
                                     ParamColorLayer};
        bool* enables[] = {&sim.densityEnabled, &sim.temperatureEnabled, &sim.fuelEnabled,
                           &sim.colorEnabled};
        for (int i = 0; i < 4; ++i) {
            CheckedOutParam layer(inData, layers[i], inData->current_time);
            if (!layer.ok()) throw fmr::Exception("Failed to checkout source layers", "");
            *enables[i] = layer.def.u.ld.width > 0;
            if (layer.checkIn()) throw fmr::Exception("Failed to checkout source layers", "");
        }
        CheckedOutParam texture(inData, ParamUseTexture, inData->current_time);
        if (!texture.ok()) throw fmr::Exception("Failed to checkout source layers", "");
        sim.textureEnabled = texture.checked();
        if (texture.checkIn()) throw fmr::Exception("Failed to checkout source layers", "");

        sim.timeNumerator = startTime.num;
        sim.timeDenominator = startTime.den;
        sim.frameDurationNumerator = frameDuration.num;
        sim.frameDurationDenominator = frameDuration.den;
        context->time = startTime;
        context->frameDuration = frameDuration;
        clock = context->time;
        clockFrameDuration = context->frameDuration;
    }
    startsAtFrameZero = clockFrame() == 0;
}

void AESimulationHost::runThreads() {
    fmr::logLine(fmr::logError, "using ", fmr::solverThreads() + 1, " threads");
    // One OpenMP pool for the run: the worker's. The main thread's own pool (from work
    // done before the run) goes now; the main thread starts no parallel region until
    // the run has ended, its pixel work runs on the worker.
    omp_pause_resource_all(omp_pause_soft);
    {
        RunWorkerThread worker(*context);
        context->runPreview();
    }
    nextLayers.reset();
    fmr::logLine(fmr::logDebug, "Simulation thread terminated");
}

std::int64_t AESimulationHost::clockFrame() const {
    return frameIndexOf(clock, clockFrameDuration);
}

bool AESimulationHost::prepareFrame() {
    inputsStartTime = fmr::wallSeconds();
    const A_long time = hostTime(clockFrame(), inData);
    try {
        InputScales scales;
        if (updateParameters(time, inData, context->simulation->parameters, scales)) {
            fmr::logLine(fmr::logError, "Error updating parameters");
            return false;
        }
        timeScale = scales.timeScale;
        ImportSettings settings;
        settings.densityScale = float(scales.densityScale);
        settings.temperatureScale = float(scales.temperatureScale);
        settings.fuelScale = float(scales.fuelScale);
        settings.velocityScale = float(scales.velocityScale);
        settings.obstacleVelocityScale = float(scales.obstacleVelocityScale);
        settings.divergenceScale = float(scales.divergenceScale);
        settings.obstacleHasVelocity = scales.obstacleHasVelocity;
        std::unique_ptr<SourceLayerCheckout> layers = std::move(nextLayers);
        if (!layers || layers->time() != time)
            layers = std::make_unique<SourceLayerCheckout>(inData, time);
        PluginContext* worker = context;
        if (importCheckedOut(
                *layers, inData, *context, settings,
                [worker](const std::function<void()>& work) { worker->runOnWorker(work); })) {
            fmr::logLine(fmr::logError, "Error adding inputs");
            return false;
        }
    } catch (...) {
        fmr::logLine(fmr::logError, "Error adding inputs");
        return false;
    }
    inputsSeconds = fmr::wallSeconds() - inputsStartTime;
    return true;
}

bool AESimulationHost::advance() {
    if (!(clock < endTime)) return false;
    context->time = clock;
    context->frameDuration = clockFrameDuration;
    const Rational simulated = simulationFrameDuration(timeScale, clockFrameDuration);
    context->simulation->frameDurationNumerator = simulated.num;
    context->simulation->frameDurationDenominator = simulated.den;
    context->stepDone = false;
    context->postStep();
    clock = clock + clockFrameDuration;
    try {
        nextLayers.reset();
        nextLayers = std::make_unique<SourceLayerCheckout>(inData, hostTime(clockFrame(), inData));
    } catch (...) {
        // prepareFrame checks them out itself.
        nextLayers.reset();
    }
    return true;
}

bool AESimulationHost::frameDone() {
    const std::int64_t frame = clockFrame();
    if (context->previewWindow)
        context->previewWindow->recordFrame(
            std::uint32_t(std::min<std::int64_t>(frame, UINT32_MAX)));
    const A_long time = hostTime(frame, inData);
    try {
        CheckedOutParam texture(inData, ParamTextureLayer, time);
        if (!texture.ok()) {
            fmr::logLine(fmr::logError, "Error checking out texture layer");
            return false;
        }
        renderStartTime = fmr::wallSeconds();
        const PF_Err renderError = readRenderParams(time, inData, renderSettings);
        const int last = context->simulation->frameCounter - 1;
        context->runOnWorker([&] {
            copyTexture(texture.def.u.ld, projectBitDepth, context->sourceImage);
            if (last >= 0 && !renderError)
                context->render(last, &context->renderImage, &context->sourceImage,
                                &renderSettings);
            context->convertPreviewImage();
        });
        fmr::logLine(fmr::logDebug, "Inputs: ", inputsSeconds,
                     " Render: ", fmr::wallSeconds() - renderStartTime);
        if (!context->drawPreview()) {
            fmr::logLine(fmr::logError, "Preview window closed by user, aborting simulation");
            return false;
        }
        if (renderError) {
            fmr::logLine(fmr::logError, "Error reading render parameters");
            return false;
        }
        if (texture.checkIn()) {
            fmr::logLine(fmr::logError, "Error checking in texture layer");
            return false;
        }
    } catch (const fmr::Exception& e) {
        fmr::logLine(fmr::logError, "Preview failed: ", e.message);
        return false;
    } catch (...) {
        fmr::logLine(fmr::logError, "Preview failed");
        return false;
    }
    return true;
}

void AESimulationHost::updateResimulateFlag() {
    auto& cache = context->frameCache();
    cache.needsResimulation = cache.needsResimulation && !startsAtFrameZero;
}

void AESimulationHost::abort() { context->abortRequested = true; }

std::uint32_t AESimulationHost::framesOfLayer(std::int64_t durationValue,
                                              std::int64_t durationScale, std::int64_t timeScale,
                                              std::int64_t timeStep) noexcept {
    // (value / scale) × (timeScale / timeStep), as one exact quotient.
    const __int128 num = __int128(durationValue) * timeScale;
    const __int128 den = __int128(durationScale) * timeStep;
    if (den <= 0 || num <= 0) return 0;
    const __int128 frames = num / den;
    return frames >= __int128(UINT32_MAX) ? UINT32_MAX : std::uint32_t(frames);
}

Rational AESimulationHost::simulationFrameDuration(double timeScale,
                                                   const Rational& frameDuration) noexcept {
    double r = std::floor(std::fabs(timeScale * 1000000.0) + 0.5);
    if (timeScale < 0) r = -r;
    return Rational(r, 1000000.0) * frameDuration;
}

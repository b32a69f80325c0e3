// A simulation run through the whole machinery against the driver alone on the same
// frames, and the per-frame import of seven full-HD layers.
//
// BM_Run/<scene>: the effect, linked in, driven by the stand-in host: a run started as
// the panel starts it (runSimulation inside a command), its source layers checked out
// and imported every frame, the preview window with its GL context showing every
// finished frame rendered, the frame cache in a tmpfs directory. The same frames are
// then simulated by a driver of its own (same parameters, same imported sources, same
// frame length, cache on tmpfs) on the calling thread. Runs and driver passes alternate.
// Two scenes:
//   worst_case_720p   1280x720, a disc emitter on density, temperature and fuel at
//                     the default parameters: one sub-step a frame, so everything
//                     around the solver weighs most;
//   builtin_fire      the built-in fire (960x540, emitter and wind layers, its
//                     parameters), all 100 frames: about 18 sub-steps a frame, and
//                     one timed pass of each side (about 10 s each).
// Fair to both sides: the host's layers are made before the clock starts, as a real
// host has its layers rendered (the stand-in otherwise draws them at check-out), and
// each side's clock takes in its start from frame 0 and its end with every frame
// written: the run's whole command, the driver's reset, frames and write-back.
//
// Counters:
//   run_fps, driver_fps   frames per second of each side
//   overhead              run time / driver time - 1 over all passes (goals: at most
//                         0.25 for the worst case, 0.05 for the built-in fire)
//   overhead_median       the median of the passes' overheads (a pass that met a
//                         busy moment of the machine weighs no more than another)
//   substeps_per_frame    the solver's sub-steps a frame (the driver's count)
//
// BM_Import1080p: importInputs of seven 1920x1080 8-bit layers (each its own pixels)
// into a 1920x1080 grid at 8 and 1 threads, in ms per frame (median), beside the least
// memory traffic such an import needs and a STREAM triad that moves as much:
//   necessary_GB     each layer read once, each grid it fills written once (4-byte
//                    cells, ghost ring included)
//   triad_ms         out = a + s b on the row team at the same thread count, over
//                    grid-sized arrays (a fresh triple per pass, as many passes as it
//                    takes), scaled to necessary_GB
//   necessary_ratio  median of import ms / triad_ms, each import timed right after
//                    its triad (goal: at most 1.5 at 8 threads)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "EffectHarness.h"
#include "host/LayerImport.h"
#include "host/PluginContext.h"
#include "host/SimulationRun.h"
#include "model/ParamIndex.h"
#include "runtime/GridMath.h"
#include "runtime/Parallel.h"
#include "shared/Median.h"
#include "shared/Triad.h"
#include "sim/Simulation2D.h"

namespace {

using benchshared::median;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A scratch folder on tmpfs when the machine has one.
std::string scratchFolder(const char* name) {
    const std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string path = root + "/" + name + std::to_string(::getpid());
    std::filesystem::create_directories(path);
    return path;
}

// One sub-step a frame: a disc on density, temperature and fuel at the defaults.
fmrhost::HostProject worstCaseScene(int frames) {
    constexpr int width = 1280, height = 720;
    fmrhost::HostProject project;
    project.width = width;
    project.height = height;
    project.durationFrames = frames;
    const float clear[4] = {0, 0, 0, 0};
    effecttest::addSolidLayer(project, 1, width, height, clear);
    fmrhost::DiscSource::Shape disc;
    disc.radius = 0.1f;
    project.layers.push_back(fmrhost::ProjectLayer{
        2, "Emitter", std::make_shared<fmrhost::DiscSource>(width, height, disc)});
    fmrhost::EffectSettings effect;
    effect.layer = 1;
    // By stable parameter id: "Density Layer" 6, "Temperature Layer" 9, "Fuel Layer" 12.
    for (int id : {6, 9, 12}) effect.params[id] = fmrhost::ParamSetting::layerRef(2);
    project.effects.push_back(std::move(effect));
    return project;
}

fmrhost::HostProject builtInFire(int frames) {
    fmrhost::HostProject project = fmrhost::HostProject::builtInScene();
    project.durationFrames = frames;
    return project;
}

struct RunScene {
    const char* name;
    fmrhost::HostProject (*project)(int frames);
    int frames;
};
constexpr RunScene kRunScenes[] = {
    {"worst_case_720p", worstCaseScene, 12},
    {"builtin_fire", builtInFire, 100},
};

void copyGrid(const fmr::FloatGrid& from, fmr::FloatGrid& to) {
    std::copy(from.data, from.data + from.capacity, to.data);
}

// The driver alone, set up like the run's simulation after its last frame: its
// parameters and every source grid as the last frame imported them (the scenes'
// layers are the same in every frame).
struct DriverAlone {
    explicit DriverAlone(const fmr::Simulation2D& model, const std::string& folder) {
        sim.frameCache.openCacheDirectory(folder.c_str(), true);
        sim.frameCache.memoryLimit = model.frameCache.memoryLimit.load();
        sim.resize(model.width, model.height, true);
        sim.parameters = model.parameters;
        using fmr::Simulation2D;
        for (fmr::FloatGrid Simulation2D::*grid : fmr::kSimulationSourceGrids)
            copyGrid(model.*grid, sim.*grid);
        for (bool Simulation2D::*enabled :
             {&Simulation2D::obstacleEnabled, &Simulation2D::obstacleVelocityEnabled,
              &Simulation2D::velocityEnabled, &Simulation2D::densityEnabled,
              &Simulation2D::temperatureEnabled, &Simulation2D::fuelEnabled,
              &Simulation2D::frontSourceEnabled, &Simulation2D::divergenceEnabled,
              &Simulation2D::colorEnabled, &Simulation2D::textureEnabled})
            sim.*enabled = model.*enabled;
        frameNum = model.frameDurationNumerator;
        frameDen = model.frameDurationDenominator;
    }
    // Frames 0 .. frames-1 from a reset to the last one written, timed as the run is
    // (its reset, its frames, its wait for the unsaved ones at the end); seconds taken.
    double simulate(int frames) {
        const auto start = std::chrono::steady_clock::now();
        sim.reset(false);
        sim.frameDurationNumerator = frameNum;
        sim.frameDurationDenominator = frameDen;
        subSteps = 0;
        for (int i = 0; i < frames; ++i) {
            sim.update(nullptr);
            subSteps += sim.stepsDone;
        }
        // Every frame on disk, as the run's end waits for.
        std::string refusal;
        sim.frameCache.writeBackNow(refusal);
        return secondsSince(start);
    }
    fmr::Simulation2D sim;
    double frameNum = 1, frameDen = 25;
    std::int64_t subSteps = 0;  // of the last simulate
};

void BM_Run(benchmark::State& state) {
    const RunScene& scene = kRunScenes[state.range(0)];
    state.SetLabel(scene.name);
    const int frames = scene.frames;
    effecttest::EffectHost effect(scene.project(frames), effecttest::EffectHost::ProjectEffect{});
    // The frames' layers and the layers of the frame after the last, which the run
    // checks out ahead while the last frame is simulated.
    effect.host.prepareLayers(0, frames + 1);
    const std::string runFolder = scratchFolder("fmr_bench_run_");
    const std::string driverFolder = scratchFolder("fmr_bench_driver_");

    PluginContext* context = nullptr;
    auto run = [&]() -> double {
        double seconds = 0.0;
        effect.inside([&](PF_InData* in) {
            context = effecttest::EffectHost::contextOf(in);
            context->simulation->started = false;  // from frame 0 each time
            const auto start = std::chrono::steady_clock::now();
            const PF_Err err = runSimulation(in, context);
            seconds = secondsSince(start);
            return err;
        });
        return seconds;
    };
    effect.inside([&](PF_InData* in) {
        effecttest::EffectHost::contextOf(in)->cacheDirectory().useDirectory(runFolder);
        return PF_Err_NONE;
    });
    // Warm-up over the first frames: grids, solver, window, pool.
    const int warmUpFrames = std::min(frames, 4);
    effect.host.project().durationFrames = warmUpFrames;
    run();
    effect.host.project().durationFrames = frames;
    std::unique_ptr<DriverAlone> driver =
        std::make_unique<DriverAlone>(*context->simulation, driverFolder);
    driver->simulate(warmUpFrames);

    double runSeconds = 0.0, driverSeconds = 0.0;
    int runFrames = 0;
    std::vector<double> passOverheads;
    for (auto _ : state) {
        const double runPass = run();
        const int runPassFrames = context->simulation->frameCounter;
        if (runPassFrames != frames) {
            state.SkipWithError("the run stopped before its last frame (see the log)");
            break;
        }
        const double driverPass = driver->simulate(frames);
        runSeconds += runPass;
        runFrames += runPassFrames;
        driverSeconds += driverPass;
        passOverheads.push_back((runPass / runPassFrames) / (driverPass / frames) - 1.0);
    }
    if (!state.error_occurred()) {
        const double passes = double(state.iterations());
        state.counters["run_fps"] = runFrames / runSeconds;
        state.counters["driver_fps"] = passes * frames / driverSeconds;
        state.counters["overhead"] =
            (runSeconds / runFrames) / (driverSeconds / (passes * frames)) - 1.0;
        state.counters["overhead_median"] = median(passOverheads);
        state.counters["substeps_per_frame"] = double(driver->subSteps) / double(frames);
    }
    driver.reset();
    std::filesystem::remove_all(driverFolder);
    effect.inside([&](PF_InData* in) {
        effecttest::EffectHost::contextOf(in)->cacheDirectory().startTemporary();
        return PF_Err_NONE;
    });
    std::filesystem::remove_all(runFolder);
}
BENCHMARK(BM_Run)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(BM_Run)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The grids each source layer fills in BM_Import1080p's import: density 1, colour 4,
// temperature and its mask 2, fuel 1, divergence 1, obstacle with its velocity 3,
// velocity and its mask 3.
constexpr int kImportedGrids = 15;
constexpr int kImportedLayers = 7;

void BM_Import1080p(benchmark::State& state) {
    fmr::setLoopThreads(int(state.range(0)));
    constexpr std::uint32_t w = 1920, h = 1080;
    PluginContext context;
    context.simulation->resize(w, h, true);
    std::vector<std::vector<PF_Pixel8>> layers(kImportedLayers);
    std::mt19937 random(7);
    for (std::vector<PF_Pixel8>& pixels : layers) {
        pixels.resize(std::size_t(w) * h);
        for (PF_Pixel8& p : pixels)
            p = {A_u_char(random()), A_u_char(random()), A_u_char(random()), A_u_char(random())};
    }
    SourceLayerViews views;
    int next = 0;
    for (ImageBuffer* v : {&views.density, &views.color, &views.temperature, &views.fuel,
                           &views.velocity, &views.divergence, &views.obstacle})
        *v = ImageBuffer::wrap(layers[std::size_t(next++)].data(), w, h, w * 4);
    ImportSettings settings;
    settings.obstacleHasVelocity = true;

    const std::size_t cells = std::size_t(w + 2) * (h + 2);
    const double necessaryBytes = double(kImportedLayers) * w * h * sizeof(PF_Pixel8) +
                                  double(kImportedGrids) * cells * sizeof(float);
    const double triadBytes = 3.0 * double(cells) * sizeof(float);
    const int triads = int(necessaryBytes / triadBytes) + 1;
    std::vector<std::vector<float>> arrays(std::size_t(3 * triads),
                                           std::vector<float>(cells, 1.0f));
    auto triadSeconds = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < triads; ++t)
            benchshared::triad(arrays[std::size_t(3 * t)].data(),
                               arrays[std::size_t(3 * t + 1)].data(),
                               arrays[std::size_t(3 * t + 2)].data(), cells, 0.5f);
        benchmark::DoNotOptimize(arrays.front().data());
        return secondsSince(start) * necessaryBytes / (triads * triadBytes);
    };

    importInputs(context, &views, LayerDepth::Bits8, settings);
    triadSeconds();
    std::vector<double> importMs, triadMs, ratios;
    for (auto _ : state) {
        const double triad = triadSeconds();
        const auto start = std::chrono::steady_clock::now();
        importInputs(context, &views, LayerDepth::Bits8, settings);
        const double import = secondsSince(start);
        importMs.push_back(import * 1e3);
        triadMs.push_back(triad * 1e3);
        ratios.push_back(import / triad);
    }
    state.counters["threads"] = double(state.range(0));
    state.counters["import_ms"] = median(importMs);
    state.counters["necessary_GB"] = necessaryBytes * 1e-9;
    state.counters["triad_ms"] = median(triadMs);
    state.counters["necessary_ratio"] = median(ratios);
    fmr::setLoopThreads(fmr::solverThreads());
}
BENCHMARK(BM_Import1080p)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// A simulation run through the whole machinery against the driver alone on the same
// frames, and the per-frame import of seven full-HD layers.
//
// BM_Run/{640x360, 1280x720}: the effect, linked in, driven by the stand-in host: a
// run started as the panel starts it (runSimulation inside a command), three 8-bit
// source layers (density, temperature, fuel) checked out and imported every frame, the
// preview window with its GL context showing every finished frame rendered, the frame
// cache in a tmpfs directory. The same frames are then simulated by a driver of its
// own (same parameters, same imported sources, same frame length, cache on tmpfs) on
// the calling thread. Both sides restart at frame 0 each iteration, so they plan the
// same sub-steps. Runs and driver passes alternate.
//
// Counters:
//   run_fps, driver_fps   frames per second of each side
//   overhead              run time / driver time - 1 (goal: at most 0.10)
//
// BM_Import1080p: importInputs of seven 1920x1080 8-bit layers into a 1920x1080 grid
// at 8 threads (conversion, resampling as a copy, packing), in ms per frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
#include "sim/Simulation2D.h"

namespace {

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

fmrhost::HostProject scene(int width, int height, int frames) {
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
    return project;
}

void copyGrid(const fmr::FloatGrid& from, fmr::FloatGrid& to) {
    std::copy(from.data, from.data + from.capacity, to.data);
}

// The driver alone, set up like the run's simulation after its last frame.
struct DriverAlone {
    explicit DriverAlone(const fmr::Simulation2D& model, const std::string& folder) {
        sim.frameCache.openCacheDirectory(folder.c_str(), true);
        sim.frameCache.memoryLimit = model.frameCache.memoryLimit.load();
        sim.resize(model.width, model.height, true);
        sim.parameters = model.parameters;
        copyGrid(model.densitySource, sim.densitySource);
        copyGrid(model.temperatureSource, sim.temperatureSource);
        copyGrid(model.temperatureSourceMask, sim.temperatureSourceMask);
        copyGrid(model.fuelSource, sim.fuelSource);
        sim.densityEnabled = model.densityEnabled;
        sim.temperatureEnabled = model.temperatureEnabled;
        sim.fuelEnabled = model.fuelEnabled;
        frameNum = model.frameDurationNumerator;
        frameDen = model.frameDurationDenominator;
    }
    // Frames 0 .. frames-1 from a reset; seconds taken.
    double simulate(int frames) {
        sim.reset(false);
        sim.frameDurationNumerator = frameNum;
        sim.frameDurationDenominator = frameDen;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) sim.update(nullptr);
        return secondsSince(start);
    }
    fmr::Simulation2D sim;
    double frameNum = 1, frameDen = 25;
};

void BM_Run(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const int frames = width > 1000 ? 6 : 10;
    effecttest::EffectHost effect(scene(width, height, frames));
    for (ParamIndex p : {ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer})
        effect.fx->setLayer(p, 2);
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
    run();  // warm-up: grids, solver, window, pool
    std::unique_ptr<DriverAlone> driver =
        std::make_unique<DriverAlone>(*context->simulation, driverFolder);
    driver->simulate(frames);

    double runSeconds = 0.0, driverSeconds = 0.0;
    int runFrames = 0;
    for (auto _ : state) {
        runSeconds += run();
        runFrames += context->simulation->frameCounter;
        driverSeconds += driver->simulate(frames);
    }
    const double passes = double(state.iterations());
    state.counters["run_fps"] = runFrames / runSeconds;
    state.counters["driver_fps"] = passes * frames / driverSeconds;
    state.counters["overhead"] =
        (runSeconds / runFrames) / (driverSeconds / (passes * frames)) - 1.0;
    driver.reset();
    std::filesystem::remove_all(driverFolder);
    effect.inside([&](PF_InData* in) {
        effecttest::EffectHost::contextOf(in)->cacheDirectory().startTemporary();
        return PF_Err_NONE;
    });
    std::filesystem::remove_all(runFolder);
}
BENCHMARK(BM_Run)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_Import1080p(benchmark::State& state) {
    fmr::setLoopThreads(int(state.range(0)));
    constexpr std::uint32_t w = 1920, h = 1080;
    PluginContext context;
    context.simulation->resize(w, h, true);
    std::vector<PF_Pixel8> pixels(std::size_t(w) * h);
    std::mt19937 random(7);
    for (PF_Pixel8& p : pixels)
        p = {A_u_char(random()), A_u_char(random()), A_u_char(random()), A_u_char(random())};
    SourceLayerViews views;
    for (ImageBuffer* v : {&views.density, &views.color, &views.temperature, &views.fuel,
                           &views.velocity, &views.divergence, &views.obstacle})
        *v = ImageBuffer::wrap(pixels.data(), w, h, w * 4);
    ImportSettings settings;
    settings.obstacleHasVelocity = true;
    importInputs(context, &views, LayerDepth::Bits8, settings);
    for (auto _ : state) importInputs(context, &views, LayerDepth::Bits8, settings);
    state.counters["threads"] = double(state.range(0));
    fmr::setLoopThreads(fmr::solverThreads());
}
BENCHMARK(BM_Import1080p)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The QUICK solver's GPU path on the stand-in driver, as a correctness run and a
// cost model only: the stand-in runs the kernels' CPU build, so its times mean
// nothing. One fire sub-step at 1280x720 after one warm-up sub-step, in the open
// domain (SOR on the device), with the stand-in's traffic totals:
//   launches        kernel launches per sub-step
//   sor_sweeps      SOR sweeps of the pressure solve
//   kernel_MB       device memory the kernels touch, estimated as 4 bytes per
//                   thread for every pointer parameter and texture read
//   transfer_MB     bytes copied between host and device
//   triad_passes    kernel_MB as passes of out = x + s y over the grid (12 bytes a
//                   cell), to set beside bench_fluid's triad_passes of the CPU path
//   finite          1 when every field the step returns is finite
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "gpu/KernelModules.h"
#include "support/FireScene.h"

namespace {

using fmr::FloatGrid;
using fmr::QUICKKernels2D;

using TrafficFn = void (*)(long*, std::size_t*, std::size_t*, std::size_t*);

bool allFinite(const FloatGrid& g) {
    for (std::size_t i = 0; i < g.size(); ++i)
        if (!std::isfinite(g[i])) return false;
    return true;
}

void BM_GPUFireSubstepOnStandin(benchmark::State& state) {
    ::setenv("FMR_CUDA_DRIVER", FMR_CUDA_STANDIN_PATH, 1);
    void* standin = dlopen(FMR_CUDA_STANDIN_PATH, RTLD_NOW | RTLD_GLOBAL);
    if (!standin) {
        state.SkipWithError("stand-in driver not found");
        return;
    }
    const auto traffic = reinterpret_cast<TrafficFn>(dlsym(standin, "fmrCudaStandinTraffic"));
    if (!fmr::fieldKernelsModule() || !fmr::fluidKernelsModule()) {
        const auto text = reinterpret_cast<const char* (*)(const char*)>(
            dlsym(standin, "fmrCudaStandinInterfaceModule"));
        fmr::setKernelModulesForTesting(text("fieldKernels"), text("fluidKernels"));
    }
    fmr::CUDADevice* device = fmr::CUDADevice::instance();
    if (!device->available) {
        state.SkipWithError("no stand-in device");
        return;
    }
    device->enabled = true;

    constexpr std::uint32_t nx = 1280, ny = 720;
    fmrtest::FireSources src(nx, ny);

    fmr::CUDAContextGuard guard;
    auto solver = std::make_unique<QUICKKernels2D>();
    solver->resize(nx, ny);
    fmrtest::fireParameters(solver->parameters);
    if (!solver->gpuFieldsReady()) {
        state.SkipWithError("GPU set-up failed");
        return;
    }
    double dt = 0.5;
    auto substep = [&] {
        solver->setSources({.temperature = &src.temperature,
                            .temperatureMask = &src.temperatureMask,
                            .density = &src.density,
                            .fuel = &src.fuel});
        solver->beginStep(dt, 1.0 / 25.0);
        solver->stepScalars(dt, true);
        dt = std::min(0.5, solver->stepVelocity(dt, nullptr));
        solver->endStep(true);
    };
    substep();  // warm-up: the first sub-step is a forward Euler step

    long launches0 = 0, launches1 = 0;
    std::size_t threads0 = 0, threads1 = 0, kernel0 = 0, kernel1 = 0, transfer0 = 0, transfer1 = 0;
    for (auto _ : state) {
        traffic(&launches0, &threads0, &kernel0, &transfer0);
        substep();
        traffic(&launches1, &threads1, &kernel1, &transfer1);
    }
    const double cells = double(nx + 2) * (ny + 2);
    state.counters["launches"] = double(launches1 - launches0);
    state.counters["sor_sweeps"] = solver->iterations();
    state.counters["kernel_MB"] = double(kernel1 - kernel0) / 1e6;
    state.counters["transfer_MB"] = double(transfer1 - transfer0) / 1e6;
    state.counters["triad_passes"] = double(kernel1 - kernel0) / (12.0 * cells);
    state.counters["finite"] = allFinite(*solver->velocityU()) && allFinite(*solver->velocityV()) &&
                               allFinite(*solver->temperature()) && allFinite(*solver->density());
    solver.reset();
}

}  // namespace

BENCHMARK(BM_GPUFireSubstepOnStandin)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

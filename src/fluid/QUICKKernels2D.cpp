#include "fluid/QUICKKernels2D.h"

#include <algorithm>
#include <cstddef>

#include "fluid/QUICKAdvection.h"
#include "fluid/QUICKDeviceFields.h"
#include "fluid/QUICKGPU.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"

namespace fmr {

QUICKKernels2D::QUICKKernels2D() {
    // The sizes are zero here, so reset's loops have nothing to walk over.
    obstacleChanged = true;
    for (unsigned i = 0; i < GridCount; ++i) grids[i] = &hostGrids[i];
    reset();
    heatKernelDt = 0.0;
    heatKernelDiffusion = 0.0;
}

QUICKKernels2D::~QUICKKernels2D() = default;

void QUICKKernels2D::exchange(Grid a, Grid b) noexcept { std::swap(grids[a], grids[b]); }

bool QUICKKernels2D::resize(std::uint32_t nx_, std::uint32_t ny_) {
    nx = nx_;
    ny = ny_;
    paddedWidth = nx + 2;
    paddedHeight = ny + 2;
    for (FloatGrid& g : hostGrids) g.resize(paddedWidth, paddedHeight, 1);
    initGPU();
    multigrid.resize(nx, ny);
    reset();
    return true;
}

void QUICKKernels2D::setSources(const SolverSources& sources) {
    // The front source is not used by this solver.
    obstacleMask = sources.obstacleMask;
    obstacleVelocityX = sources.obstacleVelocityX;
    obstacleVelocityY = sources.obstacleVelocityY;
    velocitySourceX = sources.velocityX;
    velocitySourceY = sources.velocityY;
    velocityMask = sources.velocityMask;
    temperatureSource = sources.temperature;
    temperatureMask = sources.temperatureMask;
    densitySource = sources.density;
    fuelSource = sources.fuel;
    divergenceSource = sources.divergence;
    colorSource[0] = sources.colorRed;
    colorSource[1] = sources.colorGreen;
    colorSource[2] = sources.colorBlue;
    colorSource[3] = sources.colorAlpha;
    if (obstacleMask) obstacleChanged = true;
    solverSeconds = 0.0;
    advectionSeconds = 0.0;
    vorticitySeconds = 0.0;
}

void QUICKKernels2D::beginStep(double /*dt*/, double /*frameDuration*/) {}

void QUICKKernels2D::endStep(bool textureEnabled) {
    // The host grids are current after every CPU step; on the GPU path the fields
    // the getters return come back now.
    if (!gpuReady || !quickgpu::hasCurrentContext()) return;
    downloadFields(textureEnabled);
}

bool QUICKKernels2D::progress(int done, int total) {
    return receiver ? receiver->progress(done, total) : true;
}

void QUICKKernels2D::reset() {
    obstacleChanged = true;
    previousDt = 0.0;
    receiver = nullptr;
    solverIterations = 1;
    for (FloatGrid& g : hostGrids) {
        if (g.data && g.size() > 0) g.fill(0.0f);
    }

    // Texture coordinates run from 0 to 1 across the interior; a grid one cell wide
    // (or high) has the single coordinate 0.
    if (nx > 0 && ny > 0) {
        FloatGrid& tu = *grids[TextureU];
        FloatGrid& tv = *grids[TextureV];
        const float sx = nx > 1 ? 1.0f / float(nx - 1) : 0.0f;
        const float sy = ny > 1 ? 1.0f / float(ny - 1) : 0.0f;
        const std::ptrdiff_t W = paddedWidth;
        forRows(1, std::ptrdiff_t(ny) + 1, paddedWidth,
                [=, this, &tu, &tv](std::size_t first, std::size_t last) {
                    for (std::ptrdiff_t y = std::ptrdiff_t(first); y < std::ptrdiff_t(last); ++y) {
                        float* rowU = tu.data + y * W;
                        float* rowV = tv.data + y * W;
                        const float valueV = float(y - 1) * sy;
                        for (std::ptrdiff_t x = 1; x <= std::ptrdiff_t(nx); ++x) {
                            rowU[x] = float(x - 1) * sx;
                            rowV[x] = valueV;
                        }
                    }
                });
    }
    // The device object is created on first use either way.
    if (quickgpu::gpuInUse()) resetDeviceFields();
}

}  // namespace fmr

#include "fluid/QUICKKernels2D.h"

#include <algorithm>
#include <cstddef>

#include "fluid/QUICKAdvection.h"
#include "fluid/QUICKDeviceFields.h"
#include "runtime/GridMath.h"
#include "runtime/Log.h"
#include "runtime/Parallel.h"

namespace fmr {

QUICKKernels2D::QUICKKernels2D() {
    // The sizes are zero here, so reset's loops have nothing to walk over.
    obstacleChanged_ = true;
    for (unsigned i = 0; i < GridCount; ++i) grids_[i] = &hostGrids_[i];
    reset();
    heatKernelDt_ = 0.0;
    heatKernelDiffusion_ = 0.0;
}

// The device memory goes too while GPU use is off.
QUICKKernels2D::~QUICKKernels2D() { freeDeviceFields(); }

void QUICKKernels2D::exchange(Grid a, Grid b) noexcept { std::swap(grids_[a], grids_[b]); }

bool QUICKKernels2D::resize(std::uint32_t nx, std::uint32_t ny) {
    // The old device fields go first, whatever the switch says: never both at once.
    freeDeviceFields();
    nx_ = nx;
    ny_ = ny;
    paddedWidth_ = nx_ + 2;
    paddedHeight_ = ny_ + 2;
    for (FloatGrid& g : hostGrids_) g.resize(paddedWidth_, paddedHeight_, 1);
    initGPU();
    multigrid_.resize(nx_, ny_);
    reset();
    return true;
}

void QUICKKernels2D::setSources(const SolverSources& sources) {
    // The front source is not used by this solver.
    obstacleMask_ = sources.obstacleMask;
    obstacleVelocityX_ = sources.obstacleVelocityX;
    obstacleVelocityY_ = sources.obstacleVelocityY;
    velocitySourceX_ = sources.velocityX;
    velocitySourceY_ = sources.velocityY;
    velocityMask_ = sources.velocityMask;
    temperatureSource_ = sources.temperature;
    temperatureMask_ = sources.temperatureMask;
    densitySource_ = sources.density;
    fuelSource_ = sources.fuel;
    divergenceSource_ = sources.divergence;
    colorSource_[0] = sources.colorRed;
    colorSource_[1] = sources.colorGreen;
    colorSource_[2] = sources.colorBlue;
    colorSource_[3] = sources.colorAlpha;
    if (obstacleMask_) obstacleChanged_ = true;
    solverSeconds = 0.0;
    advectionSeconds = 0.0;
    vorticitySeconds = 0.0;
}

void QUICKKernels2D::beginStep(double /*dt*/, double /*frameDuration*/) {}

void QUICKKernels2D::endStep(bool /*textureEnabled*/) {
    // The host grids are current after every CPU step; after device steps what the
    // device changed comes back now, for the getters and as the state the host keeps.
    // The frame is the device's when every one of its steps ran there and the copy
    // back hands it over (a failed one runs the frame again on the CPU).
    const bool deviceHeldTheFrame = !hostCurrent_;
    bringStateToHost();
    frameOnDevice_ = deviceHeldTheFrame && !gpuFailed_ && !frameStepOnHost_;
    frameStepOnHost_ = false;
}

bool QUICKKernels2D::progress(int done, int total) {
    return receiver_ ? receiver_->progress(done, total) : true;
}

void QUICKKernels2D::reset() {
    obstacleChanged_ = true;
    previousDt_ = 0.0;
    receiver_ = nullptr;
    solverIterations_ = 1;
    // On the row team: a restart clears every grid of the solver, tens of them.
    for (FloatGrid& g : hostGrids_) fill(g, 0.0f);

    // Texture coordinates run from 0 to 1 across the interior; a grid one cell wide
    // (or high) has the single coordinate 0.
    if (nx_ > 0 && ny_ > 0) {
        FloatGrid& tu = *grids_[TextureU];
        FloatGrid& tv = *grids_[TextureV];
        const float sx = nx_ > 1 ? 1.0f / float(nx_ - 1) : 0.0f;
        const float sy = ny_ > 1 ? 1.0f / float(ny_ - 1) : 0.0f;
        const std::ptrdiff_t W = paddedWidth_;
        forRows(1, std::ptrdiff_t(ny_) + 1, paddedWidth_,
                [=, this, &tu, &tv](std::size_t first, std::size_t last) {
                    for (std::ptrdiff_t y = std::ptrdiff_t(first); y < std::ptrdiff_t(last); ++y) {
                        float* rowU = tu.data + y * W;
                        float* rowV = tv.data + y * W;
                        const float valueV = float(y - 1) * sy;
                        for (std::ptrdiff_t x = 1; x <= std::ptrdiff_t(nx_); ++x) {
                            rowU[x] = float(x - 1) * sx;
                            rowV[x] = valueV;
                        }
                    }
                });
    }
    hostCurrent_ = true;
    deviceSteps_.clear();
    gpuFailed_ = false;
    frameStepOnHost_ = false;
    changedOnDevice_ = 0;
    resetDeviceFields();
}

}  // namespace fmr

/*
 * Sets up the front-tracking solver's storage and state: sizing, binding every grid view into one
 * pool of equally sized owning buffers, resetting fields, taking sources and forwarding progress.
 * resize sizes the pool, binds the views, sizes the multigrid and then resets, in that order.
 * exchange swaps a grid's storage with a scratch view and then moves that scratch buffer's other
 * two views onto the same storage, which is what viewsConsistent checks.
 */
#include "fronttrack/CUSLKernels2D.h"

#include <algorithm>

#include "runtime/GridMath.h"

namespace fmr {

CUSLKernels2D::CUSLKernels2D() {
    // The record's defaults; the front fields (frontCoefficients, Dcj,
    // dsdCoefficients) start at zero, and the creator overwrites the whole record.
    parameters = SimulationParameters{};
}

CUSLKernels2D::~CUSLKernels2D() = default;

std::uint64_t CUSLKernels2D::memoryBytes(std::uint32_t nx, std::uint32_t ny) noexcept {
    const std::uint64_t W = std::uint64_t(nx) + 2;
    const std::uint64_t H = std::uint64_t(ny) + 2;
    return W * H * 68 + W * (H + 1) * 32;
}

// Copies only data and capacity, so each view keeps its own shape over the shared buffer.
void CUSLKernels2D::Scratch::follow(const FloatGrid& moved) noexcept {
    for (FloatGrid* g : {&uFace, &vFace, &cell}) {
        if (g == &moved) continue;
        g->data = moved.data;
        g->capacity = moved.capacity;
    }
}

void CUSLKernels2D::exchange(FloatGrid& grid, FloatGrid& scratchView, Scratch& scratch) noexcept {
    grid.swapStorage(scratchView);
    scratch.follow(scratchView);
}

void CUSLKernels2D::bindViews() {
    const std::uint32_t W = cellsX_, H = cellsY_;
    // Views take pool buffers in the order bound below: 4 u-face, 4 v-face, 4 scratch and 10 cell
    // views use all 22 entries of kPoolSize, so a new view needs a new pool entry.
    int next = 0;
    auto bind = [&](FloatGrid& view, std::uint32_t w, std::uint32_t h) {
        const FloatGrid& buffer = pool_[next++];
        view.setView(buffer.data, buffer.capacity, w, h);
    };
    auto bindScratch = [&](Scratch& s) {
        const FloatGrid& buffer = pool_[next++];
        // Three differently shaped views over one buffer; the buffer's capacity fits the largest
        // of them.
        s.uFace.setView(buffer.data, buffer.capacity, W + 1, H);
        s.vFace.setView(buffer.data, buffer.capacity, W, H + 1);
        s.cell.setView(buffer.data, buffer.capacity, W, H);
    };
    for (FloatGrid* g : {&u_, &phase2U_, &phase1U_, &phase2SavedU_}) bind(*g, W + 1, H);
    for (FloatGrid* g : {&v_, &phase2V_, &phase1V_, &phase2SavedV_}) bind(*g, W, H + 1);
    for (Scratch* s : {&scratchA_, &scratchB_, &scratchC_, &scratchD_}) bindScratch(*s);
    for (FloatGrid* g :
         {&extraDivergence_, &temperatureGrid_, &densityGrid_, &fuelGrid_, &levelSetGrid_,
          &previousLevelSet_, &frontSpeedGrid_, &frontSpeedRate_, &curvature_, &pressure_})
        bind(*g, W, H);
}

bool CUSLKernels2D::viewsConsistent() const noexcept {
    auto inPool = [&](const FloatGrid& g) {
        for (const FloatGrid& b : pool_)
            if (g.data == b.data && g.capacity == b.capacity && g.isView()) return true;
        return false;
    };
    for (const FloatGrid* g :
         {&u_, &v_, &phase1U_, &phase1V_, &phase2U_, &phase2V_, &phase2SavedU_, &phase2SavedV_,
          &extraDivergence_, &temperatureGrid_, &densityGrid_, &fuelGrid_, &levelSetGrid_,
          &previousLevelSet_, &frontSpeedGrid_, &frontSpeedRate_, &curvature_, &pressure_})
        if (!inPool(*g)) return false;
    for (const Scratch* s : {&scratchA_, &scratchB_, &scratchC_, &scratchD_}) {
        if (!inPool(s->cell)) return false;
        // A scratch buffer's face views must share the cell view's storage, not merely point
        // somewhere in the pool.
        if (s->uFace.data != s->cell.data || s->vFace.data != s->cell.data) return false;
    }
    return true;
}

bool CUSLKernels2D::resize(std::uint32_t nx, std::uint32_t ny) {
    nx_ = nx;
    ny_ = ny;
    cellsX_ = nx_ + 2;
    cellsY_ = ny_ + 2;
    // Room for a u-face or a v-face grid, whichever is larger; for nx = 4, ny = 2 (6 x 4 cells):
    // max(7 x 4, 6 x 5) = 30 floats.
    const std::size_t capacity =
        std::max(std::size_t(cellsX_ + 1) * cellsY_, std::size_t(cellsX_) * (cellsY_ + 1));
    // FloatGrid::resize keeps a buffer that already has this shape.
    for (FloatGrid& buffer : pool_) buffer.resize(std::uint32_t(capacity), 1, 1);
    // Views are rebound after the buffers are resized because a resize may give a buffer new
    // storage.
    bindViews();
    multigrid_.resize(nx_, ny_);
    reset();
    return true;
}

void CUSLKernels2D::setSources(const SolverSources& sources) {
    velocitySourceU_ = sources.velocityX;
    velocitySourceV_ = sources.velocityY;
    temperatureSource_ = sources.temperature;
    temperatureSourceMask_ = sources.temperatureMask;
    densitySource_ = sources.density;
    fuelSource_ = sources.fuel;
    frontSource_ = sources.front;
    divergenceSource_ = sources.divergence;
    obstacleSource_ = sources.obstacleMask;
    obstacleVelocitySourceU_ = sources.obstacleVelocityX;
    obstacleVelocitySourceV_ = sources.obstacleVelocityY;
    solverSeconds = 0.0;
    advectionSeconds = 0.0;
    vorticitySeconds = 0.0;
    stageSeconds = StageSeconds{};
}

void CUSLKernels2D::beginStep(double /*dt*/, double /*frameDuration*/) {}

// This solver runs on the CPU only: its grids are current after every sub-step, and
// it has no texture coordinates.
void CUSLKernels2D::endStep(bool /*textureEnabled*/) {}

void CUSLKernels2D::reset() {
    stepReceiver_ = nullptr;
    multigridCycles_ = 1;
    // The whole pool is zeroed first; the fills below then overwrite their grids, using the
    // current parameters.
    for (FloatGrid& buffer : pool_) fill(buffer, 0.0f);
    fill(temperatureGrid_, float(parameters.ambientTemperature));
    fill(levelSetGrid_, farLevelSet());
    fill(frontSpeedGrid_, parameters.Dcj);
    frontInitialised_ = false;
}

float CUSLKernels2D::farLevelSet() const noexcept {
    // For 10 x 6 cells: 1.74 x 10 + 1 = 18.4.
    return 1.74f * float(std::max(cellsX_, cellsY_)) + 1.0f;
}

bool CUSLKernels2D::progress(int done, int total) {
    return stepReceiver_ ? stepReceiver_->progress(done, total) : true;
}

}  // namespace fmr

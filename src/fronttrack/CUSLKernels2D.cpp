#include "fronttrack/CUSLKernels2D.h"

#include <algorithm>

#include "fronttrack/GridPasses.h"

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
    const std::uint32_t W = cellsX, H = cellsY;
    int next = 0;
    auto bind = [&](FloatGrid& view, std::uint32_t w, std::uint32_t h) {
        const FloatGrid& buffer = pool[next++];
        view.setView(buffer.data, buffer.capacity, w, h);
    };
    auto bindScratch = [&](Scratch& s) {
        const FloatGrid& buffer = pool[next++];
        s.uFace.setView(buffer.data, buffer.capacity, W + 1, H);
        s.vFace.setView(buffer.data, buffer.capacity, W, H + 1);
        s.cell.setView(buffer.data, buffer.capacity, W, H);
    };
    for (FloatGrid* g : {&u, &phase2U, &phase1U, &phase2SavedU}) bind(*g, W + 1, H);
    for (FloatGrid* g : {&v, &phase2V, &phase1V, &phase2SavedV}) bind(*g, W, H + 1);
    for (Scratch* s : {&scratchA, &scratchB, &scratchC, &scratchD}) bindScratch(*s);
    for (FloatGrid* g :
         {&extraDivergence, &temperatureGrid, &densityGrid, &fuelGrid, &levelSetGrid,
          &previousLevelSet, &frontSpeedGrid, &frontSpeedRate, &curvature, &pressure})
        bind(*g, W, H);
}

bool CUSLKernels2D::viewsConsistent() const noexcept {
    auto inPool = [&](const FloatGrid& g) {
        for (const FloatGrid& b : pool)
            if (g.data == b.data && g.capacity == b.capacity && g.isView()) return true;
        return false;
    };
    for (const FloatGrid* g :
         {&u, &v, &phase1U, &phase1V, &phase2U, &phase2V, &phase2SavedU, &phase2SavedV,
          &extraDivergence, &temperatureGrid, &densityGrid, &fuelGrid, &levelSetGrid,
          &previousLevelSet, &frontSpeedGrid, &frontSpeedRate, &curvature, &pressure})
        if (!inPool(*g)) return false;
    for (const Scratch* s : {&scratchA, &scratchB, &scratchC, &scratchD}) {
        if (!inPool(s->cell)) return false;
        if (s->uFace.data != s->cell.data || s->vFace.data != s->cell.data) return false;
    }
    return true;
}

bool CUSLKernels2D::resize(std::uint32_t nx_, std::uint32_t ny_) {
    nx = nx_;
    ny = ny_;
    cellsX = nx + 2;
    cellsY = ny + 2;
    const std::size_t capacity =
        std::max(std::size_t(cellsX + 1) * cellsY, std::size_t(cellsX) * (cellsY + 1));
    // FloatGrid::resize keeps a buffer that already has this shape.
    for (FloatGrid& buffer : pool) buffer.resize(std::uint32_t(capacity), 1, 1);
    bindViews();
    multigrid.resize(nx, ny);
    reset();
    return true;
}

void CUSLKernels2D::setSources(const SolverSources& sources) {
    velocitySourceU = sources.velocityX;
    velocitySourceV = sources.velocityY;
    temperatureSource = sources.temperature;
    temperatureSourceMask = sources.temperatureMask;
    densitySource = sources.density;
    fuelSource = sources.fuel;
    frontSource = sources.front;
    divergenceSource = sources.divergence;
    obstacleSource = sources.obstacleMask;
    obstacleVelocitySourceU = sources.obstacleVelocityX;
    obstacleVelocitySourceV = sources.obstacleVelocityY;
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
    stepReceiver = nullptr;
    multigridCycles = 1;
    for (FloatGrid& buffer : pool) gridpass::fill(buffer, 0.0f);
    gridpass::fill(temperatureGrid, float(parameters.ambientTemperature));
    gridpass::fill(levelSetGrid, farLevelSet());
    gridpass::fill(frontSpeedGrid, parameters.Dcj);
    frontInitialised = false;
}

float CUSLKernels2D::farLevelSet() const noexcept {
    return 1.74f * float(std::max(cellsX, cellsY)) + 1.0f;
}

bool CUSLKernels2D::progress(int done, int total) {
    return stepReceiver ? stepReceiver->progress(done, total) : true;
}

}  // namespace fmr

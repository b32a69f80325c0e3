// The QUICK solver's velocity and scalar steps on the device (QUICKGPUState.cpp
// decides where a step runs). The stages run in the host steps' order through the
// launchers of gpu/; the advection kernels give only the rate, so sources, decay,
// the Adams-Bashforth update and the clamps are separate field operations. Each
// step notes the roles it changes, which is what comes back to the host.
//
// Differences from the host path, by design: the temperature is clamped to -273 to
// 3000; cooling runs when `cooling` > 0; the density decay only when
// `densityDissipation` > 0; the texture coordinates have no obstacle variant; the
// masked sets write no size line; the projection always uses SOR and does not zero
// the velocity's corners. Device work that fails is counted (deviceFailures), and
// the caller ends the step with GPUStepFailure.

#include <utility>

#include "fluid/AdamsBashforthGPU.h"
#include "fluid/GPUStepFailure.h"
#include "fluid/ProjectionDeviceGrids.h"
#include "fluid/QUICKDeviceFields.h"
#include "fluid/QUICKGPU.h"
#include "gpu/CUDAFieldKernels.h"
#include "gpu/CUDAFluidKernels.h"
#include "gpu/CUDAKernel.h"
#include "runtime/Log.h"
#include "runtime/WallClock.h"

namespace fmr {

namespace {

// A host source into a device grid, which takes the host grid's shape first (left
// empty, and the copy skipped, when that allocation fails).
void uploadInto(CUDAFloatGrid& device, const FloatGrid& host) {
    if (!device.resize(host.nx, host.ny, host.nz)) return;
    device.upload(host);
}

}  // namespace

double QUICKKernels2D::stepVelocityGPU(double dt) {
    DeviceFields& d = *device_;
    CUDAFloatGrid** G = d.grid;
    const long failuresBefore = deviceFailures();
    const float h = static_cast<float>(parameters.cellSize);

    synchronizeDevice();
    const double start = wallSeconds();
    if (obstacleMask_) {
        uploadInto(d.obstacle, *obstacleMask_);
        CUDAAdvectQUICKvelocitySolid(*G[U], *G[V], *G[RateU], *G[RateV], d.obstacle, h);
    } else {
        CUDAAdvectQUICKvelocity(*G[U], *G[V], *G[RateU], *G[RateV], h);
    }

    if (parameters.velocityAdditive) {
        if (velocitySourceX_) {
            uploadInto(d.upload[0], *velocitySourceX_);
            CUDAFieldKernels::axpy(*G[RateU], 1.0f, d.upload[0], *G[RateU]);
        }
        if (velocitySourceY_) {
            uploadInto(d.upload[0], *velocitySourceY_);
            CUDAFieldKernels::axpy(*G[RateV], 1.0f, d.upload[0], *G[RateV]);
        }
    } else if (velocityMask_ && velocitySourceX_ && velocitySourceY_) {
        uploadInto(d.upload[1], *velocityMask_);
        uploadInto(d.upload[0], *velocitySourceX_);
        CUDAFieldKernels::setMasked(*G[U], d.upload[0], d.upload[1], 0.5f);
        uploadInto(d.upload[0], *velocitySourceY_);
        CUDAFieldKernels::setMasked(*G[V], d.upload[0], d.upload[1], 0.5f);
    }

    CUDAaddPropertyForces(*G[RateV], *G[Temperature], *G[Density],
                          static_cast<float>(parameters.buoyancy),
                          static_cast<float>(parameters.gravity));
    advanceAdamsBashforthGPU(G[U], G[PrevRateU], G[RateU], static_cast<float>(dt),
                             static_cast<float>(previousDt_));
    advanceAdamsBashforthGPU(G[V], G[PrevRateV], G[RateV], static_cast<float>(dt),
                             static_cast<float>(previousDt_));
    d.exchange(RateU, PrevRateU);
    d.exchange(RateV, PrevRateV);
    synchronizeDevice();
    advectionSeconds += wallSeconds() - start;

    if (parameters.vorticity > 0.0) {
        const double vortStart = wallSeconds();
        CUDAVorticityConfinement(*G[U], *G[V], *G[Scratch], *G[RateU], *G[RateV], h,
                                 static_cast<float>(dt * parameters.vorticity));
        vorticitySeconds += wallSeconds() - vortStart;
    }

    if (obstacleVelocityX_) uploadInto(d.upload[0], *obstacleVelocityX_);
    if (obstacleVelocityY_) uploadInto(d.upload[1], *obstacleVelocityY_);
    requireDeviceWork(failuresBefore);  // no projection of a half-made velocity
    ProjectionDeviceGrids record;
    record.u = G[U];
    record.v = G[V];
    record.pressure = G[Pressure];
    record.divergenceSource = G[Divergence];
    record.rhs = G[RightHandSide];
    record.residual = G[Residual];
    record.reductionScratch = &d.reductionScratch;
    record.obstacleMask = obstacleMask_ ? &d.obstacle : nullptr;
    record.obstacleVelocityX = obstacleVelocityX_ ? &d.upload[0] : nullptr;
    record.obstacleVelocityY = obstacleVelocityY_ ? &d.upload[1] : nullptr;
    Multigrid* mg = multigrid_.levelCount() > 0 ? &multigrid_ : nullptr;
    FluidKernels2D::project(mg, obstacleMask_, obstacleVelocityX_, obstacleVelocityY_, *grids_[U],
                            *grids_[V], *grids_[Divergence], *grids_[Residual],
                            *grids_[RightHandSide], *grids_[Pressure], &record, parameters,
                            obstacleChanged_, &solverIterations_, &solverSeconds, this);

    // The divergence has been used; u, v, the rates (the confinement's force now)
    // and the previous rates are new.
    markChangedOnDevice({U, V, RateU, RateV, PrevRateU, PrevRateV});
    changedOnDevice_ &= ~(1u << Divergence);

    // The step limit is computed on the host, from copies in grids of their own: every
    // host grid of the state stays as the host last held it.
    d.stepLimitU.resize(paddedWidth_, paddedHeight_);
    d.stepLimitV.resize(paddedWidth_, paddedHeight_);
    G[U]->download(d.stepLimitU);
    G[V]->download(d.stepLimitV);
    synchronizeDevice();
    return stepLimit(d.stepLimitU, d.stepLimitV);
}

// What the GPU scalar stages share: the step's dt, the Adams-Bashforth weights of the
// new and the previous rate, the cell size and whether obstacles are on (their mask
// then on the device). advect and update are the two halves of every field's QUICK
// step.
struct QUICKKernels2D::ScalarStepGPU {
    QUICKKernels2D& solver;
    DeviceFields& d;
    double dt;
    float h;
    float a = 0.0f;  // weight of the new rate
    float b = 0.0f;  // weight of the previous rate
    bool obstacles = false;

    // The new QUICK rate of a field into d.rate.
    void advect(Grid field) const {
        if (obstacles) {
            CUDAAdvectQUICKconservativeSolid(*d.rate, *d.grid[field], d.obstacle, h);
        } else {
            CUDAAdvectQUICKconservative(*d.rate, *d.grid[field], h);
        }
    }
    // field += a rate + b previous rate; the new rate becomes the field's previous.
    void update(Grid field, Grid rate) const {
        CUDAFieldKernels::axpbypz(*d.grid[field], a, *d.rate, b, *d.grid[rate]);
        std::swap(d.rate, d.grid[rate]);
        solver.markChangedOnDevice({field, rate});
    }
    // Sources and masks go through the two upload grids.
    CUDAFloatGrid& source() const { return d.upload[0]; }
    CUDAFloatGrid& mask() const { return d.upload[1]; }
};

QUICKKernels2D::ScalarStepGPU QUICKKernels2D::beginScalarStepGPU(double dt) {
    ScalarStepGPU step{*this, *device_, dt, static_cast<float>(parameters.cellSize)};
    rateAdamsBashforthCoefficients(static_cast<float>(dt), static_cast<float>(previousDt_), &step.a,
                                   &step.b);
    step.obstacles = obstacleMask_ != nullptr;
    if (step.obstacles) uploadInto(device_->obstacle, *obstacleMask_);
    return step;
}

void QUICKKernels2D::stepScalarsGPU(double dt, bool textureEnabled) {
    // A failed stage ends the step at once (GPUStepFailure): nothing after it is
    // worth launching.
    const long failuresBefore = deviceFailures();
    const ScalarStepGPU step = beginScalarStepGPU(dt);
    markChangedOnDevice({Divergence});
    if (fuelSource_) {
        advectFuelAndBurnGPU(step);
    } else {
        device_->grid[Divergence]->clear();
    }
    if (divergenceSource_) addDivergenceInputGPU();
    requireDeviceWork(failuresBefore);
    if (densitySource_ || fuelSource_) advectDensityGPU(step);
    requireDeviceWork(failuresBefore);
    if (temperatureSource_ || fuelSource_) {
        diffuseHeatGPU(dt);
        advectTemperatureGPU(step);
    }
    requireDeviceWork(failuresBefore);
    if (textureEnabled) advectTextureCoordinatesGPU(step);
    requireDeviceWork(failuresBefore);
    // Colour only with all four sources.
    if (colorSource_[0] && colorSource_[1] && colorSource_[2] && colorSource_[3])
        advectColorGPU(step);
    synchronizeDevice();
}

// Fuel is added to, or raised to, its source and advected, then burns; nothing burns
// inside obstacles.
void QUICKKernels2D::advectFuelAndBurnGPU(const ScalarStepGPU& step) {
    CUDAFloatGrid** G = step.d.grid;
    CUDAFloatGrid& source = step.source();
    uploadInto(source, *fuelSource_);
    if (parameters.fuelAdditive) {
        step.advect(Fuel);
        CUDAFieldKernels::axpy(*step.d.rate, 1.0f, source, *step.d.rate);
    } else {
        CUDAFieldKernels::setMaxField(*G[Fuel], source);
        step.advect(Fuel);
    }
    step.update(Fuel, RateFuel);
    CUDAFieldKernels::setMax(*G[Fuel], 0.0f);
    G[Fuel]->zeroRing();
    if (step.obstacles) CUDASetSolidProperty(step.d.obstacle, *G[Fuel]);
    burnGPU(step);
}

// The burn writes the divergence and adds to density and temperature; the
// un-oxidized model first estimates the oxygen, 0 in solids.
void QUICKKernels2D::burnGPU(const ScalarStepGPU& step) {
    CUDAFloatGrid** G = step.d.grid;
    const float burnRate = static_cast<float>(parameters.burnRate);
    const float expansion = static_cast<float>(parameters.expansion);
    const float heat = static_cast<float>(parameters.heatCreation);
    const float soot = static_cast<float>(parameters.sootCreation);
    const float dt = static_cast<float>(step.dt);
    markChangedOnDevice({Density, Temperature});
    if (parameters.burnModel == 1) {
        CUDAFloatGrid& oxygen = *G[Oxygen];
        oxygen.fill(1.0f);
        CUDAFieldKernels::axpbypz(oxygen, -1.0f, *G[Fuel], -1.0f, *G[Density]);
        CUDAFieldKernels::setMax(oxygen, 0.0f);
        if (step.obstacles) CUDASetSolidProperty(step.d.obstacle, oxygen);
        CUDACombustUnoxidized(*G[Fuel], *G[Divergence], *G[Density], *G[Temperature], oxygen,
                              burnRate, expansion, heat, soot, dt);
    } else {
        CUDACombustOxidized(*G[Fuel], *G[Divergence], *G[Density], *G[Temperature], burnRate,
                            expansion, heat, soot, dt);
    }
}

void QUICKKernels2D::addDivergenceInputGPU() {
    CUDAFloatGrid& source = device_->upload[0];
    CUDAFloatGrid& divergence = *device_->grid[Divergence];
    uploadInto(source, *divergenceSource_);
    CUDAFieldKernels::axpy(divergence, 1.0f, source, divergence);
}

// Smoke: added to, or raised to, its source; decays by the dissipation.
void QUICKKernels2D::advectDensityGPU(const ScalarStepGPU& step) {
    CUDAFloatGrid& density = *step.d.grid[Density];
    CUDAFloatGrid& rate = *step.d.rate;
    CUDAFloatGrid& source = step.source();
    const float dissipation = static_cast<float>(parameters.densityDissipation);
    if (densitySource_) uploadInto(source, *densitySource_);
    if (parameters.densityAdditive && densitySource_) {
        step.advect(Density);
        CUDAFieldKernels::axpy(rate, 1.0f, source, rate);
    } else {
        if (densitySource_) CUDAFieldKernels::setMaxField(density, source);
        step.advect(Density);
    }
    if (dissipation > 0.0f) CUDAFieldKernels::axpy(rate, -dissipation, density, rate);
    step.update(Density, RateDensity);
    CUDAFieldKernels::clamp(density, 0.0f, 1.5f);
    density.zeroRing();
    if (step.obstacles) CUDASetSolidProperty(step.d.obstacle, density);
}

// Heat diffusion with the host's cached taps, uploaded again whenever the device's
// copy is not the host's latest (a CPU step may have remade them since).
void QUICKKernels2D::diffuseHeatGPU(double dt) {
    DeviceFields& d = *device_;
    const double diffusion = parameters.heatDiffusion;
    if (!(diffusion > 0.0)) return;
    remakeHeatKernelIfChanged(dt, diffusion);
    if (d.heatKernelVersion != heatKernelVersion_) {
        uploadInto(d.heatKernel, heatKernel_);
        d.heatKernelVersion = heatKernelVersion_;
    }
    if (heatKernel_.size() > 1)
        CUDAFieldKernels::convolve(d.heatKernel, *d.grid[Temperature], *d.grid[BackBuffer]);
}

// Temperature: added to its source, or set from it where its mask is on; advected
// and cooled.
void QUICKKernels2D::advectTemperatureGPU(const ScalarStepGPU& step) {
    CUDAFloatGrid& temperature = *step.d.grid[Temperature];
    CUDAFloatGrid& source = step.source();
    if (temperatureSource_) uploadInto(source, *temperatureSource_);
    if (parameters.temperatureAdditive) {
        step.advect(Temperature);
        if (temperatureSource_) CUDAFieldKernels::axpy(*step.d.rate, 1.0f, source, *step.d.rate);
    } else {
        if (temperatureSource_ && temperatureMask_) {
            uploadInto(step.mask(), *temperatureMask_);
            CUDAFieldKernels::setMasked(temperature, source, step.mask(), 0.5f);
        }
        step.advect(Temperature);
    }
    if (parameters.cooling > 0.0)
        CUDACooling(*step.d.rate, temperature, static_cast<float>(parameters.heatCreation),
                    static_cast<float>(parameters.cooling), static_cast<float>(step.dt));
    step.update(Temperature, RateTemperature);
    CUDAFieldKernels::clamp(temperature, -273.0f, 3000.0f);
    temperature.zeroRing();
}

// Texture coordinates ride the flow without a source; the ring copies its
// neighbours, as on the host.
void QUICKKernels2D::advectTextureCoordinatesGPU(const ScalarStepGPU& step) {
    CUDAFloatGrid** G = step.d.grid;
    for (const auto& [coordinate, rate] :
         {std::pair{TextureU, RateTextureU}, std::pair{TextureV, RateTextureV}}) {
        CUDAAdvectQUICKClamp(*step.d.rate, *G[coordinate], step.h);
        step.update(coordinate, rate);
        CUDAFieldKernels::clamp(*G[coordinate], 0.0f, 1.0f);
    }
    G[TextureU]->copyColumnsIntoRing();
    G[TextureU]->copyRowsIntoRing();
    G[TextureV]->copyColumnsIntoRing();
    G[TextureV]->copyRowsIntoRing();
}

// Colour: each plane added to its source, or set from it where alpha is on (alpha
// raised to its own source), then advected; zero in solids.
void QUICKKernels2D::advectColorGPU(const ScalarStepGPU& step) {
    CUDAFloatGrid& source = step.source();
    if (!parameters.colorAdditive) uploadInto(step.mask(), *colorSource_[3]);
    for (unsigned i = 0; i < 4; ++i) {
        const Grid plane = Grid(ColorRed + i);
        CUDAFloatGrid& planeGrid = *step.d.grid[plane];
        uploadInto(source, *colorSource_[i]);
        if (parameters.colorAdditive) {
            step.advect(plane);
            CUDAFieldKernels::axpy(*step.d.rate, 1.0f, source, *step.d.rate);
        } else {
            if (i < 3) {
                CUDAFieldKernels::setMasked(planeGrid, source, step.mask(), 0.0f);
            } else {
                CUDAFieldKernels::setMaxField(planeGrid, source);
            }
            step.advect(plane);
        }
        step.update(plane, Grid(RateColorRed + i));
        CUDAFieldKernels::clamp(planeGrid, 0.0f, 1.0f);
        planeGrid.zeroRing();
        if (step.obstacles) CUDASetSolidProperty(step.d.obstacle, planeGrid);
    }
}

}  // namespace fmr

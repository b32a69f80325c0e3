#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "fluid/FluidKernels2D.h"
#include "fluid/HeatKernel.h"
#include "fluid/Multigrid.h"
#include "fluid/VorticityConfinement.h"
#include "runtime/FloatGrid.h"
#include "runtime/ProgressReceiver.h"

namespace fmr {

// The smoke, fire and combustion solver on a staggered grid: QUICK advection with
// variable-step Adams-Bashforth integration, combustion, buoyancy, heat diffusion,
// vorticity confinement and pressure projection (SOR, or multigrid in a closed
// domain). Every field is (nx+2) x (ny+2) with a one-cell ghost ring, element
// y * (nx+2) + x; the y axis points down the image rows.
//
// The steps reach every field through a table of pointers, so a field and its
// partner buffer change places by exchanging two entries instead of copying.
// The object is its own progress receiver during a velocity step: it forwards to the
// receiver given to stepVelocity and answers "go on" when there is none.
//
// Each step runs on the GPU when GPU use is on, a context is current and the device
// fields are set up, else on the CPU (QUICKGPUState.cpp). The solver knows which side
// holds the current fields and their previous rates, and moves them when the side
// changes: to the device before its first step there, back to the host at endStep
// (only what the device changed), or whenever a step must run on the CPU. Until the
// host holds them again its grids keep the last complete state, and the device steps
// since are recorded, so that a GPU step that fails (a launch, copy or
// synchronisation the driver refuses) turns the instance's GPU path off until its
// next reset, logs "GPU kernel launch failed - falling back to CPU simulation" and
// lets the run go on on the CPU from that state, the recorded steps run again there.
// Resize and destruction free the device memory whatever the switch says.
class QUICKKernels2D : public FluidKernels2D, public ProgressReceiver {
public:
    // Roles of the host grids. The order is free; only the roles matter.
    enum Grid : unsigned {
        U,
        V,
        RateU,
        RateV,
        PrevRateU,
        PrevRateV,
        Divergence,  // divergence source of the projection (combustion + input)
        Scratch,     // vorticity confinement
        Pressure,
        RightHandSide,
        Residual,
        Temperature,
        Density,
        Fuel,
        TextureU,
        TextureV,
        ColorRed,
        ColorGreen,
        ColorBlue,
        ColorAlpha,
        RateTemperature,
        RateDensity,
        RateFuel,
        RateTextureU,
        RateTextureV,
        RateColorRed,
        RateColorGreen,
        RateColorBlue,
        RateColorAlpha,
        BackBuffer,  // receives a scalar update, then is exchanged with the field
        Oxygen,      // un-oxidized burn model
        GridCount
    };

    QUICKKernels2D();
    ~QUICKKernels2D() override;

    QUICKKernels2D(const QUICKKernels2D&) = delete;
    QUICKKernels2D& operator=(const QUICKKernels2D&) = delete;

    bool resize(std::uint32_t nx, std::uint32_t ny) override;
    void setSources(const SolverSources& sources) override;
    void beginStep(double dt, double frameDuration) override;
    void endStep(bool textureEnabled) override;
    double stepVelocity(double dt, ProgressReceiver* receiver) override;
    void stepScalars(double dt, bool textureEnabled) override;

    FloatGrid* velocityU() override { return grids_[U]; }
    FloatGrid* velocityV() override { return grids_[V]; }
    FloatGrid* auxVelocityU1() override { return nullptr; }
    FloatGrid* auxVelocityV1() override { return nullptr; }
    FloatGrid* auxVelocityU2() override { return nullptr; }
    FloatGrid* auxVelocityV2() override { return nullptr; }
    FloatGrid* auxVelocityU3() override { return nullptr; }
    FloatGrid* auxVelocityV3() override { return nullptr; }
    FloatGrid* auxScalar() override { return nullptr; }
    FloatGrid* temperature() override { return grids_[Temperature]; }
    FloatGrid* density() override { return grids_[Density]; }
    FloatGrid* fuel() override { return grids_[Fuel]; }
    FloatGrid* levelSet() override { return nullptr; }
    FloatGrid* frontSpeed() override { return nullptr; }
    FloatGrid* textureU() override { return grids_[TextureU]; }
    FloatGrid* textureV() override { return grids_[TextureV]; }
    FloatGrid* colorGrid0() override { return grids_[ColorRed]; }
    FloatGrid* colorGrid1() override { return grids_[ColorGreen]; }
    FloatGrid* colorGrid2() override { return grids_[ColorBlue]; }
    FloatGrid* colorGrid3() override { return grids_[ColorAlpha]; }

    void reset() override;

    // Forwards to the receiver of the running velocity step; true (go on) without one.
    bool progress(int done, int total) override;

    // The current grid of a role (the table entry, which changes as buffers are
    // exchanged).
    FloatGrid& grid(Grid role) noexcept { return *grids_[role]; }

    std::uint32_t interiorWidth() const noexcept { return nx_; }
    std::uint32_t interiorHeight() const noexcept { return ny_; }
    double previousStep() const noexcept { return previousDt_; }
    std::int32_t iterations() const noexcept { return solverIterations_; }
    const Multigrid& pressureMultigrid() const noexcept { return multigrid_; }
    const FloatGrid& heatDiffusionKernel() const noexcept { return heatKernel_; }
    bool gpuFieldsReady() const noexcept { return gpuReady_; }
    bool frameRanOnDevice() const noexcept override { return frameOnDevice_; }
    bool stepsGoToDevice() const override;

    // Momentum advection: writes (not adds) the QUICK advection rates of u and v
    // into rateU and rateV on the interior; obstacle may be null. Solid cells get no
    // rate, and with an obstacle grid a face rate is written only when the cell past
    // the face is fluid; unwritten rates keep their contents.
    static void advectVelocity(FloatGrid& rateU, FloatGrid& rateV, const FloatGrid& u,
                               const FloatGrid& v, const FloatGrid* obstacle, float h);

    // Buoyancy on the vertical faces of the interior:
    // rateV += 0.5 ((D[y+1] + D[y]) gravity + (T[y+1] + T[y]) buoyancy), the sums and
    // products in single precision, the halving and the addition in double.
    static void addPropertyForces(FloatGrid& rateV, const FloatGrid& temperature,
                                  const FloatGrid& density, float buoyancy, float gravity);

    // Combustion on the interior: burns at most dt * burnRate of fuel per cell (the
    // un-oxidized model also at most the cell's oxygen estimate), overwrites the
    // divergence with expansion / dt * burnt, adds soot and raises the temperature
    // towards heatCreation. With dt * burnRate <= 0 nothing burns: the divergence
    // interior becomes 0 and fuel, density and temperature are untouched.
    static void combustOxidized(FloatGrid& fuel, FloatGrid& divergence, FloatGrid& density,
                                FloatGrid& temperature, double burnRate, double expansion,
                                double heatCreation, double sootCreation, double dt);
    // oxygen is scratch: it receives max(1 - fuel - density, 0), 0 in solids.
    static void combustUnoxidized(FloatGrid& fuel, FloatGrid& divergence, FloatGrid& density,
                                  FloatGrid& temperature, FloatGrid& oxygen,
                                  const FloatGrid* obstacle, double burnRate, double expansion,
                                  double heatCreation, double sootCreation, double dt);

    // The device twins of the fields while the GPU path is set up (null otherwise);
    // see QUICKDeviceFields.h.
    struct DeviceFields;
    const DeviceFields* deviceFields() const noexcept { return device_.get(); }

private:
    // One of a sub-step's two steps, with everything it depends on besides the
    // fields and the sources: what the solver records of a step the device ran.
    struct Step {
        enum Kind { Scalars, Velocity } kind;
        double dt;
        bool textureEnabled;
        SimulationParameters parameters;
    };

    void exchange(Grid a, Grid b) noexcept;
    // Where the fields are (QUICKGPUState.cpp).
    double runStep(const Step& step);
    double runStepOnHost(const Step& step);
    double runStepOnDevice(const Step& step);
    void initGPU();
    bool gpuPathReady();
    void putStateOnDevice();
    void bringStateToHost();
    // Copies what the device changed into the device fields' arrival grids; false
    // when a synchronisation or copy failed (the host's state untouched then).
    bool downloadChangedState();
    void replayOnHost();
    void abandonDevice();
    void freeDeviceFields();
    // Device fields of a context given up as lost (CUDADevice::renewLostContext) are
    // forgotten, their memory gone with it; a state the device held is made again on
    // the host from the recorded steps. The next device step sets up afresh.
    void forgetFieldsOfALostContext();
    void markChangedOnDevice(std::initializer_list<Grid> roles) noexcept;
    // The steps on each side; the velocity step on the device returns its step limit.
    void stepScalarsCPU(double dt, bool textureEnabled);
    void stepVelocityCPU(double dt);
    // The CPU velocity step's advance of u and v (VelocityStep.cpp): pass after pass,
    // or fused with the vorticity confinement of the given strength (null: none).
    void advanceVelocity(double dt);
    void advanceVelocityFused(double dt, const float* confinement);
    double stepVelocityGPU(double dt);
    void stepScalarsGPU(double dt, bool textureEnabled);
    // The next sub-step's largest stable dt for a velocity field.
    double stepLimit(const FloatGrid& u, const FloatGrid& v) const;
    // The CPU scalar step's stages, in the order stepScalars runs them.
    void advectFuelAndBurn(double dt);
    // advectFuelAndBurn and advectDensity in one pass over row bands, where it applies.
    bool fuelBurnSmokeFusable(double dt) const;
    void advectFuelBurnAndSmokeFused(double dt);
    void addDivergenceInput();
    void advectDensity(double dt);
    void diffuseHeat(double dt);
    // Remakes the cached heat-diffusion taps for dt when dt or the diffusion changed
    // since they were made (a new heatKernelVersion_ then), whichever side's step asks.
    void remakeHeatKernelIfChanged(double dt, double diffusion);
    void advectTemperature(double dt);
    // diffuseHeat and advectTemperature in one pass over row bands where it applies;
    // false when it does not (nothing done then).
    bool diffuseAndAdvectTemperatureFused(double dt);
    void advectTextureCoordinates(double dt);
    void advectColor(double dt);
    // The GPU scalar step's stages, named as the CPU's (QUICKGPUStep.cpp); what they
    // share is the step record.
    struct ScalarStepGPU;
    ScalarStepGPU beginScalarStepGPU(double dt);
    void advectFuelAndBurnGPU(const ScalarStepGPU& step);
    void burnGPU(const ScalarStepGPU& step);
    void addDivergenceInputGPU();
    void advectDensityGPU(const ScalarStepGPU& step);
    void diffuseHeatGPU(double dt);
    void advectTemperatureGPU(const ScalarStepGPU& step);
    void advectTextureCoordinatesGPU(const ScalarStepGPU& step);
    void advectColorGPU(const ScalarStepGPU& step);
    void resetDeviceFields();

    bool obstacleChanged_ = true;
    std::uint32_t nx_ = 0;
    std::uint32_t ny_ = 0;
    std::uint32_t paddedWidth_ = 0;
    std::uint32_t paddedHeight_ = 0;
    double previousDt_ = 0.0;
    ProgressReceiver* receiver_ = nullptr;
    std::int32_t solverIterations_ = 1;

    // Sources, borrowed from the driver; null when off.
    FloatGrid* obstacleMask_ = nullptr;
    FloatGrid* obstacleVelocityX_ = nullptr;
    FloatGrid* obstacleVelocityY_ = nullptr;
    FloatGrid* velocitySourceX_ = nullptr;
    FloatGrid* velocitySourceY_ = nullptr;
    FloatGrid* velocityMask_ = nullptr;
    FloatGrid* temperatureSource_ = nullptr;
    FloatGrid* temperatureMask_ = nullptr;
    FloatGrid* densitySource_ = nullptr;
    FloatGrid* fuelSource_ = nullptr;
    FloatGrid* divergenceSource_ = nullptr;
    FloatGrid* colorSource_[4] = {nullptr, nullptr, nullptr, nullptr};

    FloatGrid hostGrids_[GridCount];
    FloatGrid* grids_[GridCount];

    FloatGrid heatKernel_;  // cached heat-diffusion weights, key below
    bool gpuReady_ = false;
    double heatKernelDt_ = 0.0;
    double heatKernelDiffusion_ = 0.0;
    // Counts the remakes of heatKernel_: the device's copy is current when it holds
    // the same version, however many CPU steps remade the taps in between.
    std::uint64_t heatKernelVersion_ = 0;

    Multigrid multigrid_;
    std::unique_ptr<DeviceFields> device_;

    // Which side holds the whole current state (at least one does).
    bool hostCurrent_ = true;
    bool deviceCurrent_ = false;
    bool gpuFailed_ = false;      // a GPU step failed: the CPU until the next reset
    bool frameOnDevice_ = false;  // see frameRanOnDevice
    // A step of the frame under way ran on the host (GPU use off then, or no context,
    // or a step or its replay after a failure): the frame is not the device's, whoever
    // runs its later steps.
    bool frameStepOnHost_ = false;
    // Since the host last held the whole state: the roles (bits) the device changed,
    // the steps it ran, and previousDt_ as it was then.
    std::uint32_t changedOnDevice_ = 0;
    std::vector<Step> deviceSteps_;
    double checkpointPreviousDt_ = 0.0;
};

}  // namespace fmr

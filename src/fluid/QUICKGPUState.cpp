// Where the QUICK solver's fields are: the choice of side for each step, setting up
// and freeing the device fields (with the fallbacks to the CPU), moving the state
// between host and device, and going on on the CPU after a GPU step failed.
//
// The state is every field a later step reads: the velocity, its rates and previous
// rates, the scalar fields and theirs, and the divergence between a sub-step's two
// steps.
// While the device runs ahead, the host grids keep the last state the host held
// whole (only scratch roles are written there), and every device step since is
// recorded with its dt and parameters, so the host can get to the current state by
// running those steps itself when the device cannot hand it over.

#include <utility>

#include "fluid/GPUStepFailure.h"
#include "fluid/QUICKDeviceFields.h"
#include "fluid/QUICKGPU.h"
#include "fluid/QUICKKernels2D.h"
#include "gpu/CUDADevice.h"
#include "gpu/CUDAFieldKernels.h"
#include "gpu/CUDAFluidKernels.h"
#include "runtime/Log.h"

namespace fmr {

namespace {

using G = QUICKKernels2D::Grid;

// The roles that make up the state: the velocity, its rates and previous rates, the
// divergence between a sub-step's two steps, the scalar fields and theirs. The rest
// is scratch within a step. The current rate grids are state too: the momentum
// advection leaves the faces next to solids (and the ghost ring) unwritten, so there
// the next step reads what the last one left in them (the confinement's force, or an
// older rate), and the solid faces' velocity is made from it.
constexpr G kStateRoles[] = {G::U,
                             G::V,
                             G::RateU,
                             G::RateV,
                             G::PrevRateU,
                             G::PrevRateV,
                             G::Divergence,
                             G::Temperature,
                             G::RateTemperature,
                             G::Density,
                             G::RateDensity,
                             G::Fuel,
                             G::RateFuel,
                             G::TextureU,
                             G::RateTextureU,
                             G::TextureV,
                             G::RateTextureV,
                             G::ColorRed,
                             G::RateColorRed,
                             G::ColorGreen,
                             G::RateColorGreen,
                             G::ColorBlue,
                             G::RateColorBlue,
                             G::ColorAlpha,
                             G::RateColorAlpha};

constexpr std::uint32_t bit(G role) { return 1u << role; }

}  // namespace

double QUICKKernels2D::runStep(const Step& step) {
    if (!gpuFailed_ && gpuPathReady()) {
        if (hostCurrent_) {
            deviceSteps_.clear();
            checkpointPreviousDt_ = previousDt_;
        }
        try {
            const double limit = runStepOnDevice(step);
            hostCurrent_ = false;
            deviceSteps_.push_back(step);
            return limit;
        } catch (const GPUStepFailure&) {
            abandonDevice();
        }
    }
    bringStateToHost();
    deviceCurrent_ = false;
    frameStepOnHost_ = true;
    return runStepOnHost(step);
}

double QUICKKernels2D::runStepOnHost(const Step& step) {
    parameters = step.parameters;
    if (step.kind == Step::Scalars) {
        stepScalarsCPU(step.dt, step.textureEnabled);
        return 0.0;
    }
    stepVelocityCPU(step.dt);
    previousDt_ = step.dt;
    return stepLimit(*grids_[U], *grids_[V]);
}

// Throws GPUStepFailure when any of the step's device work failed; the device then
// holds a half-made step and the host grids are as they were.
double QUICKKernels2D::runStepOnDevice(const Step& step) {
    const long failuresBefore = deviceFailures();
    if (!deviceCurrent_) putStateOnDevice();
    requireDeviceWork(failuresBefore);
    deviceCurrent_ = true;
    // Every solver of the process shares the module's texture references.
    CUDAFloatGrid** G = device_->grid;
    bindSolverTextures(*G[U], *G[V], *G[Pressure]);
    requireDeviceWork(failuresBefore);
    double limit = 0.0;
    if (step.kind == Step::Scalars) {
        stepScalarsGPU(step.dt, step.textureEnabled);
    } else {
        limit = stepVelocityGPU(step.dt);
    }
    requireDeviceWork(failuresBefore);
    if (step.kind == Step::Velocity) previousDt_ = step.dt;
    return limit;
}

void QUICKKernels2D::initGPU() {
    freeDeviceFields();  // before anything is allocated anew
    if (!quickgpu::gpuInUse() || nx_ == 0 || ny_ == 0) return;
    auto fields = std::make_unique<DeviceFields>();
    if (!fields->allocate(paddedWidth_, paddedHeight_)) {
        // Out of memory, or the device refused for another cause (a lost context):
        // the log says which.
        const DeviceFailure cause = lastDeviceFailure();
        fields.reset();
        if (cause.result == CUDA_ERROR_OUT_OF_MEMORY) {
            logLine(logWarning,
                    "Failed to allocate enough GPU memory - falling back to CPU simulation");
        } else if (cause.entry) {
            logLine(logWarning, "Failed to set up the GPU fields (", cause.entry, " returned ",
                    static_cast<long long>(cause.result), ") - falling back to CPU simulation");
        } else {
            logLine(logWarning, "Failed to set up the GPU fields - falling back to CPU simulation");
        }
        quickgpu::disableGPU();
        return;
    }
    // Both modules, or the GPU path would run field operations that do nothing.
    if (!CUDAFieldKernels::init() ||
        !initFluidKernels(*fields->grid[U], *fields->grid[V], *fields->grid[Temperature],
                          *fields->grid[Density], *fields->grid[Pressure])) {
        fields.reset();
        logLine(logWarning, "Failed to initialize CUDA kernels - falling back to CPU simulation");
        quickgpu::disableGPU();
        return;
    }
    fields->contextGeneration = quickgpu::contextGeneration();
    device_ = std::move(fields);
    gpuReady_ = true;
    deviceCurrent_ = false;  // the first device step brings the state over
}

bool QUICKKernels2D::stepsGoToDevice() const { return !gpuFailed_ && quickgpu::gpuInUse(); }

bool QUICKKernels2D::gpuPathReady() {
    forgetFieldsOfALostContext();
    if (!gpuReady_ && quickgpu::hasCurrentContext()) initGPU();
    return gpuReady_ && quickgpu::hasCurrentContext();
}

void QUICKKernels2D::putStateOnDevice() {
    for (G role : kStateRoles) device_->grid[role]->upload(*grids_[role]);
    changedOnDevice_ = 0;
}

void QUICKKernels2D::markChangedOnDevice(std::initializer_list<Grid> roles) noexcept {
    for (Grid role : roles) changedOnDevice_ |= bit(role);
}

// What the device changed comes back; when the device cannot hand it over (or
// failed), the host runs the recorded steps itself. The copies land beside the host's
// state and replace it only once every one has arrived: a copy that fails half-way
// leaves the host the state it held before the recorded steps, which the replay
// needs.
void QUICKKernels2D::bringStateToHost() {
    if (hostCurrent_) return;
    forgetFieldsOfALostContext();
    if (!gpuFailed_ && deviceCurrent_ && device_ && downloadChangedState()) {
        for (G role : kStateRoles)
            if (changedOnDevice_ & bit(role)) grids_[role]->swapStorage(device_->arrived[role]);
        hostCurrent_ = true;
        deviceSteps_.clear();
        changedOnDevice_ = 0;
        return;
    }
    if (!gpuFailed_ && deviceCurrent_ && device_) {
        abandonDevice();
        return;
    }
    replayOnHost();
}

bool QUICKKernels2D::downloadChangedState() {
    CUDAContextGuard guard(CUDAContextGuard::evenWhenDisabled);
    const long failuresBefore = deviceFailures();
    // A kernel fault shows at the synchronisation, before anything is copied.
    synchronizeDevice();
    for (G role : kStateRoles) {
        if (deviceFailures() != failuresBefore) return false;
        if (!(changedOnDevice_ & bit(role))) continue;
        FloatGrid& arrived = device_->arrived[role];
        arrived.resize(paddedWidth_, paddedHeight_);  // kept from frame to frame
        device_->grid[role]->download(arrived);
    }
    return deviceFailures() == failuresBefore;
}

void QUICKKernels2D::replayOnHost() {
    if (hostCurrent_) return;
    const SimulationParameters current = parameters;
    previousDt_ = checkpointPreviousDt_;
    if (!deviceSteps_.empty()) frameStepOnHost_ = true;
    for (const Step& step : deviceSteps_) runStepOnHost(step);
    parameters = current;
    deviceSteps_.clear();
    hostCurrent_ = true;
    deviceCurrent_ = false;
    changedOnDevice_ = 0;
}

void QUICKKernels2D::abandonDevice() {
    logLine(logWarning, "GPU kernel launch failed - falling back to CPU simulation");
    gpuFailed_ = true;
    freeDeviceFields();
    replayOnHost();
}

void QUICKKernels2D::freeDeviceFields() {
    forgetFieldsOfALostContext();
    if (device_) {
        CUDAContextGuard guard(CUDAContextGuard::evenWhenDisabled);
        device_.reset();
    }
    gpuReady_ = false;
    deviceCurrent_ = false;
    changedOnDevice_ = 0;
}

void QUICKKernels2D::forgetFieldsOfALostContext() {
    if (!device_ || device_->contextGeneration == quickgpu::contextGeneration()) return;
    device_->forget();
    device_.reset();
    gpuReady_ = false;
    deviceCurrent_ = false;
    changedOnDevice_ = 0;
    replayOnHost();
}

void QUICKKernels2D::resetDeviceFields() {
    forgetFieldsOfALostContext();
    deviceCurrent_ = false;
    // The device object is created on first use either way.
    if (!quickgpu::gpuInUse() || !device_ || !quickgpu::hasCurrentContext()) return;
    const long failuresBefore = deviceFailures();
    device_->clear();
    device_->grid[TextureU]->upload(*grids_[TextureU]);
    device_->grid[TextureV]->upload(*grids_[TextureV]);
    deviceCurrent_ = deviceFailures() == failuresBefore;
}

}  // namespace fmr

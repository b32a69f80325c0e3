#include "host/SimulationRun.h"

#include "effect/ParamIndex.h"
#include "effect/StringTable.h"
#include "gpu/CUDADevice.h"
#include "host/AESimulationHost.h"
#include "host/ParameterReading.h"
#include "host/PluginContext.h"
#include "runtime/Log.h"
#include "ui/AlertDialogs.h"

namespace {

// "GPU support" at the command's time into the device's wanted flag; the device
// object is made if there is none. The check-out's error is returned.
PF_Err readGPUSupport(PF_InData* inData) {
    CheckedOutParam gpu(inData, ParamGPUSupport, inData->current_time);
    fmr::CUDADevice* device = fmr::CUDADevice::instance();
    device->enabled = gpu.ok() && gpu.checked();
    fmr::logLine(fmr::logInfo, device->inUse() ? "CUDA active" : "CUDA not active");
    return gpu.error();
}

}  // namespace

PF_Err runSimulation(PF_InData* inData, PluginContext* context) {
    const PF_Err gpuError = readGPUSupport(inData);
    AESimulationHost host(inData, context);
    if (host.error) return host.error;
    host.updateResimulateFlag();
    if (context->updateFailed)
        showMessageAlert(GetStringPtr(StrExceptionTitle), GetStringPtr(StrSimulationUnstable));
    return gpuError;
}

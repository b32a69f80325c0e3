#include "host/SimulationRun.h"

#include <string>

#include "gpu/CUDADevice.h"
#include "host/AESimulationHost.h"
#include "host/ParameterReading.h"
#include "host/PluginContext.h"
#include "model/ParamIndex.h"
#include "model/StringTable.h"
#include "runtime/Log.h"
#include "ui/AlertDialogs.h"

namespace {

// "GPU support" at the command's time into the device's wanted flag; the device
// object is made if there is none. A run that is to use the device gets a new
// context when an earlier run's fault lost the old one. The check-out's error is
// returned.
PF_Err readGPUSupport(PF_InData* inData) {
    CheckedOutParam gpu(inData, ParamGPUSupport, inData->current_time);
    fmr::CUDADevice* device = fmr::CUDADevice::instance();
    device->enabled = gpu.ok() && gpu.checked();
    fmr::logLine(fmr::logInfo, device->inUse() ? "CUDA active" : "CUDA not active");
    if (device->inUse()) device->renewLostContext();
    return gpu.error();
}

// What the user reads when frames of the run could not be written: how many, where
// and why, and what becomes of them.
std::string framesNotStored(int frames, const std::string& why) {
    return std::to_string(frames) + (frames == 1 ? " simulated frame" : " simulated frames") +
           " could not be stored: " + why +
           ".\nThey stay in memory and are written as soon as the directory takes them; "
           "frames still unwritten when the project is closed are lost.";
}

// The end of a run as the user learns it. What is still unsaved is written now; frames
// the cache directory refuses are counted and named with the reason. The instability
// alert is for a solver that diverged; any other failed step says what failed.
void reportRunEnd(PluginContext& context) {
    std::string refusal;
    const int unstored = context.frameCache().writeBackNow(refusal);
    const SimulationWorker::StepFailure failure =
        context.updateFailed ? context.stepFailure() : SimulationWorker::StepFailure::None;
    if (failure == SimulationWorker::StepFailure::Diverged)
        showMessageAlert(GetStringPtr(StrExceptionTitle), GetStringPtr(StrSimulationUnstable));
    std::string text;
    if (failure == SimulationWorker::StepFailure::NotStored && unstored > 0)
        text = "The simulation stopped: " + framesNotStored(unstored, refusal);
    else if (failure == SimulationWorker::StepFailure::NotStored ||
             failure == SimulationWorker::StepFailure::Other)
        text = "The simulation stopped: " + context.stepFailureText();
    if (unstored > 0 && failure != SimulationWorker::StepFailure::NotStored) {
        if (!text.empty()) text += "\n";
        text += framesNotStored(unstored, refusal);
    }
    const std::string unmarked = context.frameCache().takeMarkFailure();
    if (!unmarked.empty()) {
        if (!text.empty()) text += "\n";
        text += "The simulated frames are stored, but the run " + unmarked +
                ".\nThe next render may simulate them again.";
    }
    if (text.empty()) return;
    fmr::logLine(fmr::logError, text);
    showMessageAlert(GetStringPtr(StrExceptionTitle), text.c_str());
}

}  // namespace

PF_Err runSimulation(PF_InData* inData, PluginContext* context) {
    const PF_Err gpuError = readGPUSupport(inData);
    AESimulationHost host(inData, context);
    if (const PF_Err error = host.run()) return error;
    host.updateResimulateFlag();
    reportRunEnd(*context);
    return gpuError;
}

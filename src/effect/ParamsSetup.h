#pragma once

#include "platform/hostapi/EffectApi.h"

// Declares the effect's 65 parameters in their fixed order, registers the custom
// panel UI and reports the parameter count.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                   PF_LayerDef* output);

// Whether a GPU device can be used; obtains the process-wide device object, which
// loads the GPU driver and probes device 0 the first time.
bool probeGPUDeviceAvailable();

#pragma once

#include "platform/hostapi/EffectApi.h"

class HostSuiteHandler;

// Greys the parameters whose source layers are all absent and the rendering
// parameters that the chosen render and alpha modes don't use. Returns 0.
PF_Err UpdateParamsUI(PF_InData* in_data, PF_ParamDef* params[]);

// Shows a notice when the chosen render mode draws none of the source layers it needs.
// Changes nothing; returns 0.
PF_Err checkRenderModeSources(PF_InData* in_data, PF_ParamDef* params[]);

// A layer parameter counts as present when it checks out at the command's time with a
// width of at least 1. A failed checkout counts as absent.
bool layerPresent(PF_InData* in_data, int index);

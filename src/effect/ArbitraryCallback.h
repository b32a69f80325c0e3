#pragma once

#include "platform/hostapi/EffectApi.h"

// The host's arbitrary-data callback for the three colour parameters: new, dispose,
// copy, flat size, flatten, unflatten, interpolate and compare gradient values.
PF_Err ArbitraryCallback(PF_InData* in_data, PF_ArbParamsExtra* extra);

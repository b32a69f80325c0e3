#pragma once

// Fills a RenderSettings record from the effect's render parameters at one time.
//
// The parameters are checked out one at a time at `time` (with the in-data's time
// step and time scale), read, and checked in before the next. Every parameter that
// was checked out is checked in again, also when reading it fails or throws. The
// first host error of a check-out or check-in ends the reading: that error is
// returned and the fields not reached keep their earlier values (callers use the
// record only after a 0). The colour parameters' gradients are copied through the
// host's handle suite (acquired for the call through HostSuiteHandler; a missing
// suite throws its error code after the parameter has been checked in).
//
// Host's main thread only: every host call of the effect happens there.

#include "platform/hostapi/EffectApi.h"
#include "render/RenderSettings.h"

PF_Err readRenderParams(A_long time, const PF_InData* in_data, RenderSettings& settings);

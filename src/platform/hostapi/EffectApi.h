#pragma once
// The whole host effect API, and the plug-in's one exported function.

#include "platform/hostapi/DialogSuite.h"
#include "platform/hostapi/EffectParams.h"
#include "platform/hostapi/EffectRecords.h"
#include "platform/hostapi/EffectTypes.h"
#include "platform/hostapi/EffectWorld.h"
#include "platform/hostapi/HostSuites.h"
#include "platform/hostapi/WindowSuite.h"

// The plug-in library exports this symbol and nothing else (FMR_PLUGIN_ENTRY_POINT_NAME).
// The host calls it with one command at a time, always from one thread.
extern "C" FMR_PLUGIN_EXPORT PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data,
                                                   PF_OutData* out_data, PF_ParamDef* params[],
                                                   PF_LayerDef* output, void* extra);

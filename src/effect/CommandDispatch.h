#pragma once

#include "platform/hostapi/EffectApi.h"

// Runs one host command: sends it to its handler, answers global set-up and ABOUT
// itself, and turns every exception that escapes a handler into an alert under the
// title "FUMORA.2D Exception" and an error code for the host (the thrown host code,
// PF_Err_OUT_OF_MEMORY for an allocation failure, PF_Err_INTERNAL_STRUCT_DAMAGED for
// anything else). EntryPointFunc is this function under the exported name.
PF_Err dispatchCommand(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                       PF_LayerDef* output, void* extra);

// The about text: name, version and subtitle.
PF_Err About(PF_InData* in_data, PF_OutData* out_data);

// Version 1.2.3, stage release, build 1, and the effect's flags.
constexpr A_u_long kEffectVersion = PF_VERSION(1, 2, 3, PF_Stage_RELEASE, 1);
constexpr PF_OutFlags kEffectOutFlags = PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_NON_PARAM_VARY |
                                        PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING |
                                        PF_OutFlag_CUSTOM_UI | PF_OutFlag_DEEP_COLOR_AWARE |
                                        PF_OutFlag_SEND_UPDATE_PARAMS_UI;
constexpr PF_OutFlags2 kEffectOutFlags2 =
    PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE;

static_assert(kEffectVersion == 0x91E01);
static_assert(kEffectOutFlags == 0x06008016);
static_assert(kEffectOutFlags2 == 0x1400);

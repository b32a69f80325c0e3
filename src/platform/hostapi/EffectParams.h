#pragma once
// Parameter definition records: what the effect declares at parameter set-up and what
// the host hands back at check-out and in the `params` array of every command.

#include "platform/hostapi/EffectTypes.h"
#include "platform/hostapi/EffectWorld.h"

struct PF_FloatSliderDef {
    PF_FpLong value;  // current value; a float default is stored widened to double
    PF_FpShort valid_min;
    PF_FpShort valid_max;
    PF_FpShort slider_min;
    PF_FpShort slider_max;
    PF_FpLong dephault;
    A_short precision;  // decimal places shown
    A_short display_flags;
    A_u_long fs_flags;
    PF_FpShort curve_tolerance;
    PF_FpShort phase;
};

struct PF_PopupDef {
    A_long value;  // 1-based: 1 is the first item
    A_short num_choices;
    A_short dephault;   // 1-based
    const char* names;  // items separated by '|'
};

struct PF_CheckBoxDef {
    A_long value;  // 0 off, non-zero on
    A_long dephault;
    const char* nameptr;  // the label shown beside the box
};

struct PF_ArbitraryDef {
    A_short id;  // the parameter's stable id
    A_short pad;
    PF_ArbitraryH dephault;  // host handle of the default value, or none
    PF_ArbitraryH value;     // host handle of the current value, or none
    intptr_t refconPV;       // the effect's own tag for this parameter, handed back in
                             // every arbitrary-data callback (pointer-sized)
};

union PF_ParamDefUnion {
    PF_LayerDef ld;  // PF_Param_LAYER: the layer's pixels at the checked-out time
    PF_FloatSliderDef fs_d;
    PF_PopupDef pd;
    PF_CheckBoxDef bd;
    PF_ArbitraryDef arb_d;
};

struct PF_ParamDef {
    union {
        A_long id;                    // at parameter set-up: the stable id
        PF_ChangeFlags change_flags;  // in later commands: set by the effect to report a change
    } uu;
    PF_ParamUIFlags ui_flags;
    A_short ui_width;
    A_short ui_height;
    PF_ParamType param_type;
    char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
    PF_ParamFlags flags;
    A_long unused;
    PF_ParamDefUnion u;
};

typedef PF_ParamDef* PF_ParamDefPtr;
typedef PF_ParamDef** PF_ParamList;

#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hostapi/EffectTypes.h"

// How one effect parameter is declared to the host. Indices 1 to 65 in order of
// addition; values are single-precision constants (a slider's double value is the
// float widened). The ranges declared here are also the ones every value read is held
// to (ParamRange.h).
struct ParamSpec {
    int index;
    int id;  // stable id the host stores values under
    PF_ParamType type;
    uint32_t nameRow;  // string-table row of the name; 0 for a group end
    PF_ParamFlags flags;
    float dflt;  // slider default; popup/check box default as a number
    float min;   // slider valid and slider range
    float max;
    int precision;      // slider decimal places
    uint32_t itemsRow;  // popup item list row
    int numChoices;     // popup items
    // Custom-UI parameters (arbitrary data): panel size and refcon.
    int uiWidth;
    int uiHeight;
    int refcon;
};

constexpr size_t kParamSpecCount = 65;
extern const ParamSpec kParamSpecs[kParamSpecCount];

// The custom-UI flags of the panel parameters: a control the host doesn't erase.
constexpr PF_ParamUIFlags kCustomUIFlags = PF_PUI_CONTROL | PF_PUI_DONT_ERASE_CONTROL;
// Slider curve tolerance the host is given for every float slider.
constexpr float kSliderCurveTolerance = 0.05f;

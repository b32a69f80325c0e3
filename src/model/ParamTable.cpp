/*
 * Declares all 65 effect parameters as one constant table, built by small constexpr helpers, one
 * per parameter kind, that zero every field the kind does not use. Entry i-1 must carry index i:
 * specOf in ParamRange.cpp rejects any entry whose index does not match its position, so a
 * misplaced row silently loses its clamping and its warnings. The array size enforces the count:
 * an extra row fails to compile, and a missing row leaves a zero-filled entry with index 0 that
 * specOf rejects. Slider min and max and popup item counts here are the same limits every value
 * read is held to.
 */
#include "model/ParamTable.h"

#include "model/ParamIndex.h"
#include "model/StringTable.h"

namespace {
// Short flag names so each row fits on one line; rows combine them with |, as in T | S for a
// parameter that cannot be keyframed and is supervised.
constexpr PF_ParamFlags T = PF_ParamFlag_CANNOT_TIME_VARY;
constexpr PF_ParamFlags C = PF_ParamFlag_COLLAPSE_TWIRLY;
constexpr PF_ParamFlags S = PF_ParamFlag_SUPERVISE;
constexpr PF_ParamFlags N = PF_ParamFlag_NONE;

// The three floats become a DeclaredRange once widened to double; for Gravity (-100 to 100,
// default 9.7), a saved 1e+38 reads as 100 and a NaN reads as the widened 9.7f.
constexpr ParamSpec slider(int index, int id, uint32_t row, PF_ParamFlags flags, float dflt,
                           float min, float max, int precision) {
    return {index, id, PF_Param_FLOAT_SLIDER, row, flags, dflt, min, max, precision, 0, 0, 0, 0, 0};
}
// Every group start needs a matching end row later in the table; the groups nest, as Density to
// Obstacles do inside Source Control.
constexpr ParamSpec group(int index, int id, uint32_t row, PF_ParamFlags flags) {
    return {index, id, PF_Param_GROUP_START, row, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
// Ends have name row 0 and no flags; they carry only an index and an id.
constexpr ParamSpec end(int index, int id) {
    return {index, id, PF_Param_GROUP_END, 0, N, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
// Layers are always supervised and have no range, so declaredRange gives none and their values
// pass unchanged.
constexpr ParamSpec layer(int index, int id, uint32_t row) {
    return {index, id, PF_Param_LAYER, row, S, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
// The check box default is kept in dflt as 1.0f or 0.0f.
constexpr ParamSpec checkbox(int index, int id, uint32_t row, PF_ParamFlags flags, bool on) {
    return {index, id, PF_Param_CHECKBOX, row, flags, on ? 1.0f : 0.0f, 0, 0, 0, 0, 0, 0, 0, 0};
}
// A popup's range is 1 to choices; Render Mode has 7 items, so a stored 9 reads as 7 and a stored
// 0 reads as 1.
constexpr ParamSpec popup(int index, int id, uint32_t row, int dflt, uint32_t items, int choices) {
    return {index, id, PF_Param_POPUP, row, S, float(dflt), 0, 0, 0, items, choices, 0, 0, 0};
}
// Panels hold arbitrary data sized w by h with the given refcon; they have no range.
constexpr ParamSpec panel(int index, int id, uint32_t row, PF_ParamFlags flags, int w, int h,
                          int refcon) {
    return {index, id, PF_Param_ARBITRARY_DATA, row, flags, 0, 0, 0, 0, 0, 0, w, h, refcon};
}
}  // namespace

const ParamSpec kParamSpecs[kParamSpecCount] = {
    panel(ParamSimulationControl, 2, StrSimulationControl, T | S, 200, 100,
          RefconSimulationControl),
    checkbox(ParamGPUSupport, 54, StrGPUSupport, T | S, false),  // default: device available
    slider(ParamResolutionScale, 3, StrResolutionScale, T | S, 1.0f, 0.5f, 6.0f, 1),
    slider(ParamRAMCacheSize, 4, StrRAMCacheSize, T | S, 250.0f, 0.0f, 8000.0f, 0),
    panel(ParamDiskCache, 49, StrDiskCache, T | S, 200, 42, RefconDiskCache),
    group(ParamSourceControlStart, 5, StrSourceControl, N),
    group(ParamDensityGroupStart, 55, StrGroupDensity, C),
    layer(ParamDensityLayer, 6, StrDensityLayer),
    slider(ParamDensityScale, 7, StrDensityScale, C | S, 100.0f, 0.0f, 10000.0f, 0),
    end(ParamDensityGroupEnd, 56),
    group(ParamColorGroupStart, 57, StrGroupColor, C),
    layer(ParamColorLayer, 51, StrColorLayer),
    end(ParamColorGroupEnd, 58),
    group(ParamTemperatureGroupStart, 59, StrGroupTemperature, C),
    layer(ParamTemperatureLayer, 9, StrTemperatureLayer),
    slider(ParamTempScale, 10, StrTempScale, C | S, 100.0f, -273.0f, 2000.0f, 1),
    end(ParamTemperatureGroupEnd, 60),
    group(ParamFuelGroupStart, 61, StrGroupFuel, C),
    layer(ParamFuelLayer, 12, StrFuelLayer),
    slider(ParamFuelScale, 13, StrFuelScale, C | S, 100.0f, 0.0f, 1000.0f, 0),
    end(ParamFuelGroupEnd, 62),
    group(ParamDivergenceGroupStart, 63, StrGroupDivergence, C),
    layer(ParamDivergenceLayer, 15, StrDivergenceLayer),
    slider(ParamDivScale, 16, StrDivScale, C | S, 1.0f, 0.0f, 10.0f, 2),
    end(ParamDivergenceGroupEnd, 64),
    group(ParamVelocityGroupStart, 65, StrGroupVelocity, C),
    layer(ParamVelocityLayer, 17, StrVelocityLayer),
    slider(ParamVelocityScale, 18, StrVelocityScale, C | S, 1.0f, 0.01f, 100.0f, 2),
    checkbox(ParamDifferentialVelocity, 19, StrDifferentialVelocity, S, true),
    end(ParamVelocityGroupEnd, 66),
    group(ParamObstaclesGroupStart, 67, StrGroupObstacles, C),
    layer(ParamObstacleLayer, 20, StrObstacleLayer),
    checkbox(ParamObstacleHasVelocity, 48, StrObstacleHasVelocity, S, false),
    slider(ParamObstVelocityScale, 50, StrObstVelocityScale, C | S, 10.0f, 0.01f, 1000.0f, 2),
    end(ParamObstaclesGroupEnd, 68),
    checkbox(ParamUseTexture, 25, StrUseTexture, T | S, false),
    end(ParamSourceControlEnd, 21),
    group(ParamSimulationParametersStart, 22, StrSimulationParameters, N),
    popup(ParamDomainType, 73, StrDomainType, 1, StrDomainTypeItems, 3),
    popup(ParamBurnModel, 24, StrBurnModel, 2, StrBurnModelItems, 2),
    slider(ParamTimeScale, 26, StrTimeScale, S, 1.0f, 0.01f, 100.0f, 2),
    slider(ParamDensityDissipation, 27, StrDensityDissipation, C | S, 10.0f, 0.0f, 100.0f, 0),
    slider(ParamBurnRate, 28, StrBurnRate, C | S, 50.0f, 0.0f, 1000.0f, 0),
    slider(ParamExpansion, 29, StrExpansion, C | S, 2.0f, -10.0f, 10.0f, 2),
    slider(ParamHeatCreation, 30, StrHeatCreation, C | S, 1000.0f, 0.0f, 3000.0f, 1),
    slider(ParamSootCreation, 31, StrSootCreation, C | S, 100.0f, 0.0f, 200.0f, 0),
    slider(ParamCooling, 32, StrCooling, C | S, 1000.0f, 0.0f, 10000.0f, 2),
    slider(ParamGravity, 33, StrGravity, C | S, 9.7f, -100.0f, 100.0f, 3),
    slider(ParamBuoyancy, 34, StrBuoyancy, C | S, 1.37f, -20.0f, 20.0f, 3),
    slider(ParamHeatDiffusion, 35, StrHeatDiffusion, C | S, 20.0f, 0.0f, 500.0f, 1),
    slider(ParamVorticity, 53, StrVorticity, S, 0.0f, 0.0f, 100.0f, 0),
    end(ParamSimulationParametersEnd, 36),
    group(ParamRenderingParametersStart, 37, StrRenderingParameters, N),
    popup(ParamRenderMode, 76, StrRenderMode, 1, StrRenderModeItems, 7),
    popup(ParamAlphaMode, 77, StrAlphaMode, 3, StrAlphaModeItems, 3),
    layer(ParamTextureLayer, 43, StrTextureLayer),
    slider(ParamMotionBlur, 70, StrMotionBlur, C, 0.0f, 0.0f, 3.0f, 2),
    slider(ParamMaxVelocity, 40, StrMaxVelocity, C, 20.0f, 0.01f, 200.0f, 2),
    slider(ParamRefractionScale, 41, StrRefractionScale, C, 0.25f, -1.0f, 1.0f, 2),
    slider(ParamRefractionSmoothness, 42, StrRefractionSmoothness, C, 3.0f, 1.0f, 10.0f, 2),
    slider(ParamAlphaFalloff, 69, StrAlphaFalloff, C, 0.0f, 0.0f, 1.0f, 3),
    panel(ParamDensityColor, 44, StrDensityColor, N, 210, 42, RefconDensityColor),
    panel(ParamTempColor, 45, StrTempColor, N, 210, 42, RefconTempColor),
    panel(ParamFuelColor, 74, StrFuelColor, N, 210, 42, RefconFuelColor),
    end(ParamRenderingParametersEnd, 75),
};

/*
 * Greys and ungreys effect parameters from two sources: the dependency table, where a parameter
 * stays enabled while any of its source layers is present, and the render and alpha popups, which
 * enable only the controls the chosen mode uses. layerPresent checks a layer parameter out and
 * back in to see whether a layer is set, and checkRenderModeSources uses the same test to warn
 * when a mode lacks its sources.
 */
#include "effect/ParamsUI.h"

#include <cstring>

#include "effect/ParamDependencyTable.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "model/ParamRange.h"
#include "model/StringTable.h"
#include "ui/AlertDialogs.h"

bool layerPresent(PF_InData* in_data, int index) {
    if (!in_data || !in_data->inter.checkout_param) {
        return false;
    }
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    const PF_Err err =
        in_data->inter.checkout_param(in_data->effect_ref, index, in_data->current_time,
                                      in_data->time_step, in_data->time_scale, &def);
    if (err != PF_Err_NONE) {
        return false;
    }
    // The width is read before the check-in hands the definition back.
    const bool present = def.u.ld.width >= 1;
    if (in_data->inter.checkin_param) {
        in_data->inter.checkin_param(in_data->effect_ref, &def);
    }
    return present;
}

namespace {

void updateParamUI(PF_InData* in_data, PF_ParamDef* params[], int index, bool enabled) {
    HostSuiteHandler suites(in_data->pica_basicP);
    const PF_ParamUtilsSuite1* utils = suites.paramUtilsSuite();
    PF_ParamDef* def = params ? params[index] : nullptr;
    if (!def) {
        return;
    }
    if (enabled) {
        // Only the disabled bit changes; the parameter's other UI flags are kept.
        def->ui_flags &= ~PF_PUI_DISABLED;
    } else {
        def->ui_flags |= PF_PUI_DISABLED;
    }
    // The host's answer changes nothing here: the next update sets the state again.
    utils->PF_UpdateParamUI(in_data->effect_ref, index, def);
}

// The popup's item, held to the items it has; 0 when the host passed no value.
int popupValue(PF_ParamDef* params[], int index) {
    return (params && params[index]) ? declaredPopupValue(index, params[index]->u.pd.value) : 0;
}

}  // namespace

PF_Err UpdateParamsUI(PF_InData* in_data, PF_ParamDef* params[]) {
    if (!in_data) {
        return PF_Err_NONE;
    }
    paramDependencyTable().forEach([&](int32_t key, const ParamDependencyTable::Entry& entry) {
        // Layers are tried in order and the first present one ends the search, so later layers are
        // not checked out.
        bool enabled = false;
        for (int32_t layer : entry.layers) {
            if (layerPresent(in_data, layer)) {
                enabled = true;
                break;
            }
        }
        updateParamUI(in_data, params, key, enabled);
    });

    // Popup values start at 1, so m is the zero-based mode and a missing popup gives m = -1,
    // disabling every mode-dependent control. A value of 6 gives m = 5, which enables the texture
    // layer and both refraction controls.
    const int m = popupValue(params, ParamRenderMode) - 1;
    const int a = popupValue(params, ParamAlphaMode);
    updateParamUI(in_data, params, ParamAlphaMode, m >= 0 && m <= 2);
    updateParamUI(in_data, params, ParamTextureLayer, m == 4 || m == 5);
    updateParamUI(in_data, params, ParamRefractionScale, m == 5);
    updateParamUI(in_data, params, ParamRefractionSmoothness, m == 5);
    updateParamUI(in_data, params, ParamMaxVelocity, m == 6);
    // Alpha falloff follows the alpha popup's third item alone, whatever the render mode.
    updateParamUI(in_data, params, ParamAlphaFalloff, a == 3);
    return PF_Err_NONE;
}

PF_Err checkRenderModeSources(PF_InData* in_data, PF_ParamDef* params[]) {
    const int m = popupValue(params, ParamRenderMode) - 1;
    uint32_t notice = 0;
    switch (m) {
        case 0:
            if (!layerPresent(in_data, ParamDensityLayer) &&
                !layerPresent(in_data, ParamTemperatureLayer) &&
                !layerPresent(in_data, ParamFuelLayer)) {
                notice = StrNoticeAllSourcesMode;
            }
            break;
        case 1:
            if (!layerPresent(in_data, ParamDensityLayer) &&
                !layerPresent(in_data, ParamFuelLayer)) {
                notice = StrNoticeFireSmokeMode;
            }
            break;
        // This mode is satisfied by a fuel layer alone or by density and temperature together;
        // density alone still raises the notice.
        case 2:
            if (!layerPresent(in_data, ParamFuelLayer) &&
                !(layerPresent(in_data, ParamDensityLayer) &&
                  layerPresent(in_data, ParamTemperatureLayer))) {
                notice = StrNoticeStylizedFireMode;
            }
            break;
        case 3:
            if (!layerPresent(in_data, ParamColorLayer)) {
                notice = StrNoticeColorMode;
            }
            break;
        // Other modes need no source check and show nothing.
        default:
            break;
    }
    if (notice) {
        showMessageAlert(GetStringPtr(StrNoticeTitle), GetStringPtr(notice));
    }
    return PF_Err_NONE;
}

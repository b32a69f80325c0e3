/*
 * Declares every effect parameter to the host in the order of kParamSpecs, then registers the
 * custom effect UI and reports the parameter count. fillDefinition turns one spec into a zeroed
 * host definition by switching on the parameter type, and gives each colour parameter a default
 * gradient allocated behind a host handle. ParamsSetup adds the definitions one at a time, stops
 * at the first failure and frees a gradient the host refused.
 */
#include "effect/ParamsSetup.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "model/ColorGradient.h"
#include "model/FireColorRamp.h"
#include "model/GradientHandle.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "model/ParamTable.h"
#include "model/StringTable.h"

namespace {

void copyName(PF_ParamDef& def, uint32_t row) {
    // Going through "%s" copies the table string as it is and truncates it to the name buffer,
    // always null-terminated.
    std::snprintf(def.name, sizeof def.name, "%s", GetStringPtr(row));
}

std::unique_ptr<ColorGradient> defaultGradient(int index) {
    auto g = std::make_unique<ColorGradient>();
    switch (index) {
        case ParamDensityColor:
            g->insertKey({0, 0, 0, 0}, 0.0f);
            g->insertKey({1, 1, 1, 1}, 1.0f);
            break;
        case ParamTempColor:
            for (const ColorKeyValue& k : FireColorRamp) {
                // Keys are added until the first one past position 1.0; keys after it are not
                // looked at.
                if (k.position > 1.0f) break;
                g->insertKey({k.red, k.green, k.blue, k.alpha}, k.position);
            }
            break;
        case ParamFuelColor:
            g->insertKey({0, 0, 0, 0}, 0.0f);
            g->insertKey({0, 0, 1, 1}, 1.0f);
            break;
        // Any other index yields a gradient with no keys.
        default:
            break;
    }
    return g;
}

// Fills the definition of one parameter; a colour parameter's default gradient goes
// into a new host handle (none from the host: out of memory).
PF_Err fillDefinition(const ParamSpec& spec, HostSuiteHandler& suites, PF_ParamDef& def) {
    // Zeroing first means each field a type does not set is 0, and the reused definition carries
    // nothing over from the previous parameter.
    std::memset(&def, 0, sizeof def);
    def.uu.id = spec.id;
    def.param_type = spec.type;
    def.flags = spec.flags;
    if (spec.nameRow) copyName(def, spec.nameRow);

    switch (spec.type) {
        case PF_Param_FLOAT_SLIDER: {
            PF_FloatSliderDef& fs = def.u.fs_d;
            fs.value = static_cast<double>(spec.dflt);
            fs.dephault = static_cast<double>(spec.dflt);
            fs.valid_min = fs.slider_min = spec.min;
            fs.valid_max = fs.slider_max = spec.max;
            fs.precision = static_cast<A_short>(spec.precision);
            fs.curve_tolerance = kSliderCurveTolerance;
            break;
        }
        case PF_Param_POPUP:
            def.u.pd.value = static_cast<A_long>(spec.dflt);
            def.u.pd.dephault = static_cast<A_short>(spec.dflt);
            def.u.pd.num_choices = static_cast<A_short>(spec.numChoices);
            def.u.pd.names = GetStringPtr(spec.itemsRow);
            break;
        case PF_Param_CHECKBOX: {
            A_long on = spec.dflt != 0.0f;
            // The GPU checkbox ignores its table default: it starts on only when the device probe
            // succeeds, and is greyed when it does not.
            if (spec.index == ParamGPUSupport) {
                on = probeGPUDeviceAvailable() ? 1 : 0;
                def.ui_flags = on ? PF_PUI_NONE : PF_PUI_DISABLED;
            }
            def.u.bd.value = on;
            def.u.bd.dephault = on;
            def.u.bd.nameptr = GetStringPtr(spec.nameRow);
            break;
        }
        case PF_Param_LAYER:
            def.u.ld.dephault = PF_LayerDefault_NONE;
            break;
        case PF_Param_ARBITRARY_DATA: {
            def.ui_flags = kCustomUIFlags;
            def.ui_width = static_cast<A_short>(spec.uiWidth);
            def.ui_height = static_cast<A_short>(spec.uiHeight);
            def.u.arb_d.id = static_cast<A_short>(spec.id);
            def.u.arb_d.refconPV = spec.refcon;
            // Only refcons in the colour range get a default gradient; other custom panels keep a
            // null default.
            if (spec.refcon >= RefconDensityColor && spec.refcon <= RefconFuelColor) {
                auto gradient = defaultGradient(spec.index);
                PF_Handle handle = newGradientHandle(suites.handleSuite(), gradient.get());
                if (!handle) return PF_Err_OUT_OF_MEMORY;
                // The handle now holds the gradient pointer, so the unique_ptr gives up ownership
                // only once the handle exists; when allocation fails it still deletes the
                // gradient.
                gradient.release();
                def.u.arb_d.dephault = handle;
            }
            break;
        }
        default:
            break;
    }
    return PF_Err_NONE;
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[],
                   PF_LayerDef* /*output*/) {
    if (!in_data || !out_data || !in_data->inter.add_param) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    HostSuiteHandler suites(in_data->pica_basicP);
    PF_ParamDef def;
    for (const ParamSpec& spec : kParamSpecs) {
        if (const PF_Err err = fillDefinition(spec, suites, def)) return err;
        // Index -1 appends, so parameters take their positions in table order.
        if (const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def)) {
            // A refused parameter leaves its default with us: free it.
            if (spec.type == PF_Param_ARBITRARY_DATA && def.u.arb_d.dephault) {
                const PF_HandleSuite1* handles = suites.handleSuite();
                // The gradient is recovered from the handle and deleted before the handle is
                // disposed, undoing both allocations fillDefinition made.
                delete gradientFromHandle(handles, def.u.arb_d.dephault);
                handles->host_dispose_handle(def.u.arb_d.dephault);
            }
            return err;
        }
    }

    PF_CustomUIInfo ui;
    std::memset(&ui, 0, sizeof ui);
    ui.events = PF_CustomEFlag_EFFECT;
    // A host without register_ui yields PF_Err_INVALID_CALLBACK, yet the parameter count below is
    // still reported.
    const PF_Err registered = in_data->inter.register_ui
                                  ? in_data->inter.register_ui(in_data->effect_ref, &ui)
                                  : PF_Err_INVALID_CALLBACK;

    out_data->num_params = ParamCount;
    out_data->out_flags |= 0x8;
    return registered;
}

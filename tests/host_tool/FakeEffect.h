/*
 * Answers host commands as a minimal effect. The entry point sends setup, parameter,
 * arbitrary-data and sequence commands to the helpers below, then runs the test's hook. Every
 * helper acquires the handle suite and releases it before returning. The arbitrary value is
 * normally a 4-byte handle. Sequence data is an 8-byte block: a 4-character tag followed by a
 * 4-byte counter, which is carried from the flat form back into the live form.
 */
#pragma once
// A small effect linked into the test: five parameters (slider, popup, check box,
// layer, arbitrary data whose value is a handle of raw bytes), sequence data with a
// live and a flat form, and a hook that runs test code inside any command.

#include <cstring>
#include <functional>

#include "platform/hostapi/EffectApi.h"

namespace fake {

// Index 0 is the input layer, so the five added parameters take indices 1 to 5 in the order
// paramsSetup adds them. kCount, 6, is written to num_params.
enum Index { kInput = 0, kAmount = 1, kMode = 2, kFlag = 3, kSource = 4, kData = 5, kCount = 6 };
constexpr A_long kDataRefcon = 7;

// Runs after the built-in handling of every command; its result is returned.
inline std::function<PF_Err(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef**, void*)> hook;

// Each call must be matched by releaseHandleSuite on the same in-data once the returned pointer is
// no longer used.
inline const PF_HandleSuite1* handleSuite(PF_InData* in) {
    const void* s = nullptr;
    in->pica_basicP->AcquireSuite(kPFHandleSuite, 1, &s);
    return static_cast<const PF_HandleSuite1*>(s);
}
inline void releaseHandleSuite(PF_InData* in) { in->pica_basicP->ReleaseSuite(kPFHandleSuite, 1); }

// Returns whatever host_new_handle gives. The copy is skipped when the handle is null or the size
// is 0, so callers must check for null.
inline PF_Handle bytesHandle(const PF_HandleSuite1* hs, const void* data, A_HandleSize size) {
    PF_Handle h = hs->host_new_handle(size);
    if (h && size) std::memcpy(*h, data, size);
    return h;
}

inline PF_Err paramsSetup(PF_InData* in, PF_OutData* out) {
    PF_ParamDef d;
    // An index of -1 appends, so the order of the add calls fixes each parameter's index.
    auto add = [&]() { return in->inter.add_param(in->effect_ref, -1, &d); };
    // Cleared before every parameter so no fields of the previous parameter's union carry over.
    std::memset(&d, 0, sizeof d);
    d.param_type = PF_Param_FLOAT_SLIDER;
    d.uu.id = 10;
    std::strcpy(d.name, "Amount");
    d.u.fs_d.value = d.u.fs_d.dephault = 0.5;
    d.u.fs_d.valid_max = d.u.fs_d.slider_max = 1.0f;
    if (PF_Err e = add()) return e;
    std::memset(&d, 0, sizeof d);
    d.param_type = PF_Param_POPUP;
    d.uu.id = 11;
    std::strcpy(d.name, "Mode");
    d.u.pd.value = d.u.pd.dephault = 2;
    d.u.pd.num_choices = 3;
    d.u.pd.names = "a|b|c";
    if (PF_Err e = add()) return e;
    std::memset(&d, 0, sizeof d);
    d.param_type = PF_Param_CHECKBOX;
    d.uu.id = 12;
    std::strcpy(d.name, "Flag");
    d.u.bd.nameptr = "Flag";
    if (PF_Err e = add()) return e;
    std::memset(&d, 0, sizeof d);
    d.param_type = PF_Param_LAYER;
    d.uu.id = 13;
    std::strcpy(d.name, "Source");
    if (PF_Err e = add()) return e;
    std::memset(&d, 0, sizeof d);
    d.param_type = PF_Param_ARBITRARY_DATA;
    d.uu.id = 14;
    std::strcpy(d.name, "Data");
    d.ui_flags = PF_PUI_CONTROL;
    d.u.arb_d.id = 14;
    d.u.arb_d.refconPV = kDataRefcon;
    const uint32_t fortyTwo = 42;
    // The default arbitrary value is a 4-byte handle holding 42. The suite is released right after
    // the handle is made.
    d.u.arb_d.dephault = bytesHandle(handleSuite(in), &fortyTwo, 4);
    releaseHandleSuite(in);
    if (PF_Err e = add()) return e;
    // Registers custom UI with effect events, matching the control flag on the arbitrary
    // parameter.
    PF_CustomUIInfo ui{};
    ui.events = PF_CustomEFlag_EFFECT;
    out->num_params = kCount;
    return in->inter.register_ui(in->effect_ref, &ui);
}

// Serves the host's arbitrary-data callbacks for the Data parameter. New makes a 4-byte zero
// value. Copy keeps the source's size. Flatten writes only when the buffer size equals the handle
// size, and unflatten accepts only 4 bytes. Both report struct damage otherwise. Compare looks at
// the first 4 bytes alone. Unknown callbacks do nothing and succeed.
inline PF_Err arbitrary(PF_InData* in, PF_ArbParamsExtra* x) {
    const PF_HandleSuite1* hs = handleSuite(in);
    PF_Err err = PF_Err_NONE;
    switch (x->which_function) {
        case PF_Arbitrary_NEW_FUNC: {
            const uint32_t zero = 0;
            *x->u.new_func_params.out_arbPH = bytesHandle(hs, &zero, 4);
            break;
        }
        case PF_Arbitrary_DISPOSE_FUNC:
            hs->host_dispose_handle(x->u.dispose_func_params.arbH);
            break;
        case PF_Arbitrary_COPY_FUNC: {
            PF_Handle src = x->u.copy_func_params.src_arbH;
            *x->u.copy_func_params.out_arbPH = bytesHandle(hs, *src, hs->host_get_handle_size(src));
            break;
        }
        case PF_Arbitrary_FLAT_SIZE_FUNC:
            *x->u.flat_size_func_params.out_sizePLu =
                A_u_long(hs->host_get_handle_size(x->u.flat_size_func_params.arbH));
            break;
        case PF_Arbitrary_FLATTEN_FUNC: {
            PF_Handle h = x->u.flatten_func_params.arbH;
            if (hs->host_get_handle_size(h) == x->u.flatten_func_params.buf_sizeLu)
                std::memcpy(x->u.flatten_func_params.flat_dataPV, *h,
                            x->u.flatten_func_params.buf_sizeLu);
            else
                err = PF_Err_INTERNAL_STRUCT_DAMAGED;
            break;
        }
        case PF_Arbitrary_UNFLATTEN_FUNC:
            if (x->u.unflatten_func_params.buf_sizeLu != 4) {
                err = PF_Err_INTERNAL_STRUCT_DAMAGED;
                break;
            }
            *x->u.unflatten_func_params.out_arbPH = bytesHandle(
                hs, x->u.unflatten_func_params.flat_dataPV, x->u.unflatten_func_params.buf_sizeLu);
            break;
        case PF_Arbitrary_COMPARE_FUNC: {
            PF_Handle a = x->u.compare_func_params.a_arbH, b = x->u.compare_func_params.b_arbH;
            *x->u.compare_func_params.out_resultP =
                std::memcmp(*a, *b, 4) == 0 ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
            break;
        }
        default:
            break;
    }
    releaseHandleSuite(in);
    return err;
}

// Live sequence data: "LIVE" + a counter; flat: "FLAT" + the counter.
inline PF_Err sequence(PF_Cmd cmd, PF_InData* in, PF_OutData* out) {
    const PF_HandleSuite1* hs = handleSuite(in);
    PF_Err err = PF_Err_NONE;
    char block[8] = {'L', 'I', 'V', 'E', 0, 0, 0, 0};
    switch (cmd) {
        case PF_Cmd_SEQUENCE_SETUP:
            out->sequence_data = bytesHandle(hs, block, 8);
            // Only setup reports a failed allocation; resetup and flatten pass a null handle on
            // without an error.
            if (!out->sequence_data) err = PF_Err_OUT_OF_MEMORY;
            break;
        case PF_Cmd_SEQUENCE_RESETUP:
            if (in->sequence_data && hs->host_get_handle_size(in->sequence_data) == 8 &&
                std::memcmp(*in->sequence_data, "FLAT", 4) == 0)
                std::memcpy(block + 4, static_cast<char*>(*in->sequence_data) + 4, 4);
            out->sequence_data = bytesHandle(hs, block, 8);
            break;
        case PF_Cmd_SEQUENCE_FLATTEN:
            std::memcpy(block, "FLAT", 4);
            std::memcpy(block + 4, static_cast<char*>(*in->sequence_data) + 4, 4);
            hs->host_dispose_handle(in->sequence_data);
            out->sequence_data = bytesHandle(hs, block, 8);
            break;
        case PF_Cmd_SEQUENCE_SETDOWN:
            hs->host_dispose_handle(in->sequence_data);
            out->sequence_data = nullptr;
            break;
        default:
            break;
    }
    releaseHandleSuite(in);
    return err;
}

// The hook runs only when the built-in handling succeeded, so a command that failed here, such as
// a damaged flatten, never reaches the test code. Otherwise the hook's result replaces the
// effect's result.
inline PF_Err entry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef*,
                    void* extra) {
    PF_Err err = PF_Err_NONE;
    switch (cmd) {
        case PF_Cmd_GLOBAL_SETUP:
            out->my_version = PF_VERSION(2, 1, 0, PF_Stage_BETA, 7);
            // Custom UI is announced at global setup, before the parameters register their UI.
            out->out_flags = PF_OutFlag_CUSTOM_UI;
            out->out_flags2 = PF_OutFlag2_SUPPORTS_SMART_RENDER;
            break;
        case PF_Cmd_ABOUT:
            std::strcpy(out->return_msg, "Fake\rEffect");
            break;
        case PF_Cmd_PARAMS_SETUP:
            err = paramsSetup(in, out);
            break;
        case PF_Cmd_ARBITRARY_CALLBACK:
            err = arbitrary(in, static_cast<PF_ArbParamsExtra*>(extra));
            break;
        case PF_Cmd_SEQUENCE_SETUP:
        case PF_Cmd_SEQUENCE_RESETUP:
        case PF_Cmd_SEQUENCE_FLATTEN:
        case PF_Cmd_SEQUENCE_SETDOWN:
            err = sequence(cmd, in, out);
            break;
        default:
            break;
    }
    if (err == PF_Err_NONE && hook) err = hook(cmd, in, out, params, extra);
    return err;
}

}  // namespace fake

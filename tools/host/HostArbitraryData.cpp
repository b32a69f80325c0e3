// Host: arbitrary-data parameters, through the effect's arbitrary-data command.

#include "Host.h"

#include <stdexcept>

namespace fmrhost {

namespace {

// Returns the refcon stored in the parameter's arbitrary-data definition. Each wrapper below puts
// it into its callback parameters, so the effect gets back the value recorded for that parameter.
intptr_t refconOf(const PF_ParamDef& def) { return def.u.arb_d.refconPV; }

}  // namespace

// ---- arbitrary data ----------------------------------------------------------------------------

PF_Err Host::arbitrary(EffectInstance* fx, int32_t index, PF_ArbParamsExtra& extra) {
    // `at` throws std::out_of_range for an index past the end. A negative index becomes a huge
    // size_t and throws as well.
    const PF_ParamDef& def = params_.at(size_t(index)).def;
    // A parameter of any other type is a caller error, so it throws instead of returning a PF_Err.
    if (def.param_type != PF_Param_ARBITRARY_DATA)
        throw std::invalid_argument("parameter " + std::to_string(index) +
                                    " holds no arbitrary data");
    // The definition's id goes into every request, so the effect can tell which arbitrary
    // parameter is meant.
    extra.id = def.u.arb_d.id;
    extra.pad = 0;
    // Only NEW, COPY, UNFLATTEN and INTERP produce a handle. For the other functions `made` stays
    // null and the handle check after dispatch is skipped.
    PF_ArbitraryH* made = nullptr;
    switch (extra.which_function) {
        case PF_Arbitrary_NEW_FUNC:
            made = extra.u.new_func_params.out_arbPH;
            break;
        case PF_Arbitrary_COPY_FUNC:
            made = extra.u.copy_func_params.out_arbPH;
            break;
        case PF_Arbitrary_UNFLATTEN_FUNC:
            made = extra.u.unflatten_func_params.out_arbPH;
            break;
        case PF_Arbitrary_INTERP_FUNC:
            made = extra.u.interp_func_params.out_arbPH;
            break;
        default:
            break;
    }
    // The out slot is cleared before dispatch. A callback that succeeds without writing then
    // leaves null, and the check below never inspects a leftover value.
    if (made) *made = nullptr;
    const PF_Err err = dispatch(PF_Cmd_ARBITRARY_CALLBACK, fx, &extra, nullptr);
    // A new handle that `handles_` does not know is only recorded as a problem. The handle stays
    // in *out and the effect's error code is still returned.
    if (made && *made && !handles_.isLive(*made))
        problem("arbitrary-data callback " + std::to_string(extra.which_function) +
                " returned a handle the host never made");
    return err;
}

// Each wrapper zero-initialises the request, sets which_function and its union member, and
// dispatches with no effect instance.
PF_Err Host::arbNew(int32_t index, PF_ArbitraryH* out) {
    PF_ArbParamsExtra e{};
    e.which_function = PF_Arbitrary_NEW_FUNC;
    e.u.new_func_params = PF_ArbNewFuncParams{refconOf(paramDef(index)), out};
    return arbitrary(nullptr, index, e);
}

PF_Err Host::arbDispose(int32_t index, PF_ArbitraryH h) {
    PF_ArbParamsExtra e{};
    e.which_function = PF_Arbitrary_DISPOSE_FUNC;
    e.u.dispose_func_params = PF_ArbDisposeFuncParams{refconOf(paramDef(index)), h};
    return arbitrary(nullptr, index, e);
}

PF_Err Host::arbCopy(int32_t index, PF_ArbitraryH src, PF_ArbitraryH* out) {
    PF_ArbParamsExtra e{};
    e.which_function = PF_Arbitrary_COPY_FUNC;
    e.u.copy_func_params = PF_ArbCopyFuncParams{refconOf(paramDef(index)), src, out};
    return arbitrary(nullptr, index, e);
}

PF_Err Host::arbFlatSize(int32_t index, PF_ArbitraryH h, A_u_long* size) {
    PF_ArbParamsExtra e{};
    e.which_function = PF_Arbitrary_FLAT_SIZE_FUNC;
    e.u.flat_size_func_params = PF_ArbFlatSizeFuncParams{refconOf(paramDef(index)), h, size};
    return arbitrary(nullptr, index, e);
}

PF_Err Host::arbFlatten(int32_t index, PF_ArbitraryH h, void* buffer, A_u_long size) {
    PF_ArbParamsExtra e{};
    e.which_function = PF_Arbitrary_FLATTEN_FUNC;
    // In this aggregate the size comes before the buffer, the reverse of this method's parameter
    // order.
    e.u.flatten_func_params = PF_ArbFlattenFuncParams{refconOf(paramDef(index)), h, size, buffer};
    return arbitrary(nullptr, index, e);
}

PF_Err Host::arbUnflatten(int32_t index, const void* data, A_u_long size, PF_ArbitraryH* out) {
    PF_ArbParamsExtra e{};
    e.which_function = PF_Arbitrary_UNFLATTEN_FUNC;
    e.u.unflatten_func_params =
        PF_ArbUnflattenFuncParams{refconOf(paramDef(index)), size, data, out};
    return arbitrary(nullptr, index, e);
}

PF_Err Host::arbInterp(int32_t index, PF_ArbitraryH left, PF_ArbitraryH right, double t,
                       PF_ArbitraryH* out) {
    PF_ArbParamsExtra e{};
    e.which_function = PF_Arbitrary_INTERP_FUNC;
    e.u.interp_func_params = PF_ArbInterpFuncParams{refconOf(paramDef(index)), left, right, t, out};
    return arbitrary(nullptr, index, e);
}

PF_Err Host::arbCompare(int32_t index, PF_ArbitraryH a, PF_ArbitraryH b,
                        PF_ArbCompareResult* result) {
    PF_ArbParamsExtra e{};
    e.which_function = PF_Arbitrary_COMPARE_FUNC;
    e.u.compare_func_params = PF_ArbCompareFuncParams{refconOf(paramDef(index)), a, b, result};
    return arbitrary(nullptr, index, e);
}

// The flattened size is asked first and a buffer of exactly that size is handed to FLATTEN. *bytes
// is replaced only when both steps succeed. A null `bytes` still runs the flatten and drops the
// result.
PF_Err Host::arbFlattenToBytes(int32_t index, PF_ArbitraryH h, std::vector<uint8_t>* bytes) {
    A_u_long size = 0;
    PF_Err err = arbFlatSize(index, h, &size);
    if (err != PF_Err_NONE) return err;
    std::vector<uint8_t> buffer(size);
    err = arbFlatten(index, h, buffer.data(), size);
    if (err == PF_Err_NONE && bytes) *bytes = std::move(buffer);
    return err;
}

// Assigning a different handle disposes the slot's previous one through the effect. Reassigning
// the same handle leaves it alone, so it is not freed while still in use. A null `h` disposes the
// old value and empties the slot.
void Host::setArbitraryValue(EffectInstance& fx, int32_t index, PF_ArbitraryH h) {
    EffectInstance::Slot& slot = fx.slots_.at(size_t(index));
    if (slot.arb && slot.arb != h) arbDispose(index, slot.arb);
    slot.arb = h;
}

}  // namespace fmrhost

/*
 * Answers the host's arbitrary-data selectors for gradient values kept behind host handles.
 * ArbitraryCallback drops any request whose selector lies outside the range from new to scan or
 * whose refcon is outside RefconDensityColor to RefconFuelColor. It only logs the print and scan
 * selectors and passes each other selector to its own helper, along with the handle suite taken
 * from in_data's basic suite. Every helper that makes a value builds a ColorGradient in a
 * unique_ptr and gives it to publish, which passes ownership to a new handle only once that handle
 * exists. A handle with no gradient behind it sizes and flattens as an empty gradient.
 */
#include "effect/ArbitraryCallback.h"

#include <cstdint>
#include <memory>

#include "model/ColorGradient.h"
#include "model/GradientHandle.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
#include "runtime/Log.h"

namespace {

using GradientPtr = std::unique_ptr<ColorGradient>;

// Hands a finished gradient to a new handle in *out. The gradient is freed when the
// host has no handle for it, so nothing half-made is left behind.
PF_Err publish(const PF_HandleSuite1* suite, GradientPtr gradient, PF_ArbitraryH* out) {
    // The handle is made from the raw pointer while the unique_ptr still owns the gradient, so if
    // handle creation fails the gradient is freed when the unique_ptr goes out of scope.
    PF_Handle handle = newGradientHandle(suite, gradient.get());
    if (!handle) {
        return PF_Err_OUT_OF_MEMORY;
    }
    // Ownership is released only after the handle exists; from here the gradient is freed through
    // disposeValue.
    gradient.release();
    *out = handle;
    return PF_Err_NONE;
}

PF_Err newValue(const PF_HandleSuite1* suite, PF_ArbNewFuncParams& p) {
    // A null out pointer is reported as damage rather than written through; a new value is an
    // empty gradient.
    if (!p.out_arbPH) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    return publish(suite, std::make_unique<ColorGradient>(), p.out_arbPH);
}

PF_Err disposeValue(const PF_HandleSuite1* suite, PF_ArbDisposeFuncParams& p) {
    // Disposing of no handle succeeds and does nothing.
    if (!p.arbH) return PF_Err_NONE;
    // The gradient is deleted before the handle that holds it is freed, and arbH is cleared
    // afterwards.
    delete gradientFromHandle(suite, p.arbH);
    suite->host_dispose_handle(p.arbH);
    p.arbH = nullptr;
    return PF_Err_NONE;
}

PF_Err copyValue(const PF_HandleSuite1* suite, PF_ArbCopyFuncParams& p) {
    if (!p.out_arbPH) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    // A source handle with no gradient behind it is reported as out of memory, not as damage, and
    // nothing is published.
    const ColorGradient* source = gradientFromHandle(suite, p.src_arbH);
    if (!source) {
        return PF_Err_OUT_OF_MEMORY;
    }
    auto copy = std::make_unique<ColorGradient>();
    // The copy is built by appending the source's keys to a fresh empty gradient.
    copy->appendCopyOf(*source);
    return publish(suite, std::move(copy), p.out_arbPH);
}

// A null gradient counts as zero keys, so flatSize and flatten agree on the size of a missing
// value.
uint64_t flatSizeOf(const ColorGradient* gradient) {
    return GradientFlat::flatSize(gradient ? gradient->count : 0);
}

PF_Err flatSize(const PF_HandleSuite1* suite, PF_ArbFlatSizeFuncParams& p) {
    if (!p.out_sizePLu) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    // No value flattens as an empty gradient.
    const uint64_t size = flatSizeOf(gradientFromHandle(suite, p.arbH));
    // The size is checked against UINT32_MAX before the cast to A_u_long, so a larger size is
    // refused instead of being cut short.
    if (size > UINT32_MAX) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    *p.out_sizePLu = static_cast<A_u_long>(size);
    return PF_Err_NONE;
}

PF_Err flatten(const PF_HandleSuite1* suite, PF_ArbFlattenFuncParams& p) {
    const ColorGradient* gradient = gradientFromHandle(suite, p.arbH);
    // The buffer must be exactly the size flatSizeOf gives for the same gradient; a larger buffer
    // is refused too.
    if (!p.flat_dataPV || p.buf_sizeLu != flatSizeOf(gradient)) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    auto* out = static_cast<uint8_t*>(p.flat_dataPV);
    if (gradient) {
        GradientFlat::write(*gradient, out);
    } else {
        // A missing gradient is written as an empty one, which matches the size that
        // flatSizeOf(nullptr) reported.
        const ColorGradient empty;
        GradientFlat::write(empty, out);
    }
    return PF_Err_NONE;
}

PF_Err unflatten(const PF_HandleSuite1* suite, PF_ArbUnflattenFuncParams& p) {
    // An empty buffer may come with null data; GradientFlat::read then decides whether zero bytes
    // make a valid gradient.
    if (!p.out_arbPH || (p.buf_sizeLu > 0 && !p.flat_dataPV)) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    auto gradient = std::make_unique<ColorGradient>();
    const auto result =
        GradientFlat::read(static_cast<const uint8_t*>(p.flat_dataPV), p.buf_sizeLu, *gradient);
    // On any result other than Ok, the unique_ptr frees the partly read gradient and nothing is
    // published.
    if (result != GradientFlat::ReadResult::Ok) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    return publish(suite, std::move(gradient), p.out_arbPH);
}

PF_Err interpolate(const PF_HandleSuite1* suite, PF_ArbInterpFuncParams& p) {
    if (!p.out_arbPH) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    const ColorGradient* left = gradientFromHandle(suite, p.left_arbH);
    const ColorGradient* right = gradientFromHandle(suite, p.right_arbH);
    auto result = std::make_unique<ColorGradient>();
    if (left && right) {
        // The host's tF is narrowed to float as the blend factor between left and right.
        interpolateGradients(*left, *right, static_cast<float>(p.tF), *result);
    } else if (left || right) {
        // With one side missing there is nothing to blend with: keep the side present.
        result->appendCopyOf(left ? *left : *right);
    }
    return publish(suite, std::move(result), p.out_arbPH);
}

bool sameKey(const ColorGradientKey& a, const ColorGradientKey& b) {
    return a.position == b.position && a.red == b.red && a.green == b.green && a.blue == b.blue &&
           a.alpha == b.alpha;
}

// Two null handles, or two handles with no gradients, compare equal, and a null on just one side
// compares unequal. Otherwise the key counts are compared first, then the keys pair by pair in
// list order.
PF_Err compare(const PF_HandleSuite1* suite, PF_ArbCompareFuncParams& p) {
    if (!p.out_resultP) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    PF_ArbCompareResult& result = *p.out_resultP;
    if (!p.a_arbH || !p.b_arbH) {
        result = (!p.a_arbH && !p.b_arbH) ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
        return PF_Err_NONE;
    }
    const ColorGradient* a = gradientFromHandle(suite, p.a_arbH);
    const ColorGradient* b = gradientFromHandle(suite, p.b_arbH);
    if (!a || !b) {
        result = (!a && !b) ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
        return PF_Err_NONE;
    }
    result = PF_ArbCompare_EQUAL;
    if (a->count != b->count) {
        result = PF_ArbCompare_NOT_EQUAL;
        return PF_Err_NONE;
    }
    const ColorGradientKey* ka = a->first;
    const ColorGradientKey* kb = b->first;
    // The walk stops at the end of the shorter list. The check after the loop makes lists whose
    // linked lengths differ compare unequal even when their counts matched.
    for (; ka && kb; ka = ka->next, kb = kb->next) {
        if (!sameKey(*ka, *kb)) {
            result = PF_ArbCompare_NOT_EQUAL;
            return PF_Err_NONE;
        }
    }
    if (ka || kb) {
        result = PF_ArbCompare_NOT_EQUAL;
    }
    return PF_Err_NONE;
}

void logSelector(const char* what, A_short id) {
    fmr::logLine(fmr::logDebug, what, static_cast<long long>(id));
}

}  // namespace

PF_Err ArbitraryCallback(PF_InData* in_data, PF_ArbParamsExtra* extra) {
    // The suite handler is built before any check, and a null in_data gives it a null basic suite.
    HostSuiteHandler suites(in_data ? in_data->pica_basicP : nullptr);
    if (!extra || extra->which_function < PF_Arbitrary_NEW_FUNC ||
        extra->which_function > PF_Arbitrary_SCAN_FUNC) {
        return PF_Err_NONE;
    }
    // Every selector's arguments begin with the refcon.
    const intptr_t refcon = extra->u.new_func_params.refconPV;
    // A refcon outside the colour range is answered with no error and no action.
    if (refcon < RefconDensityColor || refcon > RefconFuelColor) {
        return PF_Err_NONE;
    }
    switch (extra->which_function) {
        // Print, print size and scan only log the parameter id; they fill in no text and no size.
        case PF_Arbitrary_PRINT_SIZE_FUNC:
            logSelector("PF_Arbitrary_PRINT_SIZE_FUNC ", extra->id);
            return PF_Err_NONE;
        case PF_Arbitrary_PRINT_FUNC:
            logSelector("PF_Arbitrary_PRINT_FUNC ", extra->id);
            return PF_Err_NONE;
        case PF_Arbitrary_SCAN_FUNC:
            logSelector("PF_Arbitrary_SCAN_FUNC ", extra->id);
            return PF_Err_NONE;
        default:
            break;
    }
    // The handle suite is fetched only for the selectors that use handles.
    const PF_HandleSuite1* handles = suites.handleSuite();
    switch (extra->which_function) {
        case PF_Arbitrary_NEW_FUNC:
            return newValue(handles, extra->u.new_func_params);
        case PF_Arbitrary_DISPOSE_FUNC:
            return disposeValue(handles, extra->u.dispose_func_params);
        case PF_Arbitrary_COPY_FUNC:
            return copyValue(handles, extra->u.copy_func_params);
        case PF_Arbitrary_FLAT_SIZE_FUNC:
            return flatSize(handles, extra->u.flat_size_func_params);
        case PF_Arbitrary_FLATTEN_FUNC:
            return flatten(handles, extra->u.flatten_func_params);
        case PF_Arbitrary_UNFLATTEN_FUNC:
            return unflatten(handles, extra->u.unflatten_func_params);
        case PF_Arbitrary_INTERP_FUNC:
            return interpolate(handles, extra->u.interp_func_params);
        case PF_Arbitrary_COMPARE_FUNC:
            return compare(handles, extra->u.compare_func_params);
        default:
            return PF_Err_NONE;
    }
}

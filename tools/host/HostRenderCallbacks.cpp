// Host: the smart-render callbacks (layer and output check-out).

#include "Host.h"

#include <algorithm>
#include <cstring>

namespace fmrhost {

// ---- smart render callbacks
// -------------------------------------------------------------------------

PF_Err Host::cbCheckoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long id,
                             const PF_RenderRequest* req, A_long time, A_long step, A_u_long scale,
                             PF_CheckoutResult* result) {
    checkThread("checkout_layer");
    EffectInstance* fx = instanceOf(ref, "checkout_layer");
    // A zero scale is refused here because cbCheckoutLayerPixels later divides the stored time by
    // it.
    if (!fx || !req || !result || scale == 0) return PF_Err_BAD_CALLBACK_PARAM;
    // Only a layer parameter can be checked out, and index 0 must pass this check as well.
    if (index < 0 || index >= paramCount() ||
        params_[size_t(index)].def.param_type != PF_Param_LAYER)
        return PF_Err_INVALID_INDEX;
    // A checkout id can be used once per instance. A repeat is reported and refused, leaving the
    // first request untouched.
    if (fx->layerRequests_.count(id)) {
        problem("checkout_layer with checkout id " + std::to_string(id) + " used twice");
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    // The request is stored with no pixels and pixelsOut false. cbCheckoutLayerPixels later takes
    // its index, time and scale from here.
    fx->layerRequests_[id] = EffectInstance::LayerRequest{index, time, step, scale, nullptr, false};
    // The result is zeroed first, so a layer id the project does not know leaves empty rectangles
    // and a zero reference size while the call still succeeds.
    std::memset(result, 0, sizeof *result);
    result->par = PF_RationalScale{1, 1};
    // Index 0 stands for the layer the effect is applied to. Any other index is resolved through
    // the layer that parameter points at.
    const int32_t layerId = index == 0 ? fx->layerId() : fx->layerOf(index);
    if (project_.layer(layerId)) {
        A_long w = 0, h = 0;
        layerSize(layerId, &w, &h);
        // The size reported is after the same render request's downsampling that
        // cbCheckoutLayerPixels applies to the pixels.
        downsampleSize(fx->renderRequest_, &w, &h);
        result->result_rect = PF_LRect{0, 0, w, h};
        result->max_result_rect = result->result_rect;
        result->ref_width = w;
        result->ref_height = h;
    }
    return PF_Err_NONE;
}

PF_Err Host::cbCheckoutLayerPixels(PF_ProgPtr ref, A_long id, PF_EffectWorld** pixels) {
    checkThread("checkout_layer_pixels");
    EffectInstance* fx = instanceOf(ref, "checkout_layer_pixels");
    if (!fx || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
    *pixels = nullptr;
    auto it = fx->layerRequests_.find(id);
    // Pixels exist only for an id that cbCheckoutLayer recorded.
    if (it == fx->layerRequests_.end()) {
        problem("checkout_layer_pixels of checkout id " + std::to_string(id) +
                ", which was never checked out");
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    EffectInstance::LayerRequest& r = it->second;
    const int32_t layerId = r.index == 0 ? fx->layerId() : fx->layerOf(r.index);
    try {
        // The time in seconds is time / scale, e.g. time 50 at scale 25 gives 2.0 s.
        r.pixels = layerWorld(layerId, double(r.time) / double(r.scale), fx->renderRequest_.depth);
        const RenderRequest& q = fx->renderRequest_;
        // A factor is whole when num equals den, e.g. {1,1}. Any other factor on either axis
        // replaces r.pixels with a smaller copy.
        const auto whole = [](PF_RationalScale f) { return int64_t(f.num) == int64_t(f.den); };
        if (r.pixels && !(whole(q.downsampleX) && whole(q.downsampleY)))
            r.pixels = r.pixels->downsampled(q.downsampleX, q.downsampleY);
    } catch (const std::exception& e) {
        problem(std::string("layer ") + std::to_string(layerId) + " cannot be read: " + e.what());
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    // layerWorld may give no world, in which case the call still succeeds with *pixels null. The
    // request keeps ownership of the world, so the pointer stays valid until checkin.
    r.pixelsOut = r.pixels != nullptr;
    *pixels = r.pixels ? r.pixels->def() : nullptr;
    return PF_Err_NONE;
}

PF_Err Host::cbCheckinLayerPixels(PF_ProgPtr ref, A_long id) {
    checkThread("checkin_layer_pixels");
    EffectInstance* fx = instanceOf(ref, "checkin_layer_pixels");
    if (!fx) return PF_Err_BAD_CALLBACK_PARAM;
    auto it = fx->layerRequests_.find(id);
    // Unlike the checkout calls, an unknown id here is refused without a reported problem.
    if (it == fx->layerRequests_.end()) return PF_Err_BAD_CALLBACK_PARAM;
    // The request stays in layerRequests_, so its id remains used and cannot be checked out again;
    // only the pixels are dropped.
    it->second.pixelsOut = false;
    it->second.pixels.reset();
    return PF_Err_NONE;
}

PF_Err Host::cbCheckoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
    checkThread("checkout_output");
    EffectInstance* fx = instanceOf(ref, "checkout_output");
    if (!fx || !output) return PF_Err_BAD_CALLBACK_PARAM;
    // The world is built on the first call only. Later calls return the same world, sized by the
    // request as it stood then.
    if (!fx->output_) {
        const RenderRequest& q = fx->renderRequest_;
        A_long w = 0, h = 0;
        layerSize(fx->layerId(), &w, &h);
        downsampleSize(q, &w, &h);
        // Without a requested rect the output covers the whole downsampled layer. A rect with
        // right below left gives width 0 through the max.
        const PF_LRect rect = q.rect.value_or(PF_LRect{0, 0, w, h});
        fx->output_ = std::make_unique<World>(std::max<A_long>(0, rect.right - rect.left),
                                              std::max<A_long>(0, rect.bottom - rect.top), q.depth,
                                              q.rowPadding, q.canary);
        // The origin places the world in layer coordinates: rect {100, 50, 300, 150} gives a 200 ×
        // 100 world whose origin is (100, 50).
        fx->output_->def()->origin_x = rect.left;
        fx->output_->def()->origin_y = rect.top;
    }
    *output = fx->output_->def();
    return PF_Err_NONE;
}

}  // namespace fmrhost

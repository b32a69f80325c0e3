// Host: commands sent to one instance (parameter changes, UI updates, events, renders).

#include "Host.h"

#include <stdexcept>
#include <string>

#include "HostCallbacks.h"

namespace fmrhost {

// ---- commands on an instance -----------------------------------------------------------------

PF_Err Host::send(EffectInstance& fx, PF_Cmd cmd, void* extra, PF_LayerDef* output) {
    // Any command goes straight to dispatch, with the caller's extra data and output world
    // unchanged.
    return dispatch(cmd, &fx, extra, output);
}

PF_Err Host::changeParam(EffectInstance& fx, int32_t index) {
    // The extra record carries only the index of the changed parameter.
    PF_UserChangedParamExtra extra{index};
    return dispatch(PF_Cmd_USER_CHANGED_PARAM, &fx, &extra, nullptr);
}

PF_Err Host::updateParamsUI(EffectInstance& fx) {
    return dispatch(PF_Cmd_UPDATE_PARAMS_UI, &fx, nullptr, nullptr);
}

PF_Err Host::event(EffectInstance& fx, PF_EventExtra& extra) {
    // The host's panel context fills contextH only when the caller left it null, so a context the
    // caller supplies is kept.
    if (!extra.contextH) extra.contextH = &panelContext_;
    return dispatch(PF_Cmd_EVENT, &fx, &extra, nullptr);
}

PF_EventExtra Host::makeEvent(PF_EventType type, PF_ParamIndex index, PF_Rect frame, A_short h,
                              A_short v) {
    // Value-initialised, so the union members this event type does not use stay zero.
    PF_EventExtra e{};
    e.e_type = type;
    e.effect_win.index = index;
    e.effect_win.area = frame;
    e.effect_win.current_frame = frame;
    // Clicks and drags share the do_click member and always report a single click.
    if (type == PF_Event_DO_CLICK || type == PF_Event_DRAG) {
        e.u.do_click.screen_point = PF_Point{v, h};
        e.u.do_click.num_clicks = 1;
    } else if (type == PF_Event_ADJUST_CURSOR) {
        e.u.adjust_cursor.screen_point = PF_Point{v, h};
    } else if (type == PF_Event_DRAW) {
        // A draw event asks for the whole frame to be redrawn.
        e.u.draw.update_rect = frame;
    }
    return e;
}

PF_Err Host::render(EffectInstance& fx, int64_t frame, int32_t depth,
                    std::unique_ptr<World>* output) {
    // The request keeps all its defaults except the bit depth.
    RenderRequest request;
    request.depth = depth;
    return render(fx, frame, request, output);
}

PF_Err Host::render(EffectInstance& fx, int64_t frame, const RenderRequest& request,
                    std::unique_ptr<World>* output) {
    // Both checks throw before any instance state changes, so a rejected request leaves fx
    // untouched.
    if (!World::validDepth(request.depth))
        throw std::invalid_argument("render depth must be 8, 16 or 32");
    if (request.downsampleX.num == 0 || request.downsampleX.den == 0 ||
        request.downsampleY.num == 0 || request.downsampleY.den == 0)
        throw std::invalid_argument("downsample factor of 0");
    // Checkouts, output and the pre-render answer left from an earlier render are cleared.
    // rendering_ stays true across both dispatches.
    fx.setCurrentFrame(frame);
    fx.layerRequests_.clear();
    fx.output_.reset();
    fx.renderRequest_ = request;
    fx.preRender_.reset();
    fx.rendering_ = true;
    A_long width = 0, height = 0;
    layerSize(fx.layerId(), &width, &height);
    // The layer size is scaled by the downsample factors; a 1920-wide layer at 1/2 becomes 960.
    downsampleSize(request, &width, &height);

    PF_PreRenderInput preIn{};
    // With no rectangle given, the request covers the whole downsampled layer.
    preIn.output_request.rect = request.rect.value_or(PF_LRect{0, 0, width, height});
    preIn.output_request.field = PF_Field_FRAME;
    preIn.output_request.channel_mask = PF_ChannelMask_ARGB;
    preIn.bitdepth = A_short(request.depth);
    PF_PreRenderOutput preOut{};
    PF_PreRenderCallbacks preCb = callbacks::preRender();
    PF_PreRenderExtra pre{&preIn, &preOut, &preCb};
    PF_Err err = dispatch(PF_Cmd_SMART_PRE_RENDER, &fx, &pre, nullptr);
    // Smart render runs only after a successful pre-render, and it receives the effect's own
    // pre_render_data.
    if (err == PF_Err_NONE) {
        keepPreRenderAnswer(fx, preOut);
        PF_SmartRenderInput in{};
        in.output_request = preIn.output_request;
        in.bitdepth = A_short(request.depth);
        in.pre_render_data = preOut.pre_render_data;
        PF_SmartRenderCallbacks cb = callbacks::smartRender();
        PF_SmartRenderExtra extra{&in, &cb};
        err = dispatch(PF_Cmd_SMART_RENDER, &fx, &extra, nullptr);
    }
    // The flag is cleared and the pre-render data is deleted whether or not smart render ran or
    // failed.
    fx.rendering_ = false;
    if (preOut.pre_render_data && preOut.delete_pre_render_data_func)
        preOut.delete_pre_render_data_func(preOut.pre_render_data);
    // Any request whose pixels were never checked in is reported. The list is then cleared, so
    // none carry over to the next render.
    for (const auto& [id, request] : fx.layerRequests_)
        if (request.pixelsOut)
            problem("layer pixels of checkout id " + std::to_string(id) +
                    " not checked in after smart render");
    fx.layerRequests_.clear();
    // The output moves to the caller only if one was asked for; otherwise it is dropped.
    if (output) *output = std::move(fx.output_);
    fx.output_.reset();
    return err;
}

namespace {

std::string rectText(const PF_LRect& r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " +
           std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

// A zero width or zero height counts as empty, as does an inverted rectangle.
bool emptyRect(const PF_LRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Edges are inclusive, so a rectangle contains itself.
bool contains(const PF_LRect& outer, const PF_LRect& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

}  // namespace

void Host::keepPreRenderAnswer(EffectInstance& fx, const PF_PreRenderOutput& answer) {
    // The answer is stored even when the checks below report it.
    fx.preRender_ = PreRenderAnswer{answer.result_rect, answer.max_result_rect, answer.solid != 0,
                                    answer.flags};
    bool wellFormed = true;
    // Only inverted edges count as malformed. Equal edges (an empty rectangle) pass.
    for (const PF_LRect* r : {&answer.result_rect, &answer.max_result_rect})
        if (r->right < r->left || r->bottom < r->top) {
            problem("smart pre-render answered the malformed rectangle " + rectText(*r));
            wellFormed = false;
        }
    // The result may be empty (nothing to draw); otherwise the maximum result holds it,
    // whatever the effect renders at other times.
    if (wellFormed && !emptyRect(answer.result_rect) &&
        !contains(answer.max_result_rect, answer.result_rect))
        problem("smart pre-render's result rectangle " + rectText(answer.result_rect) +
                " lies outside its maximum result rectangle " + rectText(answer.max_result_rect));
}

// The products are formed in 64 bits and then divided, truncating: 1921 × 1/2 gives 960.
void Host::downsampleSize(const RenderRequest& request, A_long* width, A_long* height) {
    *width = A_long(int64_t(*width) * request.downsampleX.num / int64_t(request.downsampleX.den));
    *height = A_long(int64_t(*height) * request.downsampleY.num / int64_t(request.downsampleY.den));
}

}  // namespace fmrhost

// Host: the parameter callbacks (check-out and check-in, adding parameters, abort,
// custom UI).

#include "Host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "HostCallbacks.h"

namespace fmrhost {

namespace {

// These are the only types add_param accepts; any other type gets PF_Err_UNRECOGNIZED_PARAM_TYPE.
bool knownParamType(PF_ParamType t) {
    switch (t) {
        case PF_Param_LAYER:
        case PF_Param_CHECKBOX:
        case PF_Param_POPUP:
        case PF_Param_FLOAT_SLIDER:
        case PF_Param_ARBITRARY_DATA:
        case PF_Param_GROUP_START:
        case PF_Param_GROUP_END:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- parameter callbacks
// ---------------------------------------------------------------------------

EffectInstance* Host::instanceOf(PF_ProgPtr ref, const char* what) {
    // A reference counts only if it carries the magic value and names this host. A valid reference
    // outside an instance command is reported but still returns null.
    const auto* r = reinterpret_cast<const EffectRef*>(ref);
    if (!r || r->magic != kEffectRefMagic || r->host != this) {
        problem(std::string(what) + " with an effect reference of another host");
        return nullptr;
    }
    if (!r->instance) problem(std::string(what) + " outside an effect instance's command");
    return r->instance;
}

std::shared_ptr<World> Host::layerWorld(int32_t layerId, double seconds, int32_t depth) const {
    // The small epsilon keeps a time that should land exactly on a frame from flooring to the
    // frame before it when the float result falls just short, such as 1.9999999 instead of 2.
    const double frames = seconds * double(project_.timeScale) / double(project_.timeStep);
    const int64_t frame = int64_t(std::floor(frames + 1e-9));
    // Frames prepared earlier are served from the cache, keyed by layer, frame and depth; anything
    // else is drawn on demand.
    const auto ready = readyLayers_.find({layerId, frame, depth});
    if (ready != readyLayers_.end()) return ready->second;
    return drawLayer(layerId, frame, depth);
}

std::shared_ptr<World> Host::drawLayer(int32_t layerId, int64_t frame, int32_t depth) const {
    const ProjectLayer* layer = project_.layer(layerId);
    // There is no image when the layer is unknown or has no source.
    if (!layer || !layer->source) return nullptr;
    const RgbaImage image = layer->source->frame(frame);
    auto world = std::make_shared<World>(image.width, image.height, depth);
    world->fill(image);
    return world;
}

void Host::prepareLayers(int64_t first, int64_t count) {
    // Every layer is drawn for frames first to first+count-1 at the project depth, the same depth
    // checkout uses, so later checkouts find them.
    for (const ProjectLayer& layer : project_.layers)
        for (int64_t frame = first; frame < first + count; ++frame)
            readyLayers_[{layer.id, frame, project_.bitDepth}] =
                drawLayer(layer.id, frame, project_.bitDepth);
}

PF_Err Host::cbCheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step,
                             A_u_long scale, PF_ParamDef* param) {
    checkThread("checkout_param");
    EffectInstance* fx = instanceOf(ref, "checkout_param");
    // A zero scale is rejected before it is used as a divisor.
    if (!fx || !param || scale == 0) return PF_Err_BAD_CALLBACK_PARAM;
    (void)step;
    if (index < 0 || index >= paramCount()) return PF_Err_INVALID_INDEX;
    const double seconds = double(time) / double(scale);
    fillParamDef(*fx, index, seconds, param);
    // The id is taken from the stored definition, not from what fillParamDef wrote.
    param->uu.id = params_[size_t(index)].def.uu.id;
    EffectInstance::Checkout c{param, index, param->uu.id, nullptr};
    if (params_[size_t(index)].def.param_type == PF_Param_LAYER) {
        // Index 0 reads the effect's own layer; other layer parameters read the layer chosen in
        // this instance.
        const int32_t layerId = index == 0 ? fx->layerId() : fx->layerOf(index);
        try {
            // Errors reading the source become an error code, so no exception crosses into the
            // effect.
            c.world = layerWorld(layerId, seconds, project_.bitDepth);
        } catch (const std::exception& e) {
            problem(std::string("layer ") + std::to_string(layerId) +
                    " cannot be read: " + e.what());
            return PF_Err_INTERNAL_STRUCT_DAMAGED;
        }
        if (c.world) {
            // The layer fields are replaced by the world's, but the default that fillParamDef
            // wrote is kept.
            const A_long dephault = param->u.ld.dephault;
            param->u.ld = *c.world->def();
            param->u.ld.dephault = dephault;
        }
    }
    // Each checkout is recorded until a matching checkin removes it; render reports any still
    // open.
    fx->checkouts_.push_back(std::move(c));
    return PF_Err_NONE;
}

PF_Err Host::cbCheckinParam(PF_ProgPtr ref, PF_ParamDef* param) {
    checkThread("checkin_param");
    EffectInstance* fx = instanceOf(ref, "checkin_param");
    if (!fx || !param) return PF_Err_BAD_CALLBACK_PARAM;
    auto& list = fx->checkouts_;
    // Matching tries the same record address first, then (for layers) the same pixel data, then a
    // copy with the same id and type. Only one entry is removed per call.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const EffectInstance::Checkout& c) { return c.where == param; });
    if (it == list.end() && param->param_type == PF_Param_LAYER && param->u.ld.data)
        it = std::find_if(list.begin(), list.end(), [&](const EffectInstance::Checkout& c) {
            return c.world && c.world->def()->data == param->u.ld.data;
        });
    if (it == list.end())  // a copy of the record: match by id
        it = std::find_if(list.begin(), list.end(), [&](const EffectInstance::Checkout& c) {
            return c.id == param->uu.id &&
                   params_[size_t(c.index)].def.param_type == param->param_type &&
                   (param->param_type != PF_Param_LAYER || !c.world);
        });
    if (it == list.end()) {
        problem("checkin_param of a parameter that is not checked out");
        return PF_Err_BAD_CALLBACK_PARAM;
    }
    list.erase(it);
    return PF_Err_NONE;
}

PF_Err Host::cbAddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    checkThread("add_param");
    (void)ref;
    // Parameters can only be added while PF_Cmd_PARAMS_SETUP is being dispatched.
    if (currentCmd_ != PF_Cmd_PARAMS_SETUP) {
        problem("add_param outside parameter set-up");
        return PF_Err_INVALID_CALLBACK;
    }
    if (!def) return PF_Err_BAD_CALLBACK_PARAM;
    // Only -1 or the next free index is accepted, so parameters are only ever appended.
    if (index != -1 && index != paramCount()) return PF_Err_INVALID_INDEX;
    if (!knownParamType(def->param_type)) return PF_Err_UNRECOGNIZED_PARAM_TYPE;
    ParamInfo info;
    info.def = *def;
    // The name is cut at its maximum length, so it always ends in a terminator.
    info.def.name[PF_MAX_EFFECT_PARAM_NAME_LEN] = '\0';
    // Texts are copied: the effect's pointers need not outlive the command.
    if (def->param_type == PF_Param_POPUP) {
        if (def->u.pd.names) info.popupItems = def->u.pd.names;
        // The pointer is cleared in the stored copy, so nothing keeps the effect's text after the
        // command.
        info.def.u.pd.names = nullptr;
    } else if (def->param_type == PF_Param_CHECKBOX) {
        if (def->u.bd.nameptr) info.checkLabel = def->u.bd.nameptr;
        info.def.u.bd.nameptr = nullptr;
    } else if (def->param_type == PF_Param_ARBITRARY_DATA) {
        // A default handle must be one that is live in the host's handle table.
        if (def->u.arb_d.dephault && !handles_.isLive(def->u.arb_d.dephault))
            problem("parameter " + std::to_string(paramCount()) +
                    " has a default handle the host never made");
        if (def->u.arb_d.value)
            problem("parameter " + std::to_string(paramCount()) + " declares a value handle");
    }
    params_.push_back(std::move(info));
    return PF_Err_NONE;
}

PF_Err Host::cbAbort(PF_ProgPtr ref) {
    checkThread("abort");
    (void)ref;
    // Returns a cancel code while userAbort_ is set, and no error otherwise.
    return userAbort_ ? PF_Interrupt_CANCEL : PF_Err_NONE;
}

PF_Err Host::cbRegisterUI(PF_ProgPtr ref, PF_CustomUIInfo* info) {
    checkThread("register_ui");
    (void)ref;
    if (!info) return PF_Err_BAD_CALLBACK_PARAM;
    // A later registration replaces an earlier one.
    customUI_ = *info;
    customUIRegistered_ = true;
    return PF_Err_NONE;
}

PF_Err Host::cbUpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
    checkThread("PF_UpdateParamUI");
    EffectInstance* fx = instanceOf(ref, "PF_UpdateParamUI");
    if (!fx || !def) return PF_Err_BAD_CALLBACK_PARAM;
    if (index < 0 || index >= paramCount()) return PF_Err_INVALID_INDEX;
    // at() throws if the instance has fewer slots than the index.
    EffectInstance::Slot& slot = fx->slots_.at(size_t(index));
    slot.uiFlags = def->ui_flags;
    // uiUpdates counts the updates made to each slot.
    ++slot.uiUpdates;
    return PF_Err_NONE;
}

PF_Err Host::cbCurrentState(PF_ProgPtr ref, PF_ParamIndex index, PF_State* state) {
    checkThread("PF_GetCurrentState");
    EffectInstance* fx = instanceOf(ref, "PF_GetCurrentState");
    if (!fx || !state) return PF_Err_BAD_CALLBACK_PARAM;
    if (index < 0 || index >= paramCount()) return PF_Err_INVALID_INDEX;
    *state = PF_State{};
    if (params_[size_t(index)].def.param_type != PF_Param_LAYER) return PF_Err_NONE;
    const int32_t layerId = index == 0 ? fx->layerId() : fx->layerOf(index);
    // The text joins the layer id with its source's JSON, so changing the source changes the state
    // even when the layer stays the same.
    std::string what = std::to_string(layerId);
    if (const ProjectLayer* layer = project_.layer(layerId); layer && layer->source)
        what += layer->source->toJson().dump();
    // Two FNV-1a lanes of 64 bits: which layer, and what it is made of.
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (const unsigned char c : what) {
        a = (a ^ c) * 0x100000001b3ull;
        b = ((b ^ c) * 0x100000001b3ull) ^ (a >> 29);
    }
    // Each 64-bit lane is split into two 32-bit words, low half first.
    state->reserved[0] = A_u_long(a);
    state->reserved[1] = A_u_long(a >> 32);
    state->reserved[2] = A_u_long(b);
    state->reserved[3] = A_u_long(b >> 32);
    return PF_Err_NONE;
}

}  // namespace fmrhost

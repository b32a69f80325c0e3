// Host: effect instances, their sequence data and their saved settings.

#include "Host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fmrhost {

// ---- instances -----------------------------------------------------------------------------

EffectInstance& Host::addInstance(int32_t layerId) {
    // Instances live behind unique_ptr, so the reference returned stays valid as the vector grows,
    // until destroyInstance erases the instance.
    instances_.push_back(std::make_unique<EffectInstance>(*this, layerId));
    EffectInstance& fx = *instances_.back();
    initInstanceValues(fx);
    return fx;
}

void Host::initInstanceValues(EffectInstance& fx) {
    // Each instance gets one slot per parameter, reset before it is filled from the definition
    // defaults.
    fx.slots_.assign(params_.size(), EffectInstance::Slot{});
    for (size_t i = 0; i < params_.size(); ++i) {
        const PF_ParamDef& def = params_[i].def;
        EffectInstance::Slot& slot = fx.slots_[i];
        slot.uiFlags = def.ui_flags;
        switch (def.param_type) {
            case PF_Param_FLOAT_SLIDER:
                slot.setting = ParamSetting::constant(def.u.fs_d.value);
                break;
            case PF_Param_POPUP:
                slot.setting = ParamSetting::constant(def.u.pd.value);
                break;
            case PF_Param_CHECKBOX:
                slot.setting = ParamSetting::constant(def.u.bd.value);
                break;
            case PF_Param_LAYER:
                // Index 0 refers to the instance's own layer. Other layer parameters start at 0,
                // meaning no layer chosen.
                slot.setting = ParamSetting::layerRef(i == 0 ? fx.layerId() : 0);
                break;
            case PF_Param_ARBITRARY_DATA:
                // A default value is copied into slot.arb through the effect's copy function. A
                // failure is only reported, and slot.arb may stay null.
                if (def.u.arb_d.dephault) {
                    PF_ArbParamsExtra e{};
                    e.which_function = PF_Arbitrary_COPY_FUNC;
                    e.u.copy_func_params =
                        PF_ArbCopyFuncParams{def.u.arb_d.refconPV, def.u.arb_d.dephault, &slot.arb};
                    if (arbitrary(&fx, int32_t(i), e) != PF_Err_NONE)
                        problem("copying the default of parameter " + std::to_string(i) +
                                " failed");
                }
                break;
            default:
                break;
        }
    }
}

// The pointers do not own their instances and stay valid only until the matching destroyInstance.
std::vector<EffectInstance*> Host::instances() {
    std::vector<EffectInstance*> out;
    for (auto& fx : instances_) out.push_back(fx.get());
    return out;
}

// The instance is kept and returned even when sequence set-up fails; the error comes back only
// through err.
EffectInstance& Host::createInstance(int32_t layerId, PF_Err* err) {
    EffectInstance& fx = addInstance(layerId);
    const PF_Err e = sequenceSetup(fx);
    if (err) *err = e;
    return fx;
}

EffectInstance& Host::openInstance(const EffectSettings& settings, PF_Err* err) {
    EffectInstance& fx = addInstance(settings.layer);
    // Saved values are matched by parameter id, not index. Unknown ids and mismatched kinds are
    // reported and skipped, leaving those slots at their defaults.
    for (const auto& [id, s] : settings.params) {
        const int32_t index = indexOfId(id);
        if (index < 0) {
            problem("the project sets parameter id " + std::to_string(id) +
                    ", which the effect does not have");
            continue;
        }
        const PF_ParamType type = params_[size_t(index)].def.param_type;
        const bool flat = s.kind == ParamSetting::Kind::Flat;
        const bool layer = s.kind == ParamSetting::Kind::Layer;
        // Flat data must go with an arbitrary parameter and a layer reference with a layer
        // parameter, and groups take no value. A Flat setting for a float slider, for example,
        // fails the first test and is skipped.
        if ((type == PF_Param_ARBITRARY_DATA) != flat || (type == PF_Param_LAYER) != layer ||
            type == PF_Param_GROUP_START || type == PF_Param_GROUP_END) {
            problem("the project's value for parameter id " + std::to_string(id) +
                    " does not fit its type");
            continue;
        }
        if (flat) {
            PF_ArbitraryH h = nullptr;
            const PF_Err e = arbUnflatten(index, s.flat.data(), A_u_long(s.flat.size()), &h);
            if (e != PF_Err_NONE) {
                problem("the effect refused the saved data of parameter id " + std::to_string(id) +
                        " (error " + std::to_string(e) + ")");
                // A handle the effect made before refusing is still disposed, so nothing is left
                // allocated.
                if (h) arbDispose(index, h);
                continue;
            }
            setArbitraryValue(fx, index, h);
        } else {
            fx.slots_[size_t(index)].setting = s;
        }
    }
    PF_Err e;
    // Saved sequence data goes through re-setup; without it the effect sets up afresh.
    if (settings.sequenceData)
        e = sequenceResetup(fx, *settings.sequenceData);
    else
        e = sequenceSetup(fx);
    if (err) *err = e;
    return fx;
}

PF_Err Host::sequenceSetup(EffectInstance& fx) {
    const PF_Err err = dispatch(PF_Cmd_SEQUENCE_SETUP, &fx, nullptr, nullptr);
    // After set-up, the effect's sequence data is read from the out data of this dispatch and
    // belongs to the effect.
    fx.sequenceData_ = lastOut_.sequence_data;
    fx.hostOwnsSequenceData_ = false;
    return err;
}

PF_Err Host::sequenceResetup(EffectInstance& fx, const std::vector<uint8_t>& flat) {
    // The saved bytes are copied into a new host handle. Empty data still gets a handle, and the
    // copy is skipped.
    PF_Handle h = handles_.create(flat.size());
    if (!h) throw std::runtime_error("out of memory for sequence data");
    if (!flat.empty()) std::memcpy(*h, flat.data(), flat.size());
    // A live handle the host already owned is disposed before it is replaced.
    if (fx.sequenceData_ && fx.hostOwnsSequenceData_ && handles_.isLive(fx.sequenceData_))
        handles_.dispose(fx.sequenceData_);
    fx.sequenceData_ = h;
    fx.hostOwnsSequenceData_ = true;
    return sequenceResetup(fx);
}

PF_Err Host::sequenceResetup(EffectInstance& fx) {
    // The handle and its ownership are read before the dispatch, which may replace the effect's
    // sequence data.
    PF_Handle old = fx.sequenceData_;
    const bool hostOwned = fx.hostOwnsSequenceData_;
    const PF_Err err = dispatch(PF_Cmd_SEQUENCE_RESETUP, &fx, nullptr, nullptr);
    fx.sequenceData_ = lastOut_.sequence_data;
    if (fx.sequenceData_ != old) {
        fx.hostOwnsSequenceData_ = false;
        // Flat data was the host's; once the effect has its own, the host lets it go. A
        // live handle the effect replaced is the effect's to dispose (leaks show).
        if (old && hostOwned && handles_.isLive(old)) handles_.dispose(old);
    }
    return err;
}

PF_Err Host::sequenceFlatten(EffectInstance& fx, std::vector<uint8_t>* flat) {
    const PF_Err err = dispatch(PF_Cmd_SEQUENCE_FLATTEN, &fx, nullptr, nullptr);
    // If flattening returns a different handle, the host owns it when it is non-null. If the
    // handle is unchanged, ownership stays as it was.
    if (lastOut_.sequence_data != fx.sequenceData_)
        fx.hostOwnsSequenceData_ = lastOut_.sequence_data != nullptr;
    fx.sequenceData_ = lastOut_.sequence_data;
    if (flat) {
        flat->clear();
        // The bytes are copied only from a live handle; otherwise flat is left empty.
        if (fx.sequenceData_ && handles_.isLive(fx.sequenceData_)) {
            const uint64_t size = handles_.size(fx.sequenceData_);
            const auto* block = static_cast<const uint8_t*>(*fx.sequenceData_);
            if (block) flat->assign(block, block + size);
        }
    }
    return err;
}

PF_Err Host::sequenceSetdown(EffectInstance& fx) {
    const PF_Err err = dispatch(PF_Cmd_SEQUENCE_SETDOWN, &fx, nullptr, nullptr);
    // After set-down the handle is forgotten even if the command failed.
    fx.sequenceData_ = nullptr;
    fx.hostOwnsSequenceData_ = false;
    return err;
}

void Host::destroyInstance(EffectInstance& fx) {
    // Set-down runs only when there is sequence data. Each arbitrary value is disposed through the
    // effect. Erasing the unique_ptr then destroys the instance, so fx must not be used
    // afterwards.
    if (fx.sequenceData_) sequenceSetdown(fx);
    for (size_t i = 0; i < fx.slots_.size(); ++i)
        if (fx.slots_[i].arb) {
            arbDispose(int32_t(i), fx.slots_[i].arb);
            fx.slots_[i].arb = nullptr;
        }
    instances_.erase(
        std::remove_if(instances_.begin(), instances_.end(),
                       [&](const std::unique_ptr<EffectInstance>& p) { return p.get() == &fx; }),
        instances_.end());
}

EffectSettings Host::captureSettings(EffectInstance& fx) {
    EffectSettings s;
    s.layer = fx.layerId();
    // Index 0, the input layer, is skipped; the instance's layer is saved in s.layer instead.
    for (size_t i = 1; i < params_.size(); ++i) {
        const PF_ParamDef& def = params_[i].def;
        const EffectInstance::Slot& slot = fx.slots_[i];
        switch (def.param_type) {
            case PF_Param_FLOAT_SLIDER:
            case PF_Param_POPUP:
            case PF_Param_CHECKBOX:
            case PF_Param_LAYER:
                // Values are keyed by parameter id, which is how openInstance looks them up again.
                s.params[def.uu.id] = slot.setting;
                break;
            case PF_Param_ARBITRARY_DATA:
                // An arbitrary parameter with no value, or one whose flattening fails, is left out
                // of the settings.
                if (slot.arb) {
                    std::vector<uint8_t> bytes;
                    if (arbFlattenToBytes(int32_t(i), slot.arb, &bytes) == PF_Err_NONE)
                        s.params[def.uu.id] = ParamSetting::flatData(std::move(bytes));
                    else
                        problem("flattening the value of parameter " + std::to_string(i) +
                                " failed");
                }
                break;
            default:
                break;
        }
    }
    return s;
}

EffectSettings Host::saveInstance(EffectInstance& fx, PF_Err* err) {
    EffectSettings s = captureSettings(fx);
    std::vector<uint8_t> flat;
    const PF_Err e = sequenceFlatten(fx, &flat);
    // Sequence data is saved only when flattening succeeded and the instance still holds data
    // afterwards.
    if (e == PF_Err_NONE && fx.sequenceData()) s.sequenceData = std::move(flat);
    if (err) *err = e;
    return s;
}

}  // namespace fmrhost

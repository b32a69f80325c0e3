/*
 * Stores and evaluates the host's parameter values for one instance. The setters replace a slot's
 * ParamSetting, and valueAt reads it at a time in seconds. Every access goes through slots_.at, so
 * an index outside the slots throws std::out_of_range.
 */
#include "EffectInstance.h"

#include <stdexcept>

#include "Host.h"

namespace fmrhost {

namespace {
constexpr uint32_t kEffectRefMagic = 0x464D5248;  // 'FMRH'
}

EffectInstance::EffectInstance(Host& host, int32_t layerId)
    : host_(host), ref_{kEffectRefMagic, &host, this}, layerId_(layerId) {}

void EffectInstance::setValue(int32_t index, double value) {
    slots_.at(size_t(index)).setting = ParamSetting::constant(value);
}

void EffectInstance::setKeys(int32_t index, std::vector<std::pair<double, double>> keys) {
    // At least one key, so valueAt's front() and back() always exist.
    if (keys.empty()) throw std::invalid_argument("a varying value needs at least one key");
    for (size_t i = 1; i < keys.size(); ++i)
        if (!(keys[i - 1].first < keys[i].first))
            throw std::invalid_argument("key times must ascend");
    ParamSetting s;
    s.kind = ParamSetting::Kind::Keys;
    s.keys = std::move(keys);
    slots_.at(size_t(index)).setting = std::move(s);
}

void EffectInstance::setLayer(int32_t index, int32_t layerId) {
    slots_.at(size_t(index)).setting = ParamSetting::layerRef(layerId);
}

double EffectInstance::valueAt(int32_t index, double seconds) const {
    const ParamSetting& s = slots_.at(size_t(index)).setting;
    switch (s.kind) {
        case ParamSetting::Kind::Number:
            return s.number;
        case ParamSetting::Kind::Layer:
            return s.layer;
        // A Flat setting reads as 0.
        case ParamSetting::Kind::Flat:
            return 0.0;
        case ParamSetting::Kind::Keys:
            break;
    }
    const auto& k = s.keys;
    // Before the first key the first value holds, and after the last key the last value holds.
    if (seconds <= k.front().first) return k.front().second;
    if (seconds >= k.back().first) return k.back().second;
    size_t i = 1;
    while (k[i].first <= seconds) ++i;  // k[i-1].first <= seconds < k[i].first
    // Keys (0, 0) and (2, 10) at 0.5 s: a float slider gives f = 0.25, so 2.5; any other type
    // holds 0.
    const bool interpolate = host_.paramDef(index).param_type == PF_Param_FLOAT_SLIDER;
    if (!interpolate) return k[i - 1].second;
    const double f = (seconds - k[i - 1].first) / (k[i].first - k[i - 1].first);
    return k[i - 1].second + (k[i].second - k[i - 1].second) * f;
}

int32_t EffectInstance::layerOf(int32_t index) const {
    const ParamSetting& s = slots_.at(size_t(index)).setting;
    // A setting that is not a layer reads as 0, the same as "no layer".
    return s.kind == ParamSetting::Kind::Layer ? s.layer : 0;
}

}  // namespace fmrhost

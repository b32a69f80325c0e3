#include "effect/RunFingerprint.h"

#include <cstdint>
#include <cstring>

#include "effect/ParamChange.h"
#include "host/AESimulationHost.h"
#include "host/ParameterReading.h"
#include "host/PluginContext.h"
#include "model/ParamTable.h"
#include "runtime/Log.h"
#include "runtime/WallClock.h"

namespace {

// Two 64-bit lanes of FNV-1a with different seeds, each finished by splitmix64's
// mixer: 128 bits that tell settings apart (nothing here defends against a forger;
// the marks themselves are only read from trusted files).
class Hash128 {
public:
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            a_ = (a_ ^ bytes[i]) * kPrime;
            b_ = (b_ ^ bytes[i]) * kPrime;
            b_ ^= b_ >> 29;
        }
    }
    void add(std::int64_t value) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        add(bytes, 8);
    }
    void add(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        add(static_cast<std::int64_t>(bits));
    }
    std::string hex() const {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (std::uint64_t lane : {mix(a_), mix(b_)})
            for (int shift = 60; shift >= 0; shift -= 4) text.push_back(kHex[(lane >> shift) & 15]);
        return text;
    }

private:
    static constexpr std::uint64_t kPrime = 0x100000001b3ull;
    static std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    std::uint64_t a_ = 0xcbf29ce484222325ull;
    std::uint64_t b_ = 0x84222325cbf29ce4ull;
};

// Whether a change of the parameter asks for the frames again.
bool makesTheFrames(int index) {
    switch (paramChangeAction(index)) {
        case ParamChangeAction::MarkStale:
        case ParamChangeAction::UpdateUIAndStale:
        case ParamChangeAction::DeleteCacheFiles:
            return true;
        default:
            return false;
    }
}

// The value of one parameter at `time` into the hash; false when it cannot be read.
bool addValue(const PF_InData* in_data, const ParamSpec& spec, A_long time, Hash128& hash) {
    CheckedOutParam param(in_data, spec.index, time);
    if (!param.ok()) return false;
    switch (spec.type) {
        case PF_Param_FLOAT_SLIDER:
            hash.add(param.sliderValue());
            break;
        case PF_Param_POPUP:
            hash.add(std::int64_t(param.popupValue()));
            break;
        case PF_Param_CHECKBOX:
            hash.add(std::int64_t(param.checked()));
            break;
        case PF_Param_LAYER:
            hash.add(std::int64_t(param.hasLayer()));
            hash.add(std::int64_t(param.hasLayer() ? param.def.u.ld.width : 0));
            hash.add(std::int64_t(param.hasLayer() ? param.def.u.ld.height : 0));
            break;
        default:
            break;
    }
    return param.checkIn() == PF_Err_NONE;
}

bool readsAValue(const ParamSpec& spec) {
    return spec.type == PF_Param_FLOAT_SLIDER || spec.type == PF_Param_POPUP ||
           spec.type == PF_Param_CHECKBOX || spec.type == PF_Param_LAYER;
}

// A layer's choice cannot be keyframed, nor can a parameter flagged so.
bool varies(const ParamSpec& spec) {
    return spec.type != PF_Param_LAYER && (spec.flags & PF_ParamFlag_CANNOT_TIME_VARY) == 0;
}

}  // namespace

std::string runFingerprint(const PF_InData* in_data) {
    if (!in_data) return std::string();
    const double start = fmr::wallSeconds();
    Hash128 hash;
    const char kVersion[] = "fumora2d settings 1";
    hash.add(kVersion, sizeof kVersion);
    const std::uint32_t frames = AESimulationHost::framesOfLayer(
        in_data->total_time, in_data->time_scale, in_data->time_scale, in_data->time_step);
    for (std::int64_t fact : {std::int64_t(in_data->width), std::int64_t(in_data->height),
                              std::int64_t(in_data->time_step), std::int64_t(in_data->time_scale),
                              std::int64_t(frames)})
        hash.add(fact);
    for (const ParamSpec& spec : kParamSpecs) {
        if (!readsAValue(spec) || !makesTheFrames(spec.index)) continue;
        hash.add(std::int64_t(spec.index));
        const std::uint32_t times = varies(spec) ? frames : 1;
        for (std::uint32_t frame = 0; frame < times; ++frame) {
            if (!addValue(in_data, spec, hostTimeOfFrame(frame, in_data), hash)) {
                fmr::logLine(fmr::logError, "Cannot read parameter ", spec.index,
                             " for the fingerprint of the project's settings");
                return std::string();
            }
        }
    }
    const std::string fingerprint = hash.hex();
    fmr::logLine(fmr::logInfo, "The project's settings: ", fingerprint, " (", frames, " frames, ",
                 fmr::wallSeconds() - start, " s)");
    return fingerprint;
}

const std::string& ProjectSettings::fingerprint() {
    if (!read_) fingerprint_ = runFingerprint(in_data_);
    read_ = true;
    return fingerprint_;
}

void noteRunSettings(ProjectSettings& settings, PluginContext& context) {
    context.frameCache().setRunFingerprint(settings.fingerprint());
}

void judgeCachedFrames(ProjectSettings& settings, PluginContext& context) {
    CacheDirectory& directory = context.cacheDirectory();
    if (!directory.framesToBeJudged()) return;
    const std::string& fingerprint = settings.fingerprint();
    if (!fingerprint.empty()) directory.checkFramesMadeBy(fingerprint);
}

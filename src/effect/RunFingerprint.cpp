#include "effect/RunFingerprint.h"

#include <cstdint>
#include <cstring>

#include "effect/ParamChange.h"
#include "host/AESimulationHost.h"
#include "host/ParameterReading.h"
#include "host/PluginContext.h"
#include "model/HostSuiteHandler.h"
#include "model/ParamIndex.h"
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

// Both fingerprints being made: the current one, and the one of the build before
// which layer fed a source was part of it (it saw only whether one is set, and its
// size), by which that build's folders are still recognised.
struct Hashes {
    Hash128 current;
    Hash128 earlier;
    bool gpu = false;  // GPU support on: in the current one alone
    void add(std::int64_t value) {
        current.add(value);
        earlier.add(value);
    }
    void add(double value) {
        current.add(value);
        earlier.add(value);
    }
};

// Why the settings cannot be told, as the run's alert says it.
constexpr const char* kParameterUnread = "a parameter cannot be read";
constexpr const char* kLayerStateUntold = "the host does not tell which layer feeds a source";

// Which layer a layer parameter names, and what that layer is, as the host tells it;
// false when it cannot: a host without the suite, or without the function in it, or
// one that refuses.
bool addLayerState(const PF_InData* in_data, PF_ParamIndex index, Hash128& hash) {
    try {
        HostSuiteHandler suites(in_data->pica_basicP);
        const PF_ParamUtilsSuite3* utils = suites.paramUtilsSuite3();
        PF_State state{};
        if (!utils->PF_GetCurrentState ||
            utils->PF_GetCurrentState(in_data->effect_ref, index, nullptr, nullptr, &state) !=
                PF_Err_NONE)
            return false;
        for (const A_u_long word : state.reserved) hash.add(std::int64_t(word));
        return true;
    } catch (...) {
        return false;  // no such suite
    }
}

// The value of one parameter at `time` into the hashes; why it cannot be read, else
// nullptr.
const char* addValue(const PF_InData* in_data, const ParamSpec& spec, A_long time,
                     Hashes& hashes) {
    CheckedOutParam param(in_data, spec.index, time);
    if (!param.ok()) return kParameterUnread;
    switch (spec.type) {
        case PF_Param_FLOAT_SLIDER:
            hashes.add(param.sliderValue());
            break;
        case PF_Param_POPUP:
            hashes.add(std::int64_t(param.popupValue()));
            break;
        case PF_Param_CHECKBOX:
            hashes.add(std::int64_t(param.checked()));
            break;
        case PF_Param_LAYER:
            hashes.add(std::int64_t(param.hasLayer()));
            hashes.add(std::int64_t(param.hasLayer() ? param.def.u.ld.width : 0));
            hashes.add(std::int64_t(param.hasLayer() ? param.def.u.ld.height : 0));
            if (!addLayerState(in_data, spec.index, hashes.current)) {
                fmr::logLine(fmr::logError, "The host does not say which layer parameter ",
                             spec.index, " names");
                param.checkIn();
                return kLayerStateUntold;
            }
            break;
        default:
            break;
    }
    return param.checkIn() == PF_Err_NONE ? nullptr : kParameterUnread;
}

// GPU support into the current fingerprint when it is on (off adds nothing: see the
// header); false when it cannot be read.
bool addGPUSupport(const PF_InData* in_data, Hashes& hashes) {
    CheckedOutParam gpu(in_data, ParamGPUSupport, hostTimeOfFrame(0, in_data));
    if (!gpu.ok()) return false;
    const bool on = gpu.checked();
    if (gpu.checkIn() != PF_Err_NONE) return false;
    if (on) {
        hashes.current.add(std::int64_t(ParamGPUSupport));
        hashes.current.add(std::int64_t(1));
        hashes.gpu = true;
    }
    return true;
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

RunFingerprints runFingerprints(const PF_InData* in_data) {
    if (!in_data) return {};
    const double start = fmr::wallSeconds();
    Hashes hashes;
    const char kVersion[] = "fumora2d settings 2";
    const char kEarlierVersion[] = "fumora2d settings 1";
    hashes.current.add(kVersion, sizeof kVersion);
    hashes.earlier.add(kEarlierVersion, sizeof kEarlierVersion);
    const std::uint32_t frames = AESimulationHost::framesOfLayer(
        in_data->total_time, in_data->time_scale, in_data->time_scale, in_data->time_step);
    for (std::int64_t fact : {std::int64_t(in_data->width), std::int64_t(in_data->height),
                              std::int64_t(in_data->time_step), std::int64_t(in_data->time_scale),
                              std::int64_t(frames)})
        hashes.add(fact);
    for (const ParamSpec& spec : kParamSpecs) {
        if (!readsAValue(spec) || !makesTheFrames(spec.index)) continue;
        hashes.add(std::int64_t(spec.index));
        const std::uint32_t times = varies(spec) ? frames : 1;
        for (std::uint32_t frame = 0; frame < times; ++frame) {
            const A_long time = hostTimeOfFrame(frame, in_data);
            if (const char* why = addValue(in_data, spec, time, hashes)) {
                fmr::logLine(fmr::logError, "Cannot read parameter ", spec.index,
                             " for the fingerprint of the project's settings");
                return {"", "", why};
            }
        }
    }
    if (!addGPUSupport(in_data, hashes)) {
        fmr::logLine(fmr::logError, "Cannot read parameter ", int(ParamGPUSupport),
                     " for the fingerprint of the project's settings");
        return {"", "", kParameterUnread};
    }
    // A folder of the build before is the CPU's, as far as its mark tells.
    RunFingerprints made{hashes.current.hex(), hashes.gpu ? std::string() : hashes.earlier.hex(),
                         ""};
    fmr::logLine(fmr::logInfo, "The project's settings: ", made.current, " (", frames, " frames, ",
                 fmr::wallSeconds() - start, " s)");
    return made;
}

const RunFingerprints& ProjectSettings::fingerprints() {
    if (!read_) fingerprints_ = runFingerprints(in_data_);
    read_ = true;
    return fingerprints_;
}

void noteRunSettings(ProjectSettings& settings, PluginContext& context) {
    const RunFingerprints& made = settings.fingerprints();
    context.frameCache().setRunSettings({made.current, made.earlier, made.unknownWhy});
}

void judgeCachedFrames(ProjectSettings& settings, PluginContext& context) {
    CacheDirectory& directory = context.cacheDirectory();
    if (!directory.framesToBeJudged()) return;
    // Settings that cannot be told ("") take no marked frames for their own.
    const RunFingerprints& fingerprints = settings.fingerprints();
    directory.checkFramesMadeBy(fingerprints.current, fingerprints.earlier);
}

#pragma once
// The real effect, linked into the test, driven by the stand-in host: global and
// parameter set-up, one instance on a layer of the project, and a way to run test
// code inside a command of that instance (with the host's in-data, its check-out
// callbacks and suites), where a run or a reading would normally happen.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Host.h"
#include "effect/CommandDispatch.h"
#include "effect/SequenceData.h"
#include "host/PluginContext.h"
#include "model/HostSuiteHandler.h"
#include "ui/HostDialogSuite.h"

namespace effecttest {

// Test code to run inside the next panel event; none: the event goes to the effect.
inline std::function<PF_Err(PF_InData*)> insideHook;

inline PF_Err entry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[],
                    PF_LayerDef* output, void* extra) {
    if (cmd == PF_Cmd_EVENT && insideHook) {
        // As the entry point does for every command: dialogs and windows reach the host.
        fmr::DialogServiceScope dialogs(in->pica_basicP);
        return insideHook(in);
    }
    return dispatchCommand(cmd, in, out, params, output, extra);
}

// A solid layer of the given size and colour in the project.
inline void addSolidLayer(fmrhost::HostProject& project, int32_t id, int32_t width, int32_t height,
                          const float rgba[4]) {
    project.layers.push_back(
        fmrhost::ProjectLayer{id, "Layer " + std::to_string(id),
                              std::make_shared<fmrhost::SolidSource>(width, height, rgba)});
}

// The scenes the run tests use: layer 1 of `width` × `height` filled with `input`, and
// layer 2, an emitter disc of `disc`'s shape, over `frames` frames at the built-in
// scene's rate (its effects kept).
inline fmrhost::HostProject emitterScene(int32_t width, int32_t height, int64_t frames,
                                         const float input[4],
                                         const fmrhost::DiscSource::Shape& disc) {
    fmrhost::HostProject project = fmrhost::HostProject::builtInScene();
    project.width = width;
    project.height = height;
    project.durationFrames = frames;
    project.layers.clear();
    addSolidLayer(project, 1, width, height, input);
    project.layers.push_back(fmrhost::ProjectLayer{
        2, "Emitter", std::make_shared<fmrhost::DiscSource>(width, height, disc)});
    return project;
}

class EffectHost {
public:
    // `project` must hold layer 1, which the effect is applied to.
    explicit EffectHost(fmrhost::HostProject project) {
        setUp(std::move(project));
        fx = &host.createInstance(1);
    }
    // The instance opened from the project's first saved effect (its layer and values).
    struct ProjectEffect {};
    EffectHost(fmrhost::HostProject project, ProjectEffect) {
        const fmrhost::EffectSettings settings = project.effects.at(0);
        setUp(std::move(project));
        PF_Err err = PF_Err_NONE;
        fx = &host.openInstance(settings, &err);
        if (err != PF_Err_NONE) throw std::runtime_error("the project's effect did not open");
    }
    ~EffectHost() {
        insideHook = nullptr;
        host.shutdown();
    }

    // Runs `body` inside a command of the instance; its result is the command's.
    PF_Err inside(std::function<PF_Err(PF_InData*)> body) {
        insideHook = std::move(body);
        PF_EventExtra extra = fmrhost::Host::makeEvent(PF_Event_IDLE, 0, PF_Rect{0, 0, 0, 0});
        const PF_Err err = host.event(*fx, extra);
        insideHook = nullptr;
        return err;
    }

    // The instance's context (from inside a command).
    static PluginContext* contextOf(PF_InData* in) {
        HostSuiteHandler suites(in->pica_basicP);
        return liveContext(suites, in->sequence_data);
    }

    fmrhost::Host host;
    fmrhost::EffectInstance* fx = nullptr;

private:
    void setUp(fmrhost::HostProject project) {
        host.dialogs().setEcho(false);
        host.setProject(std::move(project));
        host.useEntryPoint(entry, "fumora2d (linked)");
        if (host.globalSetup() != PF_Err_NONE || host.paramsSetup() != PF_Err_NONE)
            throw std::runtime_error("the effect's global or parameter set-up failed");
    }
};

// In-data whose parameter check-out fails for one parameter index with `error` and
// goes to the host for every other one.
struct FailingCheckout {
    static inline PF_ParamIndex failIndex = -1;
    static inline PF_Err error = PF_Err_NONE;
    static inline PF_Err (*original)(PF_ProgPtr, PF_ParamIndex, A_long, A_long, A_u_long,
                                     PF_ParamDef*) = nullptr;

    static PF_Err checkout(PF_ProgPtr ref, PF_ParamIndex index, A_long time, A_long step,
                           A_u_long scale, PF_ParamDef* param) {
        if (index == failIndex) return error;
        return original(ref, index, time, step, scale, param);
    }
    // A copy of `in` with the failing check-out.
    static PF_InData failing(const PF_InData* in, PF_ParamIndex index, PF_Err err) {
        PF_InData copy = *in;
        original = in->inter.checkout_param;
        failIndex = index;
        error = err;
        copy.inter.checkout_param = checkout;
        return copy;
    }
};

// In-data of a host that does not tell which layer a layer parameter names: it has
// no parameter utilities suite of version 3 (`NoSuite`), or one without
// PF_GetCurrentState (`NoFunction`), or one whose PF_GetCurrentState refuses
// (`Refuses`); every other suite is the host's.
struct UntoldLayerState {
    enum class How { NoSuite, NoFunction, Refuses };
    static inline How how = How::NoSuite;
    static inline SPBasicSuite* original = nullptr;
    static inline SPBasicSuite basic{};
    static inline PF_ParamUtilsSuite3 utils{};

    static PF_Err refuse(PF_ProgPtr, PF_ParamIndex, const A_Time*, const A_Time*, PF_State*) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    static SPErr acquire(const char* name, int32_t version, const void** suite) {
        if (version != kPFParamUtilsSuiteVersion3 || std::string(name) != kPFParamUtilsSuite)
            return original->AcquireSuite(name, version, suite);
        if (how == How::NoSuite) {
            *suite = nullptr;
            return kSPSuiteNotFoundError;
        }
        const void* hosts = nullptr;
        if (const SPErr err = original->AcquireSuite(name, version, &hosts)) return err;
        utils = *static_cast<const PF_ParamUtilsSuite3*>(hosts);
        utils.PF_GetCurrentState = how == How::NoFunction ? nullptr : refuse;
        *suite = &utils;
        return kSPNoError;
    }
    // A copy of `in` on such a host.
    static PF_InData untold(const PF_InData* in, How untoldHow) {
        PF_InData copy = *in;
        how = untoldHow;
        original = in->pica_basicP;
        basic = *original;
        basic.AcquireSuite = acquire;
        copy.pica_basicP = &basic;
        return copy;
    }
};

}  // namespace effecttest

#pragma once
// One process of the stand-in host with the effect linked in, for tests that open a
// saved project in a new session after another session (the same project, or a changed
// copy of it) ran into its cache folder: the effect on layer 1 of a project, new or as
// the project saved it, every frame rendered as the render queue or a preview renders
// it, the runs counted, the instance saved again. Main thread only; the host and the
// instance go with the session.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EffectHarness.h"
#include "host/CacheDirectory.h"

namespace hosttest {

using Frames = std::vector<std::vector<uint8_t>>;

class ProjectSession {
public:
    // A new instance on layer 1 of `project`, its parameters at their defaults.
    explicit ProjectSession(fmrhost::HostProject project) : effect_(std::move(project)) {}
    // The instance the project saved (its first effect), opened as a process opens it.
    struct Saved {};
    ProjectSession(fmrhost::HostProject project, Saved)
        : effect_(std::move(project), effecttest::EffectHost::ProjectEffect{}) {}

    fmrhost::Host& host() { return effect_.host; }
    fmrhost::EffectInstance& fx() { return *effect_.fx; }

    // Frames 0 to frames - 1, rendered in the render queue (which starts a run where
    // the cache does not reach) or outside it (a preview: a frame the cache cannot give
    // fails). A frame whose render fails is empty.
    Frames renderAll(int64_t frames, bool inQueue = true) {
        host().setRenderQueueState(inQueue ? AEGP_RenderQueueState_RENDERING
                                           : AEGP_RenderQueueState_STOPPED);
        Frames drawn;
        for (int64_t frame = 0; frame < frames; ++frame) drawn.push_back(render(frame));
        return drawn;
    }
    // One frame as the queue's state is; empty when its render fails.
    std::vector<uint8_t> render(int64_t frame, PF_Err* err = nullptr) {
        std::unique_ptr<fmrhost::World> out;
        const PF_Err e = host().render(fx(), frame, fmrhost::RenderRequest(), &out);
        if (err) *err = e;
        return out && e == PF_Err_NONE ? out->bytes() : std::vector<uint8_t>();
    }
    size_t runs() { return host().windows().records().size(); }
    // The parameter's new value (set on the instance already) told to the effect, as the
    // panel tells it.
    PF_Err changed(int32_t index) { return host().changeParam(fx(), index); }
    CacheDirectory& cache() {
        PluginContext* context = nullptr;
        effect_.inside([&](PF_InData* in) {
            context = effecttest::EffectHost::contextOf(in);
            return PF_Err_NONE;
        });
        return context->cacheDirectory();
    }
    fmrhost::EffectSettings save() { return host().saveInstance(fx()); }

private:
    effecttest::EffectHost effect_;
};

}  // namespace hosttest

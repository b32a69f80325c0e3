#pragma once
// One process of the stand-in host with the effect linked in, for tests that open a
// saved project in a new session after another session (the same project, or a changed
// copy of it) ran into its cache folder: the effect on layer 1 of a project, new or as
// the project saved it, every frame rendered as the render queue or a preview renders
// it, the runs counted, the notices shown read back, the instance saved again. Other
// instances the test opens in the session's host (a duplicate of the instance) are
// rendered, changed, read and saved the same way. Main thread only; the host and the
// instances go with the session.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EffectHarness.h"
#include "HostTestSupport.h"
#include "effect/RunFingerprint.h"
#include "host/CacheDirectory.h"
#include "model/ParamIndex.h"
#include "runtime/ByteBuffer.h"
#include "sim/FrameFiles.h"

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

    // Frames 0 to frames - 1 of `fx` (the session's instance when not given), rendered
    // in the render queue (which starts a run where the cache does not reach) or outside
    // it (a preview: a frame the cache cannot give fails). A frame whose render fails is
    // empty.
    Frames renderAll(int64_t frames, bool inQueue = true) {
        return renderAll(fx(), frames, inQueue);
    }
    Frames renderAll(fmrhost::EffectInstance& fx, int64_t frames, bool inQueue = true) {
        host().setRenderQueueState(inQueue ? AEGP_RenderQueueState_RENDERING
                                           : AEGP_RenderQueueState_STOPPED);
        Frames drawn;
        for (int64_t frame = 0; frame < frames; ++frame) drawn.push_back(render(fx, frame));
        return drawn;
    }
    // One frame as the queue's state is; empty when its render fails.
    std::vector<uint8_t> render(int64_t frame, PF_Err* err = nullptr) {
        return render(fx(), frame, err);
    }
    std::vector<uint8_t> render(fmrhost::EffectInstance& fx, int64_t frame, PF_Err* err = nullptr) {
        std::unique_ptr<fmrhost::World> out;
        const PF_Err e = host().render(fx, frame, fmrhost::RenderRequest(), &out);
        if (err) *err = e;
        return out && e == PF_Err_NONE ? out->bytes() : std::vector<uint8_t>();
    }
    // A render of `frame` in the render queue whose run, if it starts one, the person
    // stops with Escape once its window has shown `shown` frames.
    void renderStoppedAfter(int64_t frame, int32_t shown) {
        host().windows().escapeAfter(shown);
        host().setRenderQueueState(AEGP_RenderQueueState_RENDERING);
        render(frame);
    }
    size_t runs() { return host().windows().records().size(); }
    // The parameter's new value (set on the instance already) told to the effect, as the
    // panel tells it.
    PF_Err changed(int32_t index) { return changed(fx(), index); }
    PF_Err changed(fmrhost::EffectInstance& fx, int32_t index) {
        return host().changeParam(fx, index);
    }
    CacheDirectory& cache() { return cache(fx()); }
    CacheDirectory& cache(fmrhost::EffectInstance& fx) {
        PluginContext* context = nullptr;
        inside(fx, [&](PF_InData* in) {
            context = effecttest::EffectHost::contextOf(in);
            return PF_Err_NONE;
        });
        return context->cacheDirectory();
    }
    // Runs `body` inside a command of `fx` (the session's instance when not given); its
    // result is the command's.
    PF_Err inside(std::function<PF_Err(PF_InData*)> body) { return inside(fx(), std::move(body)); }
    PF_Err inside(fmrhost::EffectInstance& fx, std::function<PF_Err(PF_InData*)> body) {
        fmrhost::EffectInstance* const own = effect_.fx;
        effect_.fx = &fx;
        const PF_Err err = effect_.inside(std::move(body));
        effect_.fx = own;
        return err;
    }
    // The fingerprints of the instance's settings, as a run would mark its folder.
    RunFingerprints fingerprints() {
        RunFingerprints made;
        inside([&](PF_InData* in) {
            made = runFingerprints(in);
            return PF_Err_NONE;
        });
        return made;
    }
    // The messages shown so far (notices, not alerts), "TITLE: TEXT" each.
    std::vector<std::string> notices() {
        std::vector<std::string> texts;
        for (const auto& r : host().dialogs().records(fmrhost::DialogService::Kind::Message))
            texts.push_back(r.title + ": " + r.text);
        return texts;
    }
    fmrhost::EffectSettings save() { return save(fx()); }
    fmrhost::EffectSettings save(fmrhost::EffectInstance& fx) { return host().saveInstance(fx); }

private:
    effecttest::EffectHost effect_;
};

// The effect fed by the emitter of effecttest::emitterScene (layer 2) through
// `sources`, the picture's alpha from the smoke (Alpha Mode 3).
inline void feedFromTheEmitter(ProjectSession& session,
                               std::initializer_list<ParamIndex> sources = {
                                   ParamDensityLayer, ParamTemperatureLayer, ParamFuelLayer}) {
    for (ParamIndex p : sources) session.fx().setLayer(p, 2);
    session.fx().setValue(ParamAlphaMode, 3);
}

// A 40 × 24 layer with an emitter disc of density, temperature and fuel (layer 2),
// `frames` long, that a session opens as new or, with `saved`, as the project saved
// its effect.
inline fmrhost::HostProject discScene(int frames, const fmrhost::EffectSettings* saved = nullptr) {
    const float input[4] = {0.2f, 0.3f, 0.4f, 0.5f};
    fmrhost::DiscSource::Shape disc;
    disc.radius = 0.3f;
    fmrhost::HostProject project = effecttest::emitterScene(40, 24, frames, input, disc);
    project.effects.clear();
    if (saved) project.effects.push_back(*saved);
    return project;
}

// The path of frame `frame`'s file in cache folder `folder`.
inline std::string frameFileIn(const std::string& folder, int frame) {
    fmr::ByteBuffer path = fmr::ByteBuffer::fromText(folder);
    fmr::FrameFiles().fileName(path, frame);
    return path.string();
}

// A project's first session, as a person makes it, into `folder` of a scratch directory
// of its own: a new instance on layer 1 of the project, set up by `setUp`, its cache
// moved into `folder` ("Save As..."), frames 0 to frames - 1 rendered in the render
// queue by one run, each of them; `reference` holds the frames, `saved` the effect as
// the session saved it. A test takes the parts by name:
//   FirstRun run;
//   ASSERT_NO_FATAL_FAILURE(run.simulate(project, setUp, frames));
//   auto& [scratch, folder, reference, original] = run;
struct FirstRun {
    ScratchDir scratch;
    const std::string folder = scratch.path() + "/frames";
    Frames reference;
    fmrhost::EffectSettings saved;

    // Its failures are fatal (ASSERT_NO_FATAL_FAILURE at the call).
    void simulate(fmrhost::HostProject project, const std::function<void(ProjectSession&)>& setUp,
                  int64_t frames) {
        ProjectSession first(std::move(project));
        setUp(first);
        ASSERT_EQ(first.cache().moveTo(folder).kind, CacheOutcome::Kind::Done);
        reference = first.renderAll(frames);
        ASSERT_EQ(first.runs(), 1u);
        for (size_t frame = 0; frame < reference.size(); ++frame)
            ASSERT_FALSE(reference[frame].empty()) << "frame " << frame << " did not render";
        saved = first.save();
    }
};

}  // namespace hosttest

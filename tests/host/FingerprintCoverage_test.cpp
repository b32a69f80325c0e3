// What tells a project's frames from those of other settings in its cache folder:
// each row changes one setting that changes the simulated fields in a copy of the
// project, and the copy runs from frame 0 into the project's folder. The original,
// opened again in a new session, must not draw the copy's frames: every frame it
// renders is the one its first run made, without a cache of another's, after one run
// of its own; the session after that renders them from the folder without a run.
// The settings: the frame rate (the layer's frames and every value the same), one key
// of a parameter keyed at every frame (the first, a middle and the last frame), a
// checkbox, the width alone of a source layer, what a source layer shows at the same
// size and id (its disc's radius), and Resolution Scale (of the same grid size and of
// another). Beside them, the fingerprints of one fixed project pinned as the builds
// that marked folders with them computed them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HostTestSupport.h"
#include "ProjectSession.h"
#include "model/ParamIndex.h"

namespace {

hosttest::TestHome testHome;

using hosttest::Frames;
using hosttest::ProjectSession;

constexpr int kFrames = 6;
constexpr int32_t kWidth = 40, kHeight = 24;

constexpr float kRadius = 0.3f;

// A 40 × 24 layer with an emitter disc of `radius` on a layer `sourceWidth` wide (the
// layer's height) that feeds density, temperature, fuel and velocity, at `fps` frames
// a second; the project's saved effect, when given.
fmrhost::HostProject scene(const fmrhost::EffectSettings* saved = nullptr,
                           int32_t sourceWidth = kWidth, int32_t fps = 25,
                           float radius = kRadius) {
    const float input[4] = {0.2f, 0.3f, 0.4f, 0.5f};
    fmrhost::DiscSource::Shape disc;
    disc.radius = radius;
    disc.driftX = 0.2f;
    fmrhost::HostProject project = effecttest::emitterScene(kWidth, kHeight, kFrames, input, disc);
    project.timeScale = fps;
    project.timeStep = 1;
    project.layers.at(1).source = std::make_shared<fmrhost::DiscSource>(sourceWidth, kHeight, disc);
    project.effects.clear();
    if (saved) project.effects.push_back(*saved);
    return project;
}

// The keyed parameter: Density Dissipation, which every step applies to the whole
// density field, so that a key shows in its own frame's picture, the last frame's too
// (a source's scale or a force may not: a source can add nothing to what a cell holds
// already, and a force moves the smoke only in the steps after it).
constexpr ParamIndex kKeyed = ParamDensityDissipation;

// kKeyed keyed at the time of every frame (25 frames a second), so that each key alone
// sets its frame's value; frame `changed`'s key holds another value.
std::vector<std::pair<double, double>> keysOf(int changed = -1) {
    std::vector<std::pair<double, double>> keys;
    for (int frame = 0; frame < kFrames; ++frame)
        keys.emplace_back(frame / 25.0, frame == changed ? 90.0 : 10.0 + 2.0 * frame);
    return keys;
}

struct Change {
    const char* name;
    bool keyed;                                     // the original's kKeyed keyed at every frame
    int32_t sourceWidth, fps;                       // of the copy's project
    std::function<void(ProjectSession&)> settings;  // the copy's parameters
    float sourceRadius = kRadius;                   // of the copy's emitter disc
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

// A key of the copy's kKeyed changed, at frame `frame`.
std::function<void(ProjectSession&)> keyChangedAt(int frame) {
    return [frame](ProjectSession& copy) {
        copy.fx().setKeys(kKeyed, keysOf(frame));
        ASSERT_EQ(copy.changed(kKeyed), PF_Err_NONE);
    };
}

// The copy's Resolution Scale.
std::function<void(ProjectSession&)> resolutionScale(double scale) {
    return [scale](ProjectSession& copy) {
        copy.fx().setValue(ParamResolutionScale, scale);
        ASSERT_EQ(copy.changed(ParamResolutionScale), PF_Err_NONE);
    };
}

class SettingsOfACopy : public ::testing::TestWithParam<Change> {};

TEST_P(SettingsOfACopy, RunIntoTheFolderAreNeverTakenForTheProjects) {
    const Change& change = GetParam();
    // The original: simulated into a folder of the user's, its frames the reference.
    hosttest::FirstRun run;
    ASSERT_NO_FATAL_FAILURE(run.simulate(
        scene(),
        [&change](ProjectSession& first) {
            hosttest::feedFromTheEmitter(first, {ParamDensityLayer, ParamTemperatureLayer,
                                                 ParamFuelLayer, ParamVelocityLayer});
            if (change.keyed) first.fx().setKeys(kKeyed, keysOf());
        },
        kFrames));
    auto& [scratch, folder, reference, original] = run;

    // The copy, changed, restarted from frame 0 into the same folder.
    {
        ProjectSession copy(scene(&original, change.sourceWidth, change.fps, change.sourceRadius),
                            ProjectSession::Saved{});
        if (change.settings) change.settings(copy);
        copy.cache().markStale();
        const Frames copied = copy.renderAll(kFrames);
        ASSERT_EQ(copy.runs(), 1u);
        ASSERT_EQ(copy.cache().directoryInUse(), folder);
        EXPECT_NE(copied, reference) << "the change does not show in the copy's frames";
        copy.save();
    }

    // The original draws its own frames: one run makes them in the folder again.
    fmrhost::EffectSettings savedAgain;
    {
        ProjectSession again(scene(&original), ProjectSession::Saved{});
        const Frames drawn = again.renderAll(kFrames);
        EXPECT_EQ(again.runs(), 1u);
        for (int frame = 0; frame < kFrames; ++frame)
            EXPECT_TRUE(drawn[size_t(frame)] == reference[size_t(frame)]) << "frame " << frame;
        savedAgain = again.save();
    }
    ProjectSession later(scene(&savedAgain), ProjectSession::Saved{});
    const Frames drawn = later.renderAll(kFrames);
    EXPECT_EQ(later.runs(), 0u);
    for (int frame = 0; frame < kFrames; ++frame)
        EXPECT_TRUE(drawn[size_t(frame)] == reference[size_t(frame)]) << "frame " << frame;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Changes, SettingsOfACopy,
    ::testing::Values(
        Change{"FrameRate", false, kWidth, 30, nullptr},
        Change{"KeyAtTheFirstFrame", true, kWidth, 25, keyChangedAt(0)},
        Change{"KeyInTheMiddle", true, kWidth, 25, keyChangedAt(kFrames / 2)},
        Change{"KeyAtTheLastFrame", true, kWidth, 25, keyChangedAt(kFrames - 1)},
        Change{"Checkbox", false, kWidth, 25,
               [](ProjectSession& copy) {
                   copy.fx().setValue(ParamDifferentialVelocity, 0.0);
                   ASSERT_EQ(copy.changed(ParamDifferentialVelocity), PF_Err_NONE);
               }},
        Change{"SourceLayerWidthAlone", false, kWidth - 8, 25, nullptr},
        // The same layer of the same size, its disc larger: what it is made of.
        Change{"SourceLayerContentAlone", false, kWidth, 25, nullptr, 0.45f},
        // 40 × 24 pixels make a grid of 40 × 24 cells at 0.99 as at 1: only the values
        // the scale divides tell the frames apart, not their grids' size.
        Change{"ResolutionScaleOfTheSameGrid", false, kWidth, 25, resolutionScale(0.99)},
        Change{"ResolutionScaleOfAnotherGrid", false, kWidth, 25, resolutionScale(2.0)}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });
// clang-format on

// One fixed small project: a source layer 30 × 18 (its width not its height, nor the
// effect layer's size), a popup and a checkbox off their defaults, and GPU support as
// the row says. Its fingerprints, as the builds that marked folders computed them:
// with GPU support off, the current one is the one the build before GPU support
// counted made, and the earlier one the one the build before layers were told made;
// with it on, its own, and no earlier one (no folder of those builds is taken for it).
struct Pinned {
    const char* name;
    bool gpu;
    const char* current;
    const char* earlier;
};

void PrintTo(const Pinned& pinned, std::ostream* out) { *out << pinned.name; }

class FingerprintsOfAFixedProject : public ::testing::TestWithParam<Pinned> {};

TEST_P(FingerprintsOfAFixedProject, AreThoseTheBuildsThatMarkedFoldersMade) {
    const Pinned& pinned = GetParam();
    const float input[4] = {0.2f, 0.3f, 0.4f, 0.5f};
    fmrhost::DiscSource::Shape disc;
    disc.radius = kRadius;
    fmrhost::HostProject project = effecttest::emitterScene(kWidth, kHeight, 4, input, disc);
    project.timeScale = 25;
    project.timeStep = 1;
    project.layers.at(1).source = std::make_shared<fmrhost::DiscSource>(30, 18, disc);
    ProjectSession session(std::move(project));
    session.fx().setLayer(ParamDensityLayer, 2);
    session.fx().setValue(ParamBurnModel, 1);
    session.fx().setValue(ParamDifferentialVelocity, 0);
    session.fx().setValue(ParamGPUSupport, pinned.gpu ? 1 : 0);
    const RunFingerprints made = session.fingerprints();
    EXPECT_EQ(made.current, pinned.current);
    EXPECT_EQ(made.earlier, pinned.earlier);
    EXPECT_EQ(made.unknownWhy, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pinned, FingerprintsOfAFixedProject,
    ::testing::Values(
        Pinned{"GPUSupportOff", false, "8f2bfaca455e17923a6079edb6e4b416",
               "85f60350aa40523eabff8f22de705f5e"},
        Pinned{"GPUSupportOn", true, "4e1a61636e453a12964e44ca8af36f5c", ""}),
    [](const ::testing::TestParamInfo<Pinned>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace

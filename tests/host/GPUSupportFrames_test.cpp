// Whose frames a cache folder holds when GPU support differs: the device's model
// makes other frames than the CPU's, so a project draws frames of its own setting
// only. Runs with GPU support on go to the stand-in CUDA driver (the device's model,
// or the CPU's after the device's set-up fails). Each row makes a folder's frames one
// way and opens a project on it in a new session: the project renders every frame in
// the render queue, after one run or none as the row says, each frame the one it
// renders without a cache of another's; the session after that draws them from the
// folder without a run.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <functional>
#include <string>

#include "HostTestSupport.h"
#include "ProjectSession.h"
#include "gpu/StandinControl.h"
#include "model/ParamIndex.h"

namespace {

// The driver is chosen before anything makes the device object.
const bool standinChosen = ::setenv("FMR_CUDA_DRIVER", gputest::kStandinPath, 1) == 0;
hosttest::TestHome testHome;

using hosttest::Frames;
using hosttest::ProjectSession;

constexpr int kFrames = 6;

// A flame from a disc on a clear layer of 48 × 32 (the cooling and the temperature
// clamp of the two models show in it); the project's saved effect, when given.
fmrhost::HostProject flameScene(const fmrhost::EffectSettings* saved = nullptr) {
    const float clear[4] = {0, 0, 0, 0};
    fmrhost::DiscSource::Shape disc;
    disc.centerY = 0.8f;
    disc.radius = 0.25f;
    fmrhost::HostProject project = effecttest::emitterScene(48, 32, kFrames, clear, disc);
    project.effects.clear();
    if (saved) project.effects.push_back(*saved);
    return project;
}

void setUp(ProjectSession& session, bool gpu) {
    hosttest::feedFromTheEmitter(session);
    session.fx().setValue(ParamGPUSupport, gpu ? 1 : 0);
}

// Every frame, each of which renders.
Frames renderAll(ProjectSession& session) {
    const Frames frames = session.renderAll(kFrames);
    for (size_t frame = 0; frame < frames.size(); ++frame)
        EXPECT_FALSE(frames[frame].empty()) << "frame " << frame << " did not render";
    return frames;
}

// The frames of the setting, rendered in a temporary folder of their own.
Frames framesWithoutACache(bool gpu) {
    ProjectSession fresh(flameScene());
    setUp(fresh, gpu);
    const Frames frames = renderAll(fresh);
    EXPECT_EQ(fresh.runs(), 1u);
    return frames;
}

void expectFrames(const Frames& drawn, const Frames& reference) {
    ASSERT_EQ(drawn.size(), reference.size());
    for (size_t frame = 0; frame < drawn.size(); ++frame)
        EXPECT_TRUE(drawn[frame] == reference[frame]) << "frame " << frame;
}

// What made the folder's frames before the project opens it.
enum class Before {
    CopyOfTheOtherSetting,  // a copy with the other setting ran there from frame 0
    ToggledInPlace,  // the project's own session changed the setting after its run, drew
                     // the frames it had (the change asks nothing of them) and saved
    DeviceSetUpFailed,  // the project's own run, GPU support on, ran on the CPU
};

struct Row {
    const char* name;
    bool gpu;  // the project's setting when it opens the folder
    Before before;
    size_t runs;  // of the project's first render
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FramesOfTheOtherModel : public ::testing::TestWithParam<Row> {};

TEST_P(FramesOfTheOtherModel, AreNeverDrawnForAProjectOfItsSetting) {
    const Row& row = GetParam();
    ASSERT_TRUE(standinChosen);
    gputest::useKernelModules();
    const Frames device = framesWithoutACache(true), cpu = framesWithoutACache(false);
    ASSERT_NE(device, cpu) << "the two models make the same frames of this scene";
    Frames reference = row.gpu ? device : cpu;

    // The project's first session: its run into a folder of the user's (of the other
    // setting where the project toggles it in place).
    const bool firstSetting = row.before == Before::ToggledInPlace ? !row.gpu : row.gpu;
    if (row.before == Before::DeviceSetUpFailed) gputest::standinSetMemoryLimit(4096);
    hosttest::FirstRun run;
    ASSERT_NO_FATAL_FAILURE(run.simulate(
        flameScene(), [&](ProjectSession& first) { setUp(first, firstSetting); }, kFrames));
    gputest::standinSetMemoryLimit(static_cast<std::size_t>(-1));
    auto& [scratch, folder, made, original] = run;
    if (row.before == Before::DeviceSetUpFailed) {
        expectFrames(made, cpu);
        reference = made;  // the project's own, made on the CPU
    }

    switch (row.before) {
        case Before::CopyOfTheOtherSetting: {
            ProjectSession copy(flameScene(&original), ProjectSession::Saved{});
            copy.fx().setValue(ParamGPUSupport, row.gpu ? 0 : 1);
            ASSERT_EQ(copy.changed(ParamGPUSupport), PF_Err_NONE);
            copy.cache().markStale();
            expectFrames(renderAll(copy), row.gpu ? cpu : device);
            ASSERT_EQ(copy.runs(), 1u);
            ASSERT_EQ(copy.cache().directoryInUse(), folder);
            copy.save();
            break;
        }
        case Before::ToggledInPlace: {
            ProjectSession same(flameScene(&original), ProjectSession::Saved{});
            expectFrames(renderAll(same), made);  // its own
            same.fx().setValue(ParamGPUSupport, row.gpu ? 1 : 0);
            ASSERT_EQ(same.changed(ParamGPUSupport), PF_Err_NONE);
            EXPECT_FALSE(same.cache().needsResimulation());
            expectFrames(renderAll(same), made);
            EXPECT_EQ(same.runs(), 0u);
            original = same.save();
            break;
        }
        case Before::DeviceSetUpFailed:
            break;
    }

    fmrhost::EffectSettings savedAgain;
    {
        ProjectSession again(flameScene(&original), ProjectSession::Saved{});
        expectFrames(renderAll(again), reference);
        EXPECT_EQ(again.runs(), row.runs);
        EXPECT_EQ(again.cache().directoryInUse(), folder);
        savedAgain = again.save();
    }
    ProjectSession later(flameScene(&savedAgain), ProjectSession::Saved{});
    expectFrames(renderAll(later), reference);
    EXPECT_EQ(later.runs(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Settings, FramesOfTheOtherModel,
    ::testing::Values(
        Row{"OffAfterACopyWithItOn", false, Before::CopyOfTheOtherSetting, 1},
        Row{"OnAfterACopyWithItOff", true, Before::CopyOfTheOtherSetting, 1},
        Row{"TurnedOnInPlace", true, Before::ToggledInPlace, 1},
        Row{"TurnedOffInPlace", false, Before::ToggledInPlace, 1},
        Row{"OnAfterItsOwnRunFellBackToTheCPU", true, Before::DeviceSetUpFailed, 0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace

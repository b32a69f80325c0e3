// A frame file of another run of the same size, made with another Time Scale, under a
// frame's name in a project's cache folder, opened in a new session: frame 0 of any
// Time Scale starts at time 0, so only where it ends (where frame 1 starts) tells it
// from the run's own. Whatever frame is swapped, it is never drawn: a preview outside
// the render queue draws no frame but the run's own, and the render queue, asked for
// the swapped frame alone first (a render of that one frame) and then for every frame,
// draws the frames a render without a cache draws.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "ProjectSession.h"
#include "model/ParamIndex.h"

namespace {

hosttest::TestHome testHome;

using hosttest::Frames;
using hosttest::ProjectSession;
namespace fs = std::filesystem;

constexpr int kFrames = 6;

fmrhost::HostProject scene(const fmrhost::EffectSettings* saved = nullptr) {
    return hosttest::discScene(kFrames, saved);
}

using hosttest::frameFileIn;

struct Row {
    const char* name;
    int swapped;             // the frame whose file is the other run's
    std::vector<int> order;  // the frames previewed, first to last
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FrameOfAnotherTimeScale : public ::testing::TestWithParam<Row> {};

TEST_P(FrameOfAnotherTimeScale, IsNeverDrawn) {
    const Row& row = GetParam();
    hosttest::FirstRun run;
    ASSERT_NO_FATAL_FAILURE(run.simulate(
        scene(), [](ProjectSession& first) { hosttest::feedFromTheEmitter(first); }, kFrames));
    hosttest::FirstRun other;
    ASSERT_NO_FATAL_FAILURE(other.simulate(
        scene(),
        [](ProjectSession& first) {
            hosttest::feedFromTheEmitter(first);
            first.fx().setValue(ParamTimeScale, 0.5);
        },
        kFrames));
    auto& [scratch, folder, reference, original] = run;
    ASSERT_NE(other.reference[size_t(row.swapped)], reference[size_t(row.swapped)]);
    fs::copy_file(frameFileIn(other.folder, row.swapped), frameFileIn(folder, row.swapped),
                  fs::copy_options::overwrite_existing);

    {
        SCOPED_TRACE("previewed");
        ProjectSession preview(scene(&original), ProjectSession::Saved{});
        preview.host().setRenderQueueState(AEGP_RenderQueueState_STOPPED);
        for (int frame : row.order) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            PF_Err err = PF_Err_NONE;
            const std::vector<uint8_t> drawn = preview.render(frame, &err);
            if (frame == row.swapped) {
                EXPECT_NE(err, PF_Err_NONE);
            }
            if (err == PF_Err_NONE) {
                EXPECT_TRUE(drawn == reference[size_t(frame)]);
            }
        }
        EXPECT_EQ(preview.runs(), 0u);
    }
    {
        SCOPED_TRACE("rendered");
        ProjectSession render(scene(&original), ProjectSession::Saved{});
        render.host().setRenderQueueState(AEGP_RenderQueueState_RENDERING);
        EXPECT_TRUE(render.render(row.swapped) == reference[size_t(row.swapped)]);
        const Frames drawn = render.renderAll(kFrames);
        for (int frame = 0; frame < kFrames; ++frame)
            EXPECT_TRUE(drawn[size_t(frame)] == reference[size_t(frame)]) << "frame " << frame;
        EXPECT_EQ(render.runs(), 1u);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Swaps, FrameOfAnotherTimeScale,
    ::testing::Values(
        Row{"FrameZeroReadFirst", 0, {0, 1, 2, 3, 4, 5}},
        Row{"FrameZeroReadAfterALaterFrame", 0, {3, 0, 1}},
        Row{"FrameZeroReadAheadAfterNothing", 0, {1, 0}},
        Row{"AMiddleFrameReadFirst", 3, {3, 0, 1, 2, 4, 5}},
        Row{"AMiddleFrameReadAfterTheFramesBefore", 3, {0, 1, 2, 3, 4}},
        Row{"TheLastFrame", 5, {5, 4, 3, 2, 1, 0}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace

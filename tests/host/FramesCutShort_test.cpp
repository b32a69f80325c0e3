// Frame files cut short between two chunks (a sound file of fewer grids: a copy onto a
// disk that filled, a tool that truncated it) in a project's cache folder, read by a
// process that has run nothing of its own: the project opened in a new session and
// previewed outside the render queue, frame by frame in some order, so that nothing is
// known of the run's grids or times but what the frame files say. A frame cut short
// is never drawn, whichever frame is read first (the cut one, the one before it, which
// reads it ahead, or a frame after it), also where the frames beside it are cut alike
// (two to four in a row, from frame 0 too, and at the end after the frames before them,
// so no one neighbour tells, nor three of them); every other frame is drawn as the run
// made it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FrameFileGrids.h"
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

// Rewrites the frame file without its last `dropped` grids.
void cutShort(const std::string& path, size_t dropped) {
    const hosttest::FrameGrids grids = hosttest::readGrids(path);
    ASSERT_GT(grids.size(), dropped + 1);
    std::vector<size_t> kept(grids.size() - dropped);
    for (size_t i = 0; i < kept.size(); ++i) kept[i] = i;
    hosttest::writeGrids(path, grids, kept);
}

struct Cut {
    int frame;
    size_t dropped;  // its last grids
};

struct Row {
    const char* name;
    std::vector<Cut> cuts;
    std::vector<int> order;  // the frames previewed, first to last
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FramesCutShort : public ::testing::TestWithParam<Row> {};

TEST_P(FramesCutShort, AreRefusedByAProcessThatRanNothingYet) {
    const Row& row = GetParam();
    hosttest::FirstRun run;
    ASSERT_NO_FATAL_FAILURE(run.simulate(
        scene(), [](ProjectSession& first) { hosttest::feedFromTheEmitter(first); }, kFrames));
    auto& [scratch, folder, reference, original] = run;
    std::vector<bool> isCut(kFrames, false);
    for (const Cut& cut : row.cuts) {
        cutShort(frameFileIn(folder, cut.frame), cut.dropped);
        isCut[size_t(cut.frame)] = true;
    }

    ProjectSession preview(scene(&original), ProjectSession::Saved{});
    preview.host().setRenderQueueState(AEGP_RenderQueueState_STOPPED);
    for (int frame : row.order) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        PF_Err err = PF_Err_NONE;
        const std::vector<uint8_t> drawn = preview.render(frame, &err);
        if (isCut[size_t(frame)]) {
            EXPECT_NE(err, PF_Err_NONE);
        } else {
            EXPECT_EQ(err, PF_Err_NONE);
            EXPECT_TRUE(drawn == reference[size_t(frame)]);
        }
    }
    EXPECT_EQ(preview.runs(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Previews, FramesCutShort,
    ::testing::Values(
        Row{"FrameZeroReadFirst", {{0, 1}}, {0, 1, 2, 3, 4, 5}},
        Row{"AMiddleFrameReadFirst", {{3, 1}}, {3, 0, 1, 2, 4, 5}},
        Row{"TheLastFrameReadFirst", {{5, 1}}, {5, 4, 3, 2, 1, 0}},
        Row{"ReadAheadAfterTheFrameBeforeIt", {{3, 1}}, {2, 3, 4}},
        Row{"ReadAfterAFrameAfterIt", {{3, 1}}, {4, 3, 5}},
        Row{"TwoInARowTheShorterReadFirst", {{2, 1}, {3, 2}}, {3, 2, 1, 4}},
        Row{"TwoInARowTheLongerReadFirst", {{2, 1}, {3, 2}}, {2, 3, 1, 4}},
        Row{"TwoInARowCutAlikeTheLaterReadFirst", {{3, 1}, {4, 1}}, {4, 3, 5, 2}},
        Row{"TwoInARowCutAlikeAfterAWholeFrame", {{3, 1}, {4, 1}}, {2, 4, 3, 5}},
        Row{"TwoInARowCutAlikeTheEarlierReadFirst", {{3, 1}, {4, 1}}, {3, 4, 5, 2}},
        Row{"FramesZeroAndOneCutAlikeZeroReadFirst", {{0, 1}, {1, 1}}, {0, 1, 2, 3, 4, 5}},
        Row{"ThreeInARowCutAlikeFromFrameZero", {{0, 1}, {1, 1}, {2, 1}}, {0, 2, 1, 3, 4, 5}},
        Row{"ThreeInARowCutAlikeInTheMiddle", {{2, 1}, {3, 1}, {4, 1}}, {2, 3, 4, 5, 0}},
        Row{"ThreeInARowCutAlikeTheLastReadFirst", {{3, 1}, {4, 1}, {5, 1}}, {5, 4, 3, 2}},
        Row{"FourInARowCutAlikeFromFrameZero", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, {0, 1, 2, 3, 4, 5}},
        Row{"FourInARowCutAlikeFromFrameZeroTheLastOfThemFirst",
            {{0, 1}, {1, 1}, {2, 1}, {3, 1}},
            {3, 2, 1, 0, 4, 5}},
        Row{"FourInARowCutAlikeAtTheEndAfterFramesZeroAndOne",
            {{2, 1}, {3, 1}, {4, 1}, {5, 1}},
            {0, 1, 5, 4, 3, 2}},
        Row{"FourInARowCutAlikeAtTheEndTheLastReadFirst",
            {{2, 1}, {3, 1}, {4, 1}, {5, 1}},
            {5, 4, 3, 2, 1, 0}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ui/PreviewStatus.h"

namespace {

using fmr::PreviewFigures;

struct StatusCase {
    PreviewFigures figures;
    const char* expected;
};

TEST(PreviewStatus, StatusLineTable) {
    const StatusCase cases[] = {
        // Before the run writes any figure.
        {{0, 0, 0.0, 0.0, 0.0}, "0/0 - T - 0.00/0.00 Fps (CPU), 00:00:00 left"},
        // 60 frames left at 61.5 s: 3690 s.
        {{40, 100, 25.0, 61.5, 61.5}, "40/100 - T - 61.5s per Frame (CPU), 01:01:30 left"},
        {{40, 100, 25.0, 61.5, 2.5}, "40/100 - T - 2.5s per Frame (CPU), 01:01:30 left"},
        // One second exactly is the per-frame form; 0.04 s is 25 frames a second.
        {{1, 50, 25.0, 1.0, 1.0}, "1/50 - T - 1.0s per Frame (CPU), 00:00:49 left"},
        {{10, 50, 25.0, 0.04, 0.04}, "10/50 - T - 25.00/25.00 Fps (CPU), 00:00:02 left"},
        // Time left rounds up to whole seconds.
        {{49, 50, 25.0, 0.3, 0.5}, "49/50 - T - 2.00/25.00 Fps (CPU), 00:00:01 left"},
        // At and past the end nothing is left; the count never wraps.
        {{50, 50, 25.0, 0.3, 0.5}, "50/50 - T - 2.00/25.00 Fps (CPU), 00:00:00 left"},
        {{51, 50, 25.0, 0.3, 0.5}, "51/50 - T - 2.00/25.00 Fps (CPU), 00:00:00 left"},
        // A clock that never moved: no division by zero.
        {{3, 50, 25.0, 0.0, 0.0}, "3/50 - T - 0.00/25.00 Fps (CPU), 00:00:00 left"},
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(fmr::previewStatus(c.figures, "T", "CPU"), c.expected);
    }
    EXPECT_EQ(fmr::previewStatus({0, 0, 0.0, 0.0, 0.0}, "1. fire.png", "GPU"),
              "0/0 - 1. fire.png - 0.00/0.00 Fps (GPU), 00:00:00 left");
}

TEST(PreviewStatus, HugeOrBrokenAveragesStayDefined) {
    PreviewFigures f{0, 4000000000u, 25.0, 1e30, 2.0};
    const fmr::TimeLeft big = fmr::previewTimeLeft(f);
    EXPECT_GT(big.hours, 990000000);
    EXPECT_LT(big.minutes, 60);
    f.averageSecondsPerFrame = std::numeric_limits<double>::quiet_NaN();
    const fmr::TimeLeft nan = fmr::previewTimeLeft(f);
    EXPECT_EQ(nan.hours + nan.minutes + nan.seconds, 0);
}

TEST(PreviewStatus, LongTitlesAreCutToTheBuffer) {
    const std::string title(300, 'x');
    char small[32];
    std::memset(small, '#', sizeof small);
    fmr::formatPreviewStatus(small, sizeof small, PreviewFigures{}, title.c_str(), "CPU");
    EXPECT_EQ(std::string(small), std::string("0/0 - ") + std::string(25, 'x'));
    EXPECT_EQ(fmr::previewStatus(PreviewFigures{}, title.c_str(), "CPU").size(), 300u + 43u);
}

TEST(PreviewTiming, AverageCountsOnlyThisRunsFrames) {
    // A continued run that starts at frame 20: its first frameDone has finished nothing.
    PreviewFigures f;
    fmr::PreviewTiming timing;
    timing.start(100.0);
    timing.record(f, 20, 100.5);
    EXPECT_EQ(f.frameIndex, 20u);
    EXPECT_DOUBLE_EQ(f.lastFrameSeconds, 0.5);
    EXPECT_DOUBLE_EQ(f.averageSecondsPerFrame, 0.0);
    timing.record(f, 21, 102.5);
    EXPECT_DOUBLE_EQ(f.lastFrameSeconds, 2.0);
    EXPECT_DOUBLE_EQ(f.averageSecondsPerFrame, 2.5);  // 2.5 s for 1 frame, not 2.5 / 22
    timing.record(f, 22, 103.5);
    EXPECT_DOUBLE_EQ(f.lastFrameSeconds, 1.0);
    EXPECT_DOUBLE_EQ(f.averageSecondsPerFrame, 1.75);
    // A new run starts over.
    timing.start(200.0);
    timing.record(f, 22, 201.0);
    EXPECT_DOUBLE_EQ(f.averageSecondsPerFrame, 0.0);
}

}  // namespace

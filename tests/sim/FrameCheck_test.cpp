// Whether a frame file's facts make it frame n of the run: its grid set against the
// run's, its time against n frame durations (durations that would let any frame pass,
// times that are no number), and the chunk rules the scan and the reader share.

#include "sim/FrameCheck.h"

#include <gtest/gtest.h>

#include <limits>

#include "runtime/GridType.h"

namespace {

using fmr::GridTypeSet;

constexpr GridTypeSet bit(std::uint32_t type) { return GridTypeSet(1) << type; }

constexpr GridTypeSet kRun =
    bit(fmr::GridType::Density) | bit(fmr::GridType::VelocityU) | bit(fmr::GridType::VelocityV);
constexpr GridTypeSet kCut = kRun & ~bit(fmr::GridType::VelocityV);
constexpr GridTypeSet kMore = kRun | bit(fmr::GridType::Fuel);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FrameCheck, AFrameIsItsRunsGridsAtItsOwnTime) {
    struct Case {
        const char* name;
        fmr::FrameFacts facts;
        int frame;
        GridTypeSet runTypes;
        bool accepted;
    };
    const Case cases[] = {
        {"frame 7 at 25 fps", {kRun, 7, 25, 1, 25}, 7, kRun, true},
        {"frame 0", {kRun, 0, 1, 1, 25}, 0, kRun, true},
        {"a time not reduced", {kRun, 14, 50, 2, 50}, 7, kRun, true},
        {"NTSC frame 9", {kRun, 9009, 30000, 1001, 30000}, 9, kRun, true},
        {"the run's grid set not known", {bit(fmr::GridType::Density), 7, 25, 1, 25}, 7, 0, true},
        {"frame 9's file under frame 7's name", {kRun, 9, 25, 1, 25}, 7, kRun, false},
        {"frame 7 at the end of its time", {kRun, 8, 25, 1, 25}, 7, kRun, false},
        {"grids of a frame cut short", {kCut, 7, 25, 1, 25}, 7, kRun, false},
        {"a grid more than the run's", {kMore, 7, 25, 1, 25}, 7, kRun, false},
        {"no grids", {0, 7, 25, 1, 25}, 7, 0, false},
        {"a frame duration of 0 (every frame at time 0)", {kRun, 0, 1, 0, 25}, 7, kRun, false},
        {"a negative frame duration", {kRun, -7, 25, -1, 25}, 7, kRun, false},
        {"a frame duration that is no number", {kRun, 7, 25, kNaN, 25}, 7, kRun, false},
        {"an infinite frame duration", {kRun, kInf, 25, kInf, 25}, 7, kRun, false},
        {"a time that is no number", {kRun, kNaN, 25, 1, 25}, 7, kRun, false},
        {"an infinite time", {kRun, kInf, 1, 1, 25}, 7, kRun, false},
    };
    for (const Case& c : cases) {
        const char* why = fmr::frameMismatch(c.facts, c.frame, c.runTypes);
        EXPECT_EQ(why == nullptr, c.accepted) << c.name << ": " << (why ? why : "accepted");
    }
}

TEST(FrameCheck, ChunksNameEachGridTypeOnceAtOneTimeInTheSimulationsShape) {
    const fmr::FrameShape shape{4, 3};  // cells of 6 x 5, faces of 7 x 5 and 6 x 6
    auto header = [](std::uint8_t type, double time = 7) {
        fmr::FieldChunkHeader h;
        h.gridType = type;
        h.timeNumerator = time;
        h.timeDenominator = 25;
        h.frameDurationNumerator = 1;
        h.frameDurationDenominator = 25;
        return h;
    };
    fmr::FrameChunks chunks(shape);
    EXPECT_EQ(chunks.add(header(fmr::GridType::Density), 6, 5, 1), nullptr);
    EXPECT_EQ(chunks.add(header(fmr::GridType::VelocityU), 7, 5, 1), nullptr);
    EXPECT_EQ(chunks.add(header(fmr::GridType::VelocityV), 6, 6, 1), nullptr);
    EXPECT_NE(chunks.add(header(fmr::GridType::Density), 6, 5, 1), nullptr);         // twice
    EXPECT_NE(chunks.add(header(fmr::GridType::Fuel), 8, 5, 1), nullptr);            // size
    EXPECT_NE(chunks.add(header(fmr::GridType::Temperature, 8), 6, 5, 1), nullptr);  // time
    EXPECT_NE(chunks.add(header(0), 6, 5, 1), nullptr);                              // no type
    EXPECT_EQ(chunks.facts().gridTypes, kRun);
    EXPECT_EQ(chunks.facts().timeNumerator, 7.0);
    EXPECT_EQ(fmr::frameMismatch(chunks.facts(), 7, kRun), nullptr);
}

}  // namespace

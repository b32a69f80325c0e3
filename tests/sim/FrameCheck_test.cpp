// Whether a frame file's facts make it frame n of the run: its grid set against the
// run's, its time against where the run's frame n starts (durations that would let any
// frame pass, times that are no number), where frames start when the frame durations
// change from frame to frame (a keyframed Time Scale), and the chunk rules the scan and
// the reader share.

#include "sim/FrameCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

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
        Rational start;  // where the run's frame of that number starts
        GridTypeSet runTypes;
        bool accepted;
    };
    const Case cases[] = {
        {"frame 7 at 25 fps", {kRun, 7, 25, 1, 25}, {7, 25}, kRun, true},
        {"frame 0", {kRun, 0, 1, 1, 25}, {}, kRun, true},
        {"a time not reduced", {kRun, 14, 50, 2, 50}, {7, 25}, kRun, true},
        {"NTSC frame 9", {kRun, 9009, 30000, 1001, 30000}, {9009, 30000}, kRun, true},
        {"frames of half a frame duration before it", {kRun, 7, 50, 1, 50}, {7, 50}, kRun, true},
        {"the run's grid set not known",
         {bit(fmr::GridType::Density), 7, 25, 1, 25},
         {7, 25},
         0,
         true},
        {"frame 9's file under frame 7's name", {kRun, 9, 25, 1, 25}, {7, 25}, kRun, false},
        {"frame 7 at the end of its time", {kRun, 8, 25, 1, 25}, {7, 25}, kRun, false},
        {"n frame durations, where slower frames came before",
         {kRun, 7, 25, 1, 25},
         {13, 50},
         kRun,
         false},
        {"grids of a frame cut short", {kCut, 7, 25, 1, 25}, {7, 25}, kRun, false},
        {"a grid more than the run's", {kMore, 7, 25, 1, 25}, {7, 25}, kRun, false},
        {"no grids", {0, 7, 25, 1, 25}, {7, 25}, 0, false},
        {"a frame duration of 0 (every frame at time 0)", {kRun, 0, 1, 0, 25}, {}, kRun, false},
        {"a negative frame duration", {kRun, -7, 25, -1, 25}, {-7, 25}, kRun, false},
        {"a frame duration that is no number", {kRun, 7, 25, kNaN, 25}, {7, 25}, kRun, false},
        {"an infinite frame duration", {kRun, kInf, 25, kInf, 25}, {7, 25}, kRun, false},
        {"a time that is no number", {kRun, kNaN, 25, 1, 25}, {7, 25}, kRun, false},
        {"an infinite time", {kRun, kInf, 1, 1, 25}, {7, 25}, kRun, false},
    };
    for (const Case& c : cases) {
        const char* why = fmr::frameMismatch(c.facts, c.start, c.runTypes);
        EXPECT_EQ(why == nullptr, c.accepted) << c.name << ": " << (why ? why : "accepted");
    }
}

// The facts of frame `frame` of a run whose Time Scale goes from 1 down to 0.5 by
// 0.05 a frame, at 25 frames a second, as the simulation's clock stamps them.
std::vector<fmr::FrameFacts> rampedRun(int frames) {
    std::vector<fmr::FrameFacts> run;
    Rational time;
    for (int f = 0; f < frames; ++f) {
        const double scale = std::max(1.0 - 0.05 * f, 0.5);
        const Rational duration = Rational(scale * 1000000.0, 1000000.0) * Rational(1, 25);
        run.push_back({kRun, time.num, time.den, duration.num, duration.den});
        time = fmr::frameEnd(time, duration);
    }
    return run;
}

// Each frame of a ramp starts where the one before it ends, not at n frame durations:
// every frame is accepted under its own number and refused under any other.
TEST(FrameCheck, FramesOfAKeyframedTimeScaleStartWhereTheFrameBeforeEnds) {
    const std::vector<fmr::FrameFacts> run = rampedRun(16);
    fmr::RunTimes times;
    for (int n = 0; n < int(run.size()); ++n) {
        SCOPED_TRACE(n);
        const std::optional<Rational> start = times.startOf(n);
        ASSERT_TRUE(start);
        for (int m = 0; m < int(run.size()); ++m)
            EXPECT_EQ(fmr::frameMismatch(run[size_t(m)], *start, kRun) == nullptr, m == n) << m;
        times.learn(n, run[size_t(n)]);
    }
    EXPECT_NE(fmr::frameMismatch(run[9], Rational(9, 1) * Rational(1, 40), kRun), nullptr);
}

// What the run's times tell: frame 0 starts at 0 always, a frame known starts at its
// own time (also after a gap, as a frame after one whose store failed does), a frame
// after a gap in what is known has no start, and forgetting them makes an epoch of its
// own.
TEST(FrameCheck, RunTimesKnowAFramesStartFromItselfOrTheFrameBeforeIt) {
    const std::vector<fmr::FrameFacts> run = rampedRun(8);
    auto timeOf = [&](int frame) {
        return Rational::fromPair(run[size_t(frame)].timeNumerator,
                                  run[size_t(frame)].timeDenominator);
    };
    fmr::RunTimes times;
    EXPECT_EQ(times.startOf(0), Rational());
    EXPECT_FALSE(times.startOf(1));
    EXPECT_FALSE(times.startOf(-1));
    EXPECT_EQ(times.lastKnownStart(6), 0);
    times.learn(0, run[0]);
    times.learn(1, run[1]);
    times.learn(5, run[5]);  // frames 2 to 4 not known
    EXPECT_EQ(times.startOf(1), timeOf(1));
    EXPECT_EQ(times.startOf(2), fmr::frameEnd(run[1]));
    EXPECT_EQ(times.startOf(2), timeOf(2));
    EXPECT_FALSE(times.startOf(3));
    EXPECT_FALSE(times.startOf(4));
    EXPECT_EQ(times.startOf(5), timeOf(5));
    EXPECT_EQ(times.startOf(6), fmr::frameEnd(run[5]));
    EXPECT_FALSE(times.startOf(7));
    EXPECT_EQ(times.lastKnownStart(4), 2);
    EXPECT_EQ(times.lastKnownStart(5), 5);
    EXPECT_EQ(times.lastKnownStart(7), 6);
    EXPECT_EQ(times.lastKnownStart(1 << 30), 6);
    // A frame's end is known from the frame after it, not from the facts a check found;
    // the run's own frame knows its end.
    EXPECT_EQ(times.endOf(0), timeOf(1));
    EXPECT_FALSE(times.endOf(1));
    EXPECT_EQ(times.endOf(4), timeOf(5));
    EXPECT_FALSE(times.endOf(5));
    EXPECT_FALSE(times.endOf(-1));
    times.learn(5, run[5], fmr::RunTimes::Source::Stored);
    EXPECT_EQ(times.endOf(5), fmr::frameEnd(run[5]));
    EXPECT_EQ(times.endOf(5), timeOf(6));
    const std::uint64_t epoch = times.epoch();
    times.forget();
    EXPECT_NE(times.epoch(), epoch);
    EXPECT_FALSE(times.startOf(2));
    EXPECT_EQ(times.startOf(0), Rational());
}

// Frame 0 of every Time Scale starts at 0, and where a frame starts does not tell how
// long it lasts: only where the frame after it starts tells it from another run's.
TEST(FrameCheck, AFrameEndsWhereTheFrameAfterItStarts) {
    const std::vector<fmr::FrameFacts> run = rampedRun(8);
    const fmr::FrameFacts halfScaleFrameZero{kRun, 0, 1, 1, 50};
    const fmr::FrameFacts doubleScaleFrameFive{kRun, run[5].timeNumerator, run[5].timeDenominator,
                                               2 * run[5].frameDurationNumerator,
                                               run[5].frameDurationDenominator};
    auto startOf = [&](int frame) {
        return Rational::fromPair(run[size_t(frame)].timeNumerator,
                                  run[size_t(frame)].timeDenominator);
    };
    EXPECT_EQ(fmr::frameMismatch(halfScaleFrameZero, Rational(), kRun), nullptr);
    EXPECT_EQ(fmr::frameMismatch(doubleScaleFrameFive, startOf(5), kRun), nullptr);
    for (int n = 0; n + 1 < int(run.size()); ++n)
        EXPECT_EQ(fmr::endMismatch(run[size_t(n)], startOf(n + 1)), nullptr) << n;
    EXPECT_NE(fmr::endMismatch(halfScaleFrameZero, startOf(1)), nullptr);
    EXPECT_NE(fmr::endMismatch(doubleScaleFrameFive, startOf(6)), nullptr);
    EXPECT_NE(fmr::endMismatch(run[1], startOf(3)), nullptr);  // frame 2 missing between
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
    EXPECT_EQ(fmr::frameMismatch(chunks.facts(), Rational(7, 25), kRun), nullptr);
}

}  // namespace

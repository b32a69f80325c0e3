#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "StopSignals.h"

namespace {

constexpr int64_t kMilli = 1000000;

// What a command that asked for its stop does when a stop signal arrives, in a child
// process of its own (a second request ends it).
int noteAndExit(std::initializer_list<int> signals) {
    fmrhost::installStopSignals();
    for (const int signal : signals) std::raise(signal);
    std::_Exit(fmrhost::stopSignal());
}

}  // namespace

// The same signal again within a moment is the same request (`timeout` sends SIGTERM to
// the process and then to its group); another stop signal, or the same one later, is a
// second request.
TEST(StopSignals, TheSameSignalWithinAMomentIsOneRequest) {
    const int64_t noted = 5000 * kMilli;
    struct Case {
        const char* what;
        int signal;
        int64_t notedAt, now;
        bool same;
    } cases[] = {
        {"microseconds apart", SIGTERM, noted, noted + kMilli / 100, true},
        {"a little later", SIGTERM, noted, noted + 900 * kMilli, true},
        {"while the first is being noted", SIGTERM, -1, noted, true},
        {"a second later", SIGTERM, noted, noted + 1000 * kMilli, false},
        {"much later", SIGTERM, noted, noted + 60000 * kMilli, false},
        {"another signal at once", SIGINT, noted, noted, false},
        {"another signal while the first is being noted", SIGHUP, -1, noted, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fmrhost::sameStopRequest(SIGTERM, c.notedAt, c.signal, c.now), c.same) << c.what;
}

// Each stop signal is noted and the command exits as it would; the same one twice at
// once is one request, another one ends the process; a broken pipe ends nothing; a
// stop signal ignored when the process started stays ignored (nohup, a background job).
TEST(StopSignals, WhatEachSignalDoesToAProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(fmrhost::stopSignalName(signal));
        EXPECT_EXIT(noteAndExit({signal}), testing::ExitedWithCode(signal), "");
        EXPECT_EXIT(noteAndExit({signal, signal}), testing::ExitedWithCode(signal), "");
        const int other = signal == SIGTERM ? SIGINT : SIGTERM;
        EXPECT_EXIT(noteAndExit({signal, other}), testing::KilledBySignal(other), "");
        EXPECT_EXIT(
            {
                std::signal(signal, SIG_IGN);
                noteAndExit({signal});
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(fmrhost::stoppedExitStatus(signal), 128 + signal);
    }
    EXPECT_EXIT(
        {
            fmrhost::installStopSignals();
            int ends[2];
            if (::pipe(ends) != 0) std::_Exit(2);
            ::close(ends[0]);
            const bool failed = ::write(ends[1], "x", 1) < 0 && errno == EPIPE;
            std::_Exit(failed && fmrhost::stopSignal() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

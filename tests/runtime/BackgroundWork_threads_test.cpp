// Background work beside the row team: while a thread of the process works in a
// BackgroundWork guard the team leaves it a processor, and afterwards takes every
// processor again; a background thread becomes a batch thread and keeps its nice
// value.
#include "runtime/BackgroundWork.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

#include "runtime/RowTeam.h"

namespace {

using fmr::BackgroundWork;
using fmr::RowTeam;

// The width the team gave a job asked to run on `threads`, from the team's counts
// (this test's jobs are the only ones of the process while they run).
int widthOf(RowTeam& team, int threads) {
    const RowTeam::Counts before = RowTeam::counts();
    team.run(std::size_t(16 * threads), 1, threads, [](std::size_t, std::size_t) {});
    const RowTeam::Counts after = RowTeam::counts();
    if (after.jobs == before.jobs) return 1;  // not shared out: ran on the caller
    return int(after.threads - before.threads);
}

TEST(BackgroundWork, TheTeamLeavesAProcessorToEachBackgroundThreadWhileItWorks) {
    const int cores = RowTeam::affinityProcessors();
    if (cores < 3) GTEST_SKIP() << "needs three processors, has " << cores;
    RowTeam team;  // no probe: only the background work narrows its jobs
    EXPECT_EQ(widthOf(team, cores), cores);
    {
        const BackgroundWork one, two;
        EXPECT_EQ(BackgroundWork::running(), 2);
        EXPECT_EQ(widthOf(team, cores), cores - 2);
        // A job asked for fewer threads than the processors left keeps its width.
        EXPECT_EQ(widthOf(team, 1 + (cores - 2) / 2), 1 + (cores - 2) / 2);
    }
    EXPECT_EQ(BackgroundWork::running(), 0);
    EXPECT_EQ(widthOf(team, cores), cores);
}

TEST(BackgroundWork, ABackgroundThreadRunsAsABatchThreadAsNiceAsBefore) {
    std::thread([] {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        ASSERT_EQ(errno, 0);
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, std::min(nice + 2, 19)), 0);
        const int niced = getpriority(PRIO_PROCESS, 0);

        fmr::preferBackground();

        EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), niced);
    }).join();
}

}  // namespace

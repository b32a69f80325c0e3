// The team size of a run follows the processors the calling thread may use.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include "runtime/Parallel.h"

namespace {

TEST(SolverThreads, FollowsTheAffinityOfTheCallingThread) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_GE(fmr::solverThreads(), 1);
    EXPECT_LE(fmr::solverThreads(), CPU_COUNT(&saved));

    // Narrowed to one or two of its processors, re-read on the next call.
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &narrow);
            ++kept;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(narrow), &narrow), 0);
    const int narrowed = fmr::solverThreads();
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    // A CPU quota of the control group may cap both counts alike.
    const int full = fmr::solverThreads();
    EXPECT_EQ(narrowed, std::min(kept, full));
}

TEST(WorthThreads, TheThresholdIsTheOneBoundary) {
    EXPECT_FALSE(fmr::worthThreads(fmr::kParallelCells - 1));
    EXPECT_TRUE(fmr::worthThreads(fmr::kParallelCells));
    EXPECT_FALSE(fmr::worthThreads(fmr::FloatGrid(181, 181)));  // 32761 cells
    EXPECT_TRUE(fmr::worthThreads(fmr::FloatGrid(256, 128)));
}

}  // namespace

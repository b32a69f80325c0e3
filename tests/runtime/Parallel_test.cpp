// The team size of a run follows the processors the calling thread may use; the
// time-slice hint leaves the rest of a thread's scheduling alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/Parallel.h"
#include "support/LogTail.h"
#include "support/TempHome.h"

namespace {

const fmrtest::TempHome testHome("/tmp/fmr_parallel_home_XXXXXX");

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

TEST(ThreadLimit, OnlyAWholeNumberFromOneLimits) {
    struct Case {
        const char* text;
        int limit;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"0", 0},
        {"-2", 0},
        {"3", 3},
        {"1", 1},
        {"4x", 0},
        {" 4", 0},
        {"4 ", 0},
        {"+4", 0},
        {"2.5", 0},
        {"256", 256},
        {"257", fmr::RowTeam::kMaxThreads},
        {"99999999999999999999", fmr::RowTeam::kMaxThreads},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fmr::threadLimitFrom(c.text), c.limit) << (c.text ? c.text : "(unset)");
}

// OMP_NUM_THREADS is a list, one count per nesting level: its first entry limits.
TEST(ThreadLimit, OpenMPsListLimitsByItsFirstEntry) {
    struct Case {
        const char* text;
        int limit;
    };
    const Case cases[] = {
        {nullptr, 0}, {"", 0},     {"2", 2},    {"4,2", 4},   {"3,", 3},   {"1,8,8", 1},
        {",2", 0},    {"0,2", 0},  {"x,2", 0},  {" 4", 0},    {"4 ,2", 0}, {"4;2", 0},
        {"-1", 0},    {"2.5", 0},  {"300,2", fmr::RowTeam::kMaxThreads},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fmr::openMPThreadLimitFrom(c.text), c.limit) << (c.text ? c.text : "(unset)");
}

// FMR_THREADS and OMP_NUM_THREADS each cap the team a run makes (the smaller wins), and
// are read again by the next one; an unusable value limits nothing and is logged.
TEST(SolverThreads, IsLimitedByTheEnvironmentVariables) {
    ASSERT_EQ(unsetenv(fmr::kThreadsVariable), 0);
    ASSERT_EQ(unsetenv(fmr::kOpenMPThreadsVariable), 0);
    const int machine = fmr::solverThreads();
    struct Case {
        const char* threads;  // FMR_THREADS, or nullptr for unset
        const char* openMP;   // OMP_NUM_THREADS, or nullptr for unset
        int limit;            // the team at most, 0 for none
        const char* logged;   // the line an unusable value writes, or nullptr
    };
    const Case cases[] = {
        {"1", nullptr, 1, nullptr},
        {"1000", nullptr, 0, nullptr},
        {"many", nullptr, 0, "FMR_THREADS=\"many\" is not a whole number of threads"},
        {nullptr, "1", 1, nullptr},
        {nullptr, "2", 2, nullptr},
        {nullptr, "2,4", 2, nullptr},
        {nullptr, "1000", 0, nullptr},
        {nullptr, "all", 0, "OMP_NUM_THREADS=\"all\" is not a whole number of threads"},
        {"1", "2", 1, nullptr},
        {"2", "1", 1, nullptr},
        {"many", "1", 1, "FMR_THREADS=\"many\""},
        {"1", "all", 1, "OMP_NUM_THREADS=\"all\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "FMR_THREADS " << (c.threads ? c.threads : "unset")
                                          << ", OMP_NUM_THREADS "
                                          << (c.openMP ? c.openMP : "unset"));
        for (auto [name, value] : {std::pair{fmr::kThreadsVariable, c.threads},
                                   std::pair{fmr::kOpenMPThreadsVariable, c.openMP}})
            ASSERT_EQ(value ? setenv(name, value, 1) : unsetenv(name), 0);
        const fmrtest::LogTail log(testHome.logFile());
        EXPECT_EQ(fmr::solverThreads(), c.limit > 0 ? std::min(c.limit, machine) : machine);
        const std::vector<std::string> lines = log.lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
    ASSERT_EQ(unsetenv(fmr::kThreadsVariable), 0);
    ASSERT_EQ(unsetenv(fmr::kOpenMPThreadsVariable), 0);
}

// A thread's own setting is its own: a new thread starts with the process's team
// size, and dropping the setting goes back to it.
TEST(LoopThreads, FollowTheCallersSettingElseTheProcesssTeam) {
    std::thread([] {
        const int team = fmr::loopThreads();
        EXPECT_GE(team, 1);
        fmr::setLoopThreads(3);
        EXPECT_EQ(fmr::loopThreads(), 3);
        std::thread([team] { EXPECT_EQ(fmr::loopThreads(), team); }).join();
        fmr::setLoopThreads(fmr::RowTeam::kMaxThreads + 5);
        EXPECT_EQ(fmr::loopThreads(), fmr::RowTeam::kMaxThreads);
        fmr::setLoopThreads(0);
        EXPECT_EQ(fmr::loopThreads(), team);
    }).join();
}

TEST(ForRows, VisitsEveryRowOnceAndSmallLoopsInOneCallHere) {
    struct Case {
        std::ptrdiff_t begin, end;
        std::size_t rowCells;
        bool shared;
    };
    const Case cases[] = {
        {5, 5, 1000, false},                                // empty
        {7, 3, 1000, false},                                // reversed: nothing
        {1, 32, 1000, false},                               // 31000 cells: below the threshold
        {1, 721, 1282, true},                               // a 1280x720 interior
        {0, std::ptrdiff_t(fmr::kParallelCells), 1, true},  // a flat loop
    };
    for (int threads : {1, 4}) {
        fmr::setLoopThreads(threads);
        for (const Case& c : cases) {
            const std::size_t rows = c.end > c.begin ? std::size_t(c.end - c.begin) : 0;
            std::vector<std::atomic<int>> runs(rows +
                                               std::size_t(std::max<std::ptrdiff_t>(c.begin, 0)));
            std::atomic<int> calls{0};
            std::atomic<bool> elsewhere{false};
            const std::thread::id caller = std::this_thread::get_id();
            fmr::forRows(c.begin, c.end, c.rowCells, [&](std::size_t first, std::size_t last) {
                calls.fetch_add(1);
                if (std::this_thread::get_id() != caller) elsewhere = true;
                for (std::size_t y = first; y < last; ++y) runs[y].fetch_add(1);
            });
            for (std::size_t y = 0; y < runs.size(); ++y) {
                const bool inRange = std::ptrdiff_t(y) >= c.begin && std::ptrdiff_t(y) < c.end;
                ASSERT_EQ(runs[y].load(), inRange ? 1 : 0) << "row " << y;
            }
            if (!c.shared || threads == 1) {
                EXPECT_EQ(calls.load(), rows == 0 ? 0 : 1);
                EXPECT_FALSE(elsewhere.load());
            }
            // Shared loops may still run whole here: on a busy machine the team
            // shrinks to the processors left free.
        }
    }
    fmr::setLoopThreads(0);
}

}  // namespace

bool kernelAtLeast(int major, int minor) {
    utsname name{};
    int haveMajor = 0, haveMinor = 0;
    if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &haveMajor, &haveMinor) != 2)
        return false;
    return haveMajor > major || (haveMajor == major && haveMinor >= minor);
}

// The calling thread's time slice in nanoseconds as the kernel reports it, -1 if not.
long long threadSlice() {
    std::ifstream sched("/proc/thread-self/sched");
    for (std::string line; std::getline(sched, line);)
        if (line.rfind("se.slice", 0) == 0)
            return std::atoll(line.substr(line.find(':') + 1).c_str());
    return -1;
}

// The slice hint changes nothing else: a thread that was made nicer stays as nice,
// under the same policy. Where the kernel takes slices, the short one is set.
TEST(PreferShortTimeSlices, KeepsPolicyAndNiceValue) {
    std::thread([] {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        ASSERT_EQ(errno, 0);
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, std::min(nice + 3, 19)), 0);
        const int niced = getpriority(PRIO_PROCESS, 0);
        const int policy = sched_getscheduler(0);

        fmr::preferShortTimeSlices();

        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), niced);
        EXPECT_EQ(sched_getscheduler(0), policy);
        if (kernelAtLeast(6, 12)) {
            EXPECT_EQ(threadSlice(), 100'000);
        }
    }).join();
}

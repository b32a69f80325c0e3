// The row team: every chunk runs once whatever the team size and grain, run()
// returns with all of the job's writes visible, callers from several threads (and
// from inside a job) neither deadlock nor lose work, a throwing body reaches the
// caller, every job is shared out again whatever job came before, and a team shuts
// down cleanly whether its workers spin or sleep.
#include "runtime/RowTeam.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using fmr::RowTeam;

struct Case {
    std::size_t count;
    std::size_t grain;
    int threads;
};

TEST(RowTeam, RunsEveryItemOnceForAnyCutAndTeamSize) {
    const Case cases[] = {
        {0, 1, 4},      {1, 1, 4},    {5, 0, 3},  // grain 0 counts as 1
        {37, 1, 1},     {1000, 7, 4}, {1000, 1000, 8},
        {1000, 3, 300},  // more threads than the team allows
    };
    RowTeam team;
    for (const Case& c : cases) {
        std::vector<int> runs(c.count, 0);  // plain ints: run() must publish them
        team.run(c.count, c.grain, c.threads, [&](std::size_t begin, std::size_t end) {
            ASSERT_LT(begin, end);
            ASSERT_LE(end, c.count);
            for (std::size_t i = begin; i < end; ++i) ++runs[i];
        });
        for (std::size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(runs[i], 1) << "item " << i << " of " << c.count << ", grain " << c.grain;
    }
}

TEST(RowTeam, StartsOnlyTheWorkersAJobAsksFor) {
    RowTeam team;
    auto nothing = [](std::size_t, std::size_t) {};
    team.run(100, 1, 1, nothing);
    EXPECT_EQ(team.workers(), 0);
    team.run(100, 1, 3, nothing);
    EXPECT_EQ(team.workers(), 2);
    team.run(100, 1, 2, nothing);
    EXPECT_EQ(team.workers(), 2);
    team.run(2, 1, 8, nothing);  // two chunks need no more than two threads
    EXPECT_EQ(team.workers(), 2);
}

// A probe that leaves two processors, and one that sees every processor taken.
int twoFree(int) { return 2; }
int noneFree(int) { return 0; }

TEST(RowTeam, AJobUsesNoMoreThreadsThanTheProbeLeaves) {
    // The threads that ran chunks of a job of 100 slow items (a tenth of a second on
    // one thread) on at most 6 threads.
    auto threadsOf = [](RowTeam& team) {
        std::mutex mutex;
        std::set<std::thread::id> ran;
        team.run(100, 1, 6, [&](std::size_t, std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> lock(mutex);
            ran.insert(std::this_thread::get_id());
        });
        return ran.size();
    };
    RowTeam limited(&twoFree);
    EXPECT_LE(threadsOf(limited), 2u);
    // The whole team asked for is there, so a wider job later starts no thread.
    EXPECT_EQ(limited.workers(), 5);

    RowTeam overloaded(&noneFree);  // no limit: the full team takes its share
    EXPECT_GT(threadsOf(overloaded), 2u);
    EXPECT_EQ(overloaded.workers(), 5);
}

// The threads that ran chunks of one job. A chunk first waits, for at most
// kJoinBound, until a second thread has run a chunk as well: a job the team shares
// out so always shows two threads or more, however late a worker gets its processor
// on a loaded machine, and a job left whole to the calling thread shows one, after
// the bound.
class ThreadsOfAJob {
public:
    static constexpr std::chrono::seconds kJoinBound{20};
    void chunk() {
        std::unique_lock<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        joined_.notify_all();
        joined_.wait_for(lock, kJoinBound, [&] { return threads_.size() >= 2; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable joined_;
    std::set<std::thread::id> threads_;
};

// The processors the probe of the test's team leaves: -1, no limit, unless a case
// narrows it.
std::atomic<int> probeLimit{-1};
int limitedProbe(int) { return probeLimit.load(); }

// Whatever job came before, the next one is shared out again: after plain, ordered
// and throwing jobs, a call from inside a job, and a job the probe kept on one
// thread.
TEST(RowTeam, EveryJobIsSharedOutWhateverJobCameBefore) {
    RowTeam team(&limitedProbe);
    auto threadsOf = [&](RowTeam& t) {
        ThreadsOfAJob job;
        t.run(64, 1, 4, [&](std::size_t, std::size_t) { job.chunk(); });
        return job.count();
    };
    // The probe's answer is kept for a few milliseconds: a new limit counts once
    // they have passed.
    auto setLimit = [](int limit) {
        probeLimit.store(limit);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    struct Case {
        const char* before;
        std::function<void()> job;
    } cases[] = {
        {"a plain job", [&] { EXPECT_GE(threadsOf(team), 2u); }},
        {"another plain job", [&] { EXPECT_GE(threadsOf(team), 2u); }},
        {"an ordered job",
         [&] {
             ThreadsOfAJob job;
             team.run(
                 64, 1, 4, [&](std::size_t, std::size_t) { job.chunk(); },
                 [](std::size_t) { return true; });
             EXPECT_GE(job.count(), 2u);
         }},
        {"a job whose body throws",
         [&] {
             ThreadsOfAJob job;
             EXPECT_THROW(team.run(64, 1, 4,
                                   [&](std::size_t begin, std::size_t) {
                                       job.chunk();
                                       if (begin == 9) throw std::runtime_error("chunk 9");
                                   }),
                          std::runtime_error);
             EXPECT_GE(job.count(), 2u);
         }},
        {"a job run from inside a job",
         [&] {
             std::atomic<int> inner{0};
             team.run(4, 1, 4, [&](std::size_t, std::size_t) {
                 team.run(8, 1, 4, [&](std::size_t b, std::size_t e) { inner += int(e - b); });
             });
             EXPECT_EQ(inner.load(), 32);
         }},
        {"a job the probe kept on one thread",
         [&] {
             setLimit(1);
             std::mutex mutex;
             std::set<std::thread::id> ran;
             team.run(64, 1, 4, [&](std::size_t, std::size_t) {
                 std::lock_guard<std::mutex> lock(mutex);
                 ran.insert(std::this_thread::get_id());
             });
             EXPECT_EQ(ran.size(), 1u);
             setLimit(-1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("after ") + c.before);
        c.job();
        ASSERT_GE(threadsOf(team), 2u) << "the job ran on one thread";
    }
}

TEST(RowTeam, TheMachineProbeCountsOtherRunnableThreadsAgainstTheProcessors) {
    // This thread is running, so at most every processor is free; at least one is.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const int processors = CPU_COUNT(&set);
    const int free = RowTeam::machineFreeProcessors(1);
    EXPECT_GE(free, 0);
    EXPECT_LE(free, processors);
    // Claiming a thousand own threads leaves nobody else: every processor is free.
    EXPECT_EQ(RowTeam::machineFreeProcessors(1000), processors);
}

TEST(RowTeam, OrderedJobsRunEachChunkOnlyOnceItIsReady) {
    // Item i needs item i - 3 (a chain three wide); with and without a probe that
    // finds every core taken.
    RowTeam plain;
    RowTeam probed(&noneFree);
    for (RowTeam* team : {&plain, &probed}) {
        constexpr std::size_t kItems = 600;
        std::vector<std::atomic<bool>> done(kItems);
        std::atomic<int> early{0};
        auto ready = [&](std::size_t i) { return i < 3 || done[i - 3].load(); };
        team->run(
            kItems, 1, 4,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    if (i >= 3 && !done[i - 3].load()) early.fetch_add(1);
                    done[i].store(true);
                }
            },
            ready);
        EXPECT_EQ(early.load(), 0);
        for (std::size_t i = 0; i < kItems; ++i) ASSERT_TRUE(done[i].load()) << i;
    }
}

TEST(RowTeam, ManyBackToBackJobsEachComplete) {
    RowTeam team;
    std::vector<std::uint64_t> sums(64, 0);
    for (int job = 0; job < 2000; ++job) {
        team.run(sums.size(), 1, 4, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) sums[i] += std::uint64_t(job);
        });
    }
    const std::uint64_t expected = 1999ull * 2000ull / 2;
    for (std::uint64_t s : sums) ASSERT_EQ(s, expected);
}

TEST(RowTeam, ConcurrentCallersAndNestedCallsAllFinishTheirWork) {
    RowTeam team;
    constexpr int kCallers = 4;
    constexpr int kJobs = 200;
    constexpr std::size_t kItems = 50;
    std::vector<std::vector<int>> runs(kCallers, std::vector<int>(kItems, 0));
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int job = 0; job < kJobs; ++job) {
                team.run(kItems, 2, 3, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) {
                        // A job inside a job: it runs here when the team is busy
                        // (always for a job the team is running).
                        std::atomic<int> inner{0};
                        team.run(3, 1, 3, [&](std::size_t b, std::size_t e) {
                            inner.fetch_add(int(e - b));
                        });
                        runs[c][i] += inner == 3 ? 1 : 1000;
                    }
                });
            }
        });
    }
    for (std::thread& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c)
        for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(runs[c][i], kJobs);
}

TEST(RowTeam, ABodyThatThrowsReachesTheCallerAfterTheOtherChunks) {
    RowTeam team;
    std::atomic<int> done{0};
    EXPECT_THROW(team.run(40, 1, 4,
                          [&](std::size_t begin, std::size_t) {
                              if (begin == 7) throw std::runtime_error("row 7");
                              done.fetch_add(1);
                          }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 39);
    // The team is free again and the error is not thrown twice.
    std::atomic<int> again{0};
    team.run(40, 1, 4, [&](std::size_t b, std::size_t e) { again.fetch_add(int(e - b)); });
    EXPECT_EQ(again.load(), 40);
}

TEST(RowTeam, ShutsDownWithWorkersSpinningOrAsleep) {
    for (int round = 0; round < 20; ++round) {
        RowTeam team;
        std::atomic<std::size_t> items{0};
        team.run(64, 1, 4, [&](std::size_t b, std::size_t e) { items.fetch_add(e - b); });
        EXPECT_EQ(items.load(), 64u);
        // Every other team is left long enough for its workers to fall asleep.
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RowTeam unused;  // never ran a job: no workers to join
    EXPECT_EQ(unused.workers(), 0);
}

TEST(RowTeam, WakesSleepingWorkersForTheNextJob) {
    RowTeam team;
    auto sum = [&] {
        std::atomic<std::size_t> items{0};
        team.run(1000, 10, 4, [&](std::size_t b, std::size_t e) { items.fetch_add(e - b); });
        return items.load();
    };
    const std::uint64_t sleepsBefore = RowTeam::counts().sleeps;
    EXPECT_EQ(sum(), 1000u);
    // All three workers go to sleep once their spin has run out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (RowTeam::counts().sleeps < sleepsBefore + 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(RowTeam::counts().sleeps, sleepsBefore + 3);
    for (int job = 0; job < 3; ++job) EXPECT_EQ(sum(), 1000u);
}

}  // namespace

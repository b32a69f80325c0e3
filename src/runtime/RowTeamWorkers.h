#pragma once
// The worker threads of a row team and their lifetime (see runtime/RowTeam.h).
//
// Workers are started on demand, as many as the widest job so far asked for, and
// live until the team goes. Each waits on a wake-up word of its own (JobPost,
// runtime/RowTeamWait.h) and, for every job posted to it, calls the team's work
// function with the job's sequence and its own index; a job is posted to the first
// workers only, so it wakes no more threads than it uses. Workers ask the kernel
// for short time slices (preferShortTimeSlices, runtime/Parallel.h).
//
// Ownership: a member of its team, given the team's work function and the team
// itself; stop() (the team's destructor calls it first) posts a stop to every
// worker and joins them, so no worker runs once the team's other members go.
// Threads: ensure, post, count and awake may be called from any thread (under a
// mutex; awake reads a counter). Failure: a thread that cannot be started (no
// thread, no memory) leaves the team with fewer workers; ensure returns quietly and
// the team completes its jobs with the threads it has.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/RowTeamWait.h"

namespace fmr {

class RowTeamWorkers {
public:
    // work(team, seq, index): worker `index` joins job `seq`.
    using Work = void (*)(void* team, std::uint32_t seq, int index);

    RowTeamWorkers(Work work, void* team) noexcept : work_(work), team_(team) {}
    ~RowTeamWorkers() { stop(); }
    RowTeamWorkers(const RowTeamWorkers&) = delete;
    RowTeamWorkers& operator=(const RowTeamWorkers&) = delete;

    // Starts workers until there are `count` (as far as threads can be started).
    void ensure(int count);
    // Posts job `seq` to the first `count` workers, waking those that sleep.
    void post(std::uint32_t seq, int count);
    // Workers started so far.
    int count() const;
    // Workers started and not asleep (a relaxed estimate).
    int awake() const;
    // Stops every worker and joins them; later calls do nothing.
    void stop();

    // Whether the calling thread is a worker of a team.
    static bool onWorkerThread() noexcept;

private:
    void loop(int index, JobPost& post);

    Work work_;
    void* team_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> asleep_{0};
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<JobPost>> posts_;  // grown with threads_, never shrunk
};

}  // namespace fmr

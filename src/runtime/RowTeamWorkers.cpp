/*
 * Starts, feeds and stops a row team's worker threads. ensure adds threads, each with a JobPost of
 * its own; post writes a job's sequence into the first workers' posts; each worker loops, awaiting
 * its post and running the team's work function, until stop.
 */
#include "runtime/RowTeamWorkers.h"

#include <algorithm>
#include <exception>

#include "runtime/Parallel.h"

namespace fmr {

namespace {

thread_local bool teamWorker = false;

}  // namespace

bool RowTeamWorkers::onWorkerThread() noexcept { return teamWorker; }

void RowTeamWorkers::ensure(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (int(threads_.size()) < count) {
        const int index = int(threads_.size());
        try {
            // A post left over from a thread that failed to start is reused here. Each post is
            // held by pointer, so its address stays valid for the thread's captured reference as
            // posts_ grows.
            if (posts_.size() == threads_.size()) posts_.push_back(std::make_unique<JobPost>());
            JobPost& post = *posts_[std::size_t(index)];
            threads_.emplace_back([this, index, &post] { loop(index, post); });
        } catch (const std::exception&) {
            return;  // no thread (or no memory for one): fewer workers, the job still completes
        }
    }
}

void RowTeamWorkers::post(std::uint32_t seq, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Example: with 3 workers started, a count of 8 posts to 3 workers and a count of -1 posts to
    // none.
    const std::size_t asked = std::min(threads_.size(), std::size_t(std::max(count, 0)));
    for (std::size_t i = 0; i < asked; ++i) posts_[i]->post(seq);
}

int RowTeamWorkers::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(threads_.size());
}

int RowTeamWorkers::awake() const { return count() - asleep_.load(std::memory_order_relaxed); }

void RowTeamWorkers::stop() {
    // This is set before the wake-ups, so each woken worker sees it and returns instead of running
    // work.
    stopping_.store(true, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::unique_ptr<JobPost>& post : posts_) post->wake();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void RowTeamWorkers::loop(int index, JobPost& post) {
    teamWorker = true;
    preferShortTimeSlices();
    std::uint32_t seen = 0;
    for (;;) {
        seen = post.await(seen, asleep_);
        if (stopping_.load(std::memory_order_acquire)) return;
        work_(team_, seen, index);
    }
}

}  // namespace fmr

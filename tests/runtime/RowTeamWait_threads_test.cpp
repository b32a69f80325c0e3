// The row team's waits lose no wake-up: a worker asleep on its word wakes for every
// job posted to it, and a thread asleep on the progress word wakes for every change
// signalled after it, however the post or the change falls against its last look.
// A lost wake-up hangs the test until CTest stops it.
#include "runtime/RowTeamWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace {

using fmr::JobPost;
using fmr::ProgressWait;

// Pauses of 0 to 400 µs: some end while the waiter spins, some while it sleeps, and
// some just as it goes to sleep.
std::chrono::microseconds somePause(std::minstd_rand& random) {
    return std::chrono::microseconds(random() % 400);
}

TEST(JobPost, AWorkerWakesForEveryPostedJob) {
    constexpr std::uint32_t kJobs = 300;
    JobPost post;
    std::atomic<int> asleep{0};
    std::atomic<std::uint32_t> taken{0};
    std::thread worker([&] {
        std::uint32_t seen = 0;
        while (seen < kJobs) {
            seen = post.await(seen, asleep);
            taken.store(seen, std::memory_order_release);
        }
    });
    std::minstd_rand random(7);
    for (std::uint32_t seq = 1; seq <= kJobs; ++seq) {
        std::this_thread::sleep_for(somePause(random));
        post.post(seq);
        while (taken.load(std::memory_order_acquire) != seq) std::this_thread::yield();
    }
    worker.join();
    EXPECT_EQ(asleep.load(), 0);
}

TEST(ProgressWait, AWaiterWakesForEveryChangeSignalledAfterIt) {
    constexpr int kChanges = 300;
    ProgressWait progress;
    std::atomic<int> state{0};
    std::atomic<int> waited{0};
    std::thread waiter([&] {
        for (int want = 1; want <= kChanges; ++want) {
            progress.waitFor([&] { return state.load(std::memory_order_seq_cst) >= want; },
                             [&] { (void)state.load(std::memory_order_seq_cst); });
            waited.store(want, std::memory_order_release);
        }
    });
    std::minstd_rand random(11);
    for (int change = 1; change <= kChanges; ++change) {
        std::this_thread::sleep_for(somePause(random));
        state.store(change, std::memory_order_seq_cst);
        progress.signal(change % 2 == 0);
        while (waited.load(std::memory_order_acquire) != change) std::this_thread::yield();
    }
    waiter.join();
    EXPECT_FALSE(progress.anyWaiting());
}

}  // namespace

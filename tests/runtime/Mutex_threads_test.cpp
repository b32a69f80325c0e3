/*
 * Checks fmr::Mutex from several threads at once. Racing first calls to implementation() on a
 * fresh handle must all return the one impl pointer, and lock_guard rounds must exclude each
 * other. tryLock from a second thread must fail while the lock is held and succeed once it is
 * released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Mutex.h"

namespace {

// Eight threads race for the first use of a fresh handle: exactly one
// implementation is made and the lock excludes throughout.
TEST(Mutex, FirstUseRaceAndExclusion) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    for (int repeat = 0; repeat < 5; ++repeat) {
        fmr::Mutex mutex;
        EXPECT_EQ(nullptr, mutex.impl);
        // Each thread counts itself in, then spins until all eight have, so their first
        // implementation() calls start together.
        std::atomic<int> ready{0};
        // A plain long: only the mutex keeps increments from being lost, so the total of 8 × 2000
        // = 16000 shows exclusion.
        long counter = 0;
        std::vector<fmr::MutexImpl*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                seen[t] = mutex.implementation();
                for (int i = 0; i < kRounds; ++i) {
                    std::lock_guard<fmr::Mutex> guard(mutex);
                    ++counter;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(static_cast<long>(kThreads) * kRounds, counter);
        for (fmr::MutexImpl* impl : seen) EXPECT_EQ(mutex.impl, impl);
    }
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    fmr::Mutex mutex;
    mutex.lock();
    bool gotIt = true;
    std::thread other([&] { gotIt = mutex.tryLock(); });
    other.join();
    EXPECT_FALSE(gotIt);
    mutex.unlock();
    std::thread again([&] {
        gotIt = mutex.tryLock();
        if (gotIt) mutex.unlock();
    });
    again.join();
    EXPECT_TRUE(gotIt);
}

}  // namespace

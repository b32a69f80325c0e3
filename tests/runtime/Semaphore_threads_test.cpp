/*
 * Checks the semaphore's counting, draining, waking of blocked threads and saturation at the
 * 32-bit limit. Each test gets its semaphore from create and hands it back to destroy through a
 * unique_ptr. Each test reads the count through the POSIX implementation. Threaded tests join
 * every thread before checking counts, so the final values are settled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/POSIXSemaphoreImpl.h"
#include "runtime/Semaphore.h"

namespace {

// Routes release through SemaphoreImpl::destroy, so that every create is paired with destroy
// rather than delete.
struct SemaphoreDeleter {
    void operator()(fmr::SemaphoreImpl* s) const { fmr::SemaphoreImpl::destroy(s); }
};
using Semaphore = std::unique_ptr<fmr::SemaphoreImpl, SemaphoreDeleter>;

// The reference dynamic_cast throws std::bad_cast if create returned anything but a
// POSIXSemaphoreImpl.
std::uint32_t countOf(fmr::SemaphoreImpl& semaphore) {
    return dynamic_cast<fmr::POSIXSemaphoreImpl&>(semaphore).value();
}

TEST(Semaphore, CountsWithoutWaiting) {
    struct Case {
        unsigned posted;
        int tries;
        int expectTaken;
        std::uint32_t expectLeft;
    };
    // For example, {5, 2, 2, 3}: five posts, two tryWaits both succeed, and 5 - 2 = 3 remain.
    const Case cases[] = {
        {0, 1, 0, 0},  // zero count: tryWait fails at once
        {1, 3, 1, 0},
        {5, 5, 5, 0},
        {5, 2, 2, 3},
    };
    for (const Case& c : cases) {
        Semaphore semaphore(fmr::SemaphoreImpl::create());
        ASSERT_EQ(0u, countOf(*semaphore));
        semaphore->post(c.posted);
        int taken = 0;
        for (int i = 0; i < c.tries; ++i) taken += semaphore->tryWait() ? 1 : 0;
        EXPECT_EQ(c.expectTaken, taken) << "posted " << c.posted;
        EXPECT_EQ(c.expectLeft, countOf(*semaphore)) << "posted " << c.posted;
    }
}

TEST(Semaphore, DrainEmptiesWithoutDeadlock) {
    // After a drain of any size, the count is zero and tryWait fails. A later post of 1 must still
    // be takeable, so drain leaves the semaphore usable.
    for (unsigned posted : {0u, 1u, 5u, 100000u}) {
        Semaphore semaphore(fmr::SemaphoreImpl::create());
        semaphore->post(posted);
        semaphore->drain();
        EXPECT_EQ(0u, countOf(*semaphore));
        EXPECT_FALSE(semaphore->tryWait());
        semaphore->post(1);
        EXPECT_TRUE(semaphore->tryWait());
    }
}

TEST(Semaphore, PostOfThreeReleasesBothWaitersAndKeepsOne) {
    Semaphore semaphore(fmr::SemaphoreImpl::create());
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            semaphore->wait();
            passed.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them block first
    EXPECT_EQ(0, passed.load());
    semaphore->post(3);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(2, passed.load());
    // Three posts less two completed waits leave 1.
    EXPECT_EQ(1u, countOf(*semaphore));
}

// Every post is matched by exactly one wake-up, whatever the interleaving.
TEST(Semaphore, ProducersAndConsumersBalance) {
    constexpr int kConsumers = 4;
    constexpr int kPerConsumer = 2000;
    Semaphore semaphore(fmr::SemaphoreImpl::create());
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerConsumer; ++i) {
                semaphore->wait();
                consumed.fetch_add(1);
            }
        });
    }
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            // One producer posts one at a time, the other in batches of 4.
            const unsigned batch = p == 0 ? 1 : 4;
            // Each producer sends 4 * 2000 / 2 = 4000 posts. 4000 is a multiple of 4, so the
            // batched producer also sends exactly 4000. Together that is 8000, which matches the
            // consumers' waits, so the count ends at 0.
            for (int sent = 0; sent < kConsumers * kPerConsumer / 2;
                 sent += static_cast<int>(batch)) {
                semaphore->post(batch);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(kConsumers * kPerConsumer, consumed.load());
    EXPECT_EQ(0u, countOf(*semaphore));
}

TEST(Semaphore, PostSaturatesInsteadOfWrapping) {
    Semaphore semaphore(fmr::SemaphoreImpl::create());
    // 0xFFFFFFF0 + 0x100 exceeds 32 bits. The expected count is the maximum 0xFFFFFFFF, not the
    // wrapped 0xF0.
    semaphore->post(0xFFFFFFF0u);
    semaphore->post(0x100u);
    EXPECT_EQ(0xFFFFFFFFu, countOf(*semaphore));
}

}  // namespace

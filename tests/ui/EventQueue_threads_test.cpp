/*
 * Checks EventQueue's per-opening delivery. Each open() returns a new generation; postToOpen
 * stamps events with the current one and refuses when nothing is open, while post() refuses events
 * carrying any other generation. close() drops whatever is queued, including a pending signal. A
 * signal occupies one slot: a newer one replaces an undelivered one, and it is taken ahead of
 * queued events. next(timeout) returns an empty result when nothing arrives, and the last test
 * races poster threads against repeated open/close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/window/EventQueue.h"

namespace {

using namespace std::chrono_literals;
using fmr::platform::EventQueue;
using fmr::platform::WindowEvent;

// The generation is left at its default; postToOpen fills it in, as the check on e->generation
// shows.
WindowEvent userEvent(std::uint32_t kind) {
    WindowEvent e;
    e.eventClass = fmr::platform::kEventClassUser;
    e.kind = kind;
    return e;
}

TEST(EventQueue, EventsReachOnlyTheOpeningTheyWereMeantFor) {
    EventQueue q;
    EXPECT_FALSE(q.postToOpen(userEvent(0)));  // nothing open
    // This signal predates the opening, and open() discards it.
    q.signal(1);
    const std::uint64_t first = q.open();
    EXPECT_FALSE(q.next(0ms)) << "a signal before the opening is not delivered";

    EXPECT_TRUE(q.postToOpen(userEvent(7)));
    WindowEvent stale = userEvent(8);
    // first + 1 has not been issued yet, so post() refuses the event just as it would a stale one.
    stale.generation = first + 1;
    EXPECT_FALSE(q.post(stale));
    auto e = q.next(0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, 7u);
    EXPECT_EQ(e->generation, first);

    // Queued for the first opening, then the window closes and opens again.
    EXPECT_TRUE(q.postToOpen(userEvent(9)));
    // Closing drops event 9, which was queued for the first opening.
    q.close();
    EXPECT_FALSE(q.postToOpen(userEvent(10)));
    const std::uint64_t second = q.open();
    EXPECT_NE(second, first);
    WindowEvent old = userEvent(11);
    old.generation = first;
    EXPECT_FALSE(q.post(old));
    // Neither the event dropped at close nor the refused old one shows up in the new opening.
    EXPECT_FALSE(q.next(0ms));
    EXPECT_EQ(q.generation(), second);
}

TEST(EventQueue, SignalComesFirstAndReplacesAnUndeliveredOne) {
    EventQueue q;
    q.open();
    q.postToOpen(userEvent(0));
    q.signal(1);
    // The second signal overwrites the first, and it is delivered as a user-class event with its
    // argument as the kind, ahead of event 0 posted earlier.
    q.signal(2);
    auto e = q.next(0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->eventClass, fmr::platform::kEventClassUser);
    EXPECT_EQ(e->kind, 2u);
    e = q.next(0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, 0u);
    EXPECT_FALSE(q.next(0ms));
    q.signal(1);
    q.close();
    q.open();
    EXPECT_FALSE(q.next(0ms)) << "a signal does not outlive its window";
}

TEST(EventQueue, SignalWakesAWaitingConsumer) {
    EventQueue q;
    q.open();
    // The poster sleeps first so that the consumer is already blocked in next() when the signal
    // lands.
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        q.signal(1);
    });
    const auto start = std::chrono::steady_clock::now();
    auto e = q.next(10s);
    poster.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, 1u);
    // Finishing well under the 10 s timeout shows the signal woke the waiter rather than the wait
    // running out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(EventQueue, PostsRacingWithTeardownAreEitherDeliveredOrDropped) {
    // Posters hammer the queue while the consumer opens and closes it; every event
    // taken belongs to the opening in which it was taken.
    EventQueue q;
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&] {
            while (!stop.load()) {
                // postToOpen and signal run without pause, landing before, during and after each
                // opening.
                q.postToOpen(userEvent(0));
                q.signal(1);
            }
        });
    }
    int delivered = 0;
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t g = q.open();
        for (int i = 0; i < 5; ++i) {
            if (auto e = q.next(1ms)) {
                // The invariant under the race is that nothing from an earlier opening leaks into
                // the current one.
                EXPECT_EQ(e->generation, g);
                ++delivered;
            }
        }
        q.close();
        // Posters keep running, yet a closed queue yields nothing, because postToOpen refuses
        // while closed.
        EXPECT_FALSE(q.next(0ms));
    }
    stop.store(true);
    for (std::thread& t : posters) t.join();
    EXPECT_GT(delivered, 0);
}

}  // namespace

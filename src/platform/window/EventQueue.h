#pragma once

// The event queue of a window's modal loop: thread-safe, one consumer (the thread
// running the loop), any number of posters.
//
// Generations: open() starts a new generation and close() ends it. A post is
// accepted only for the generation open at that moment (postToOpen stamps it under
// the queue's lock, so a post and the window's teardown never interleave); close()
// and open() drop everything still queued, and next() skips any event whose
// generation is not the open one.
//
// Two ways to post:
//   post / postToOpen   queue any event; may throw std::bad_alloc (the queue grows);
//   signal(kind)        a user event that cannot fail: no allocation, no lock that
//                       could throw, no exception. At most one is pending; a second
//                       signal before delivery replaces the kind. It is delivered
//                       before the queued events.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/window/WindowEvent.h"

namespace fmr::platform {

class EventQueue {
public:
    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Starts a new generation (a window opens), dropping whatever is queued. Returns it.
    std::uint64_t open();
    // Ends the open generation (the window goes); later posts are dropped.
    void close();
    // The open generation; 0 when none is open.
    std::uint64_t generation() const noexcept { return openGeneration_.load(); }

    // Queues `event` when its generation is the open one; false (dropped) otherwise.
    bool post(const WindowEvent& event);
    // Queues `event` for the generation open now; false when none is open.
    bool postToOpen(WindowEvent event);
    // A user event of class 'fmr ' and this kind for the generation open now, through
    // the path that cannot fail; nothing when none is open.
    void signal(std::uint32_t kind) noexcept;

    // The next event of the open generation, waiting up to `timeout` for one; none when
    // the time ran out. A signalled event comes first.
    std::optional<WindowEvent> next(std::chrono::milliseconds timeout);
    // Events queued now (signals not counted).
    std::size_t pending() const;

private:
    std::optional<WindowEvent> takeSignal() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<WindowEvent> events_;
    std::atomic<std::uint64_t> openGeneration_{0};
    std::uint64_t lastGeneration_ = 0;
    // The pending signal: its generation (0 = none) and kind.
    std::atomic<std::uint64_t> signalGeneration_{0};
    std::atomic<std::uint32_t> signalKind_{0};
};

}  // namespace fmr::platform

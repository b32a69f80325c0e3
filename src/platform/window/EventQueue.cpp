/*
 * Keeps a mutex-guarded deque of events and a single pending signal held in atomics, with every
 * entry tagged by a generation. open and close replace the generation and clear the deque. Posters
 * append under the lock and then notify. next takes the signal first, then queued events, drops
 * any event whose generation is not the open one, and waits in slices of at most 100 ms.
 */
#include "platform/window/EventQueue.h"

namespace fmr::platform {

std::uint64_t EventQueue::open() {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.clear();
    // Clearing the flag means a signal from the previous generation is not taken as pending.
    signalGeneration_.store(0);
    // lastGeneration_ only grows, so a reopening never reuses an earlier number, and 0 keeps
    // meaning that none is open.
    openGeneration_.store(++lastGeneration_);
    return lastGeneration_;
}

void EventQueue::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    openGeneration_.store(0);
    signalGeneration_.store(0);
    events_.clear();
}

bool EventQueue::post(const WindowEvent& event) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (event.generation == 0 || event.generation != openGeneration_.load()) {
            return false;
        }
        events_.push_back(event);
    }
    ready_.notify_one();
    return true;
}

bool EventQueue::postToOpen(WindowEvent event) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The generation is read and the event is queued under one lock, so close() cannot run
        // between the two steps.
        event.generation = openGeneration_.load();
        if (event.generation == 0) {
            return false;
        }
        events_.push_back(event);
    }
    ready_.notify_one();
    return true;
}

void EventQueue::signal(std::uint32_t kind) noexcept {
    const std::uint64_t generation = openGeneration_.load();
    if (generation == 0) {
        return;
    }
    // The kind is stored before the generation, and takeSignal reads the generation first.
    signalKind_.store(kind);
    signalGeneration_.store(generation);
    // Taking the lock once orders the flags before a consumer's check-then-wait; if the
    // lock cannot be taken, the consumer's bounded wait still finds the flags.
    try {
        std::lock_guard<std::mutex> guard(mutex_);
    } catch (...) {
    }
    ready_.notify_all();
}

std::optional<WindowEvent> EventQueue::takeSignal() noexcept {
    const std::uint64_t generation = signalGeneration_.load();
    if (generation == 0) {
        return std::nullopt;
    }
    const std::uint32_t kind = signalKind_.load();
    std::uint64_t expected = generation;
    // The compare-exchange clears the flag only if it still holds the generation that was read.
    if (!signalGeneration_.compare_exchange_strong(expected, 0)) {
        return std::nullopt;  // replaced meanwhile: taken on the next call
    }
    // A signal raised before a close and reopen is consumed here but dropped, because its
    // generation is no longer the open one.
    if (generation != openGeneration_.load()) {
        return std::nullopt;
    }
    WindowEvent event;
    event.eventClass = kEventClassUser;
    event.kind = kind;
    event.generation = generation;
    return event;
}

std::optional<WindowEvent> EventQueue::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (auto signalled = takeSignal()) {
            return signalled;
        }
        // Stale events are popped and thrown away until one of the open generation turns up or the
        // deque is empty.
        while (!events_.empty()) {
            const WindowEvent event = events_.front();
            events_.pop_front();
            if (event.generation == openGeneration_.load()) {
                return event;
            }
        }
        // Bounded waits, so a signal whose notification was missed is still seen.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        // For example, with 250 ms left the loop waits 100 ms, then 100 ms, then 50 ms, rechecking
        // both sources after each wait.
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(100));
        ready_.wait_for(lock, slice,
                        [&] { return !events_.empty() || signalGeneration_.load() != 0; });
    }
}

std::size_t EventQueue::pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.size();
}

}  // namespace fmr::platform

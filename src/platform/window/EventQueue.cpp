#include "platform/window/EventQueue.h"

namespace fmr::platform {

std::uint64_t EventQueue::open() {
    std::lock_guard<std::mutex> guard(mutex);
    events.clear();
    signalGeneration.store(0);
    openGeneration.store(++lastGeneration);
    return lastGeneration;
}

void EventQueue::close() {
    std::lock_guard<std::mutex> guard(mutex);
    openGeneration.store(0);
    signalGeneration.store(0);
    events.clear();
}

bool EventQueue::post(const WindowEvent& event) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (event.generation == 0 || event.generation != openGeneration.load()) {
            return false;
        }
        events.push_back(event);
    }
    ready.notify_one();
    return true;
}

bool EventQueue::postToOpen(WindowEvent event) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        event.generation = openGeneration.load();
        if (event.generation == 0) {
            return false;
        }
        events.push_back(event);
    }
    ready.notify_one();
    return true;
}

void EventQueue::signal(std::uint32_t kind) noexcept {
    const std::uint64_t generation = openGeneration.load();
    if (generation == 0) {
        return;
    }
    signalKind.store(kind);
    signalGeneration.store(generation);
    // Taking the lock once orders the flags before a consumer's check-then-wait; if the
    // lock cannot be taken, the consumer's bounded wait still finds the flags.
    try {
        std::lock_guard<std::mutex> guard(mutex);
    } catch (...) {
    }
    ready.notify_all();
}

std::optional<WindowEvent> EventQueue::takeSignal() noexcept {
    const std::uint64_t generation = signalGeneration.load();
    if (generation == 0) {
        return std::nullopt;
    }
    const std::uint32_t kind = signalKind.load();
    std::uint64_t expected = generation;
    if (!signalGeneration.compare_exchange_strong(expected, 0)) {
        return std::nullopt;  // replaced meanwhile: taken on the next call
    }
    if (generation != openGeneration.load()) {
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
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (auto signalled = takeSignal()) {
            return signalled;
        }
        while (!events.empty()) {
            const WindowEvent event = events.front();
            events.pop_front();
            if (event.generation == openGeneration.load()) {
                return event;
            }
        }
        // Bounded waits, so a signal whose notification was missed is still seen.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(100));
        ready.wait_for(lock, slice,
                       [&] { return !events.empty() || signalGeneration.load() != 0; });
    }
}

std::size_t EventQueue::pending() const {
    std::lock_guard<std::mutex> guard(mutex);
    return events.size();
}

}  // namespace fmr::platform

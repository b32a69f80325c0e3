#include "runtime/RowTeamWait.h"

namespace fmr {

namespace {

std::atomic<std::uint64_t> sleepCount{0};

}  // namespace

std::uint64_t teamSleeps() noexcept { return sleepCount.load(std::memory_order_relaxed); }

void JobPost::post(std::uint32_t seq) noexcept {
    // The worker marks itself sleeping before it looks at its word a last time, so
    // either it sees this store or this sees its mark.
    posted_.store(seq, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) posted_.notify_one();
}

void JobPost::wake() noexcept {
    posted_.fetch_add(1, std::memory_order_seq_cst);
    posted_.notify_one();
}

std::uint32_t JobPost::await(std::uint32_t seen, std::atomic<int>& asleep) noexcept {
    auto moved = [&] { return posted_.load(std::memory_order_acquire) != seen; };
    if (!spinThenYield(moved)) {
        asleep.fetch_add(1, std::memory_order_relaxed);
        sleeping_.store(true, std::memory_order_seq_cst);
        if (posted_.load(std::memory_order_seq_cst) == seen) {
            sleepCount.fetch_add(1, std::memory_order_relaxed);
            do {
                posted_.wait(seen, std::memory_order_seq_cst);
            } while (posted_.load(std::memory_order_seq_cst) == seen);
        }
        sleeping_.store(false, std::memory_order_relaxed);
        asleep.fetch_sub(1, std::memory_order_relaxed);
    }
    return posted_.load(std::memory_order_acquire);
}

void ProgressWait::sleep(std::uint32_t seen) noexcept {
    sleepCount.fetch_add(1, std::memory_order_relaxed);
    progress_.wait(seen, std::memory_order_acquire);
}

void ProgressWait::signal(bool all) noexcept {
    // Callers changed the state (seq_cst) just before.
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    progress_.fetch_add(1, std::memory_order_release);
    if (all)
        progress_.notify_all();
    else
        progress_.notify_one();
}

}  // namespace fmr

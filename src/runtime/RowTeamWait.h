#pragma once
// How the row team's threads wait (see runtime/RowTeam.h): for a job to be posted
// (a worker between jobs), and for progress inside a job (a chunk that becomes
// ready to claim, the caller for the last chunks). Nothing here knows a job.
//
// Every wait spins for a short, bounded time (the pause instruction), then yields a
// few times, then sleeps on a futex (C++20 atomic wait). Back-to-back loops of one
// solver sub-step thus find the team's threads awake, while an idle team costs
// nothing after a quarter of a millisecond. The wait depends on no environment
// variable and no other library's setting.
//
// JobPost: one worker's wake-up word. The posting thread stores a job's sequence and
// wakes the worker only if it sleeps; each worker has its own, so a job wakes only
// the workers it uses.
//
// ProgressWait: one word that threads inside a job sleep on, moved by signal(). A
// waiter counts itself before its last look at the state, so a thread that changes
// the state after that look sees the count and signals: no wake-up is lost, and a
// signal with nobody waiting costs one load.
//
// Ownership: both are members of their team, which outlives every thread that waits
// on them. Threads: any thread may post or signal; each JobPost has one waiter.
// Failure: none; a wait returns only once its condition holds (or, for await, the
// word moved).

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace fmr {

// How long a waiting thread spins before it yields, and how often it yields before
// it sleeps. The spin covers the gap between two loops of one solver stage (a few
// microseconds to tens) and the serial coarse levels of a multigrid cycle between
// two shared loops (250 measured a quarter faster per cycle than 50 at 1280x720:
// waking a sleeping thread costs more than that here); a descheduled team-mate
// takes a scheduler period (milliseconds) to come back, which is not worth
// spinning for.
inline constexpr std::chrono::microseconds kTeamSpin{250};
inline constexpr int kTeamYields = 4;

// Spins (pause) while ready() is false, for at most kTeamSpin, then yields
// kTeamYields times; true when ready() became true meanwhile.
template <class Ready>
bool spinThenYield(Ready ready);

// Waits that went to sleep since the process started (all teams together).
std::uint64_t teamSleeps() noexcept;

class alignas(64) JobPost {
public:
    // Posts job `seq` and wakes the worker if it sleeps.
    void post(std::uint32_t seq) noexcept;
    // Moves the word on (a stop request) and wakes the worker.
    void wake() noexcept;
    // The worker's wait until the word differs from `seen`; returns the word.
    // `asleep` counts the team's sleeping workers while this one sleeps.
    std::uint32_t await(std::uint32_t seen, std::atomic<int>& asleep) noexcept;

private:
    std::atomic<std::uint32_t> posted_{0};
    std::atomic<bool> sleeping_{false};
};

class ProgressWait {
public:
    // Waits until condition() holds: spins first, then sleeps until signalled; true
    // when it slept. Once counted as a waiter, before its last look, the thread calls
    // lastLook(), which loads (sequentially consistent) the words that signal()'s
    // callers write (sequentially consistent) just before they signal: either the
    // last look sees their change, and what they published before it, or they see
    // the waiter and signal.
    template <class Condition, class LastLook>
    bool waitFor(Condition condition, LastLook lastLook);
    // Wakes one waiter (all with `all`) if any waits.
    void signal(bool all) noexcept;
    // Whether a thread waits (or is about to look a last time before it sleeps).
    bool anyWaiting() const noexcept { return waiters_.load(std::memory_order_seq_cst) > 0; }

private:
    void sleep(std::uint32_t seen) noexcept;
    std::atomic<std::uint32_t> progress_{0};
    std::atomic<int> waiters_{0};
};

template <class Ready>
bool spinThenYield(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + kTeamSpin;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            __builtin_ia32_pause();
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    for (int i = 0; i < kTeamYields; ++i) {
        sched_yield();
        if (ready()) return true;
    }
    return false;
}

template <class Condition, class LastLook>
bool ProgressWait::waitFor(Condition condition, LastLook lastLook) {
    if (condition() || spinThenYield(condition)) return false;
    // Counted as a waiter before the last look: a thread that changes the state
    // after that look sees the count and signals (seq_cst against the state changes
    // of signal()'s callers and its own load of the count).
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = progress_.load(std::memory_order_acquire);
    lastLook();
    bool slept = false;
    if (!condition()) {
        sleep(seen);
        slept = true;
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    return slept;
}

}  // namespace fmr

#include "runtime/RowTeam.h"

#include <fcntl.h>
#include <immintrin.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "runtime/Parallel.h"

namespace fmr {

namespace {

// How long a waiting thread spins before it yields, and how often it yields before
// it sleeps. The spin covers the gap between two loops of one solver stage (a few
// microseconds to tens) and the serial coarse levels of a multigrid cycle between
// two shared loops (250 measured a quarter faster per cycle than 50 at 1280x720:
// waking a sleeping thread costs more than that here); a descheduled team-mate
// takes a scheduler period (milliseconds) to come back, which is not worth
// spinning for.
constexpr std::chrono::microseconds kSpin{250};
constexpr int kYields = 4;
// How long the probe's answer is kept: a solver sub-step takes milliseconds, and
// other processes come and go more slowly than that.
constexpr std::chrono::milliseconds kProbeInterval{2};

std::atomic<std::uint64_t> jobCount{0};
std::atomic<std::uint64_t> stallCount{0};
std::atomic<std::uint64_t> sleepCount{0};
std::atomic<std::uint64_t> threadCount{0};
thread_local bool teamWorker = false;

// Spins (pause) while ready() is false, for at most kSpin, then yields kYields
// times; true when ready() became true meanwhile.
template <class Ready>
bool spinThenYield(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    for (int i = 0; i < kYields; ++i) {
        sched_yield();
        if (ready()) return true;
    }
    return false;
}

std::uint64_t claimWord(std::uint32_t seq, std::uint32_t chunk) {
    return (std::uint64_t(seq) << 32) | chunk;
}

}  // namespace

RowTeam::Counts RowTeam::counts() {
    return {jobCount.load(std::memory_order_relaxed), stallCount.load(std::memory_order_relaxed),
            sleepCount.load(std::memory_order_relaxed),
            threadCount.load(std::memory_order_relaxed)};
}

int RowTeam::machineFreeProcessors(int ownRunning) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
    const int processors = CPU_COUNT(&set);
    // "/proc/loadavg": three load averages, then runnable/total threads.
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* slash = std::strchr(text, '/');
    if (!slash) return -1;
    const char* digits = slash;
    while (digits > text && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    if (digits == slash) return -1;
    const int runnable = std::atoi(digits);
    const int others = runnable - ownRunning;
    if (others >= processors) return 0;
    return std::max(1, processors - std::max(others, 0));
}

int RowTeam::threadsForLoad(int threads) {
    if (!freeProcessors_) return threads;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (probedAt_ == 0 || now - probedAt_ >= std::chrono::nanoseconds(kProbeInterval).count()) {
        const int awake = workers() - sleepers_.load(std::memory_order_relaxed);
        probedLimit_ = freeProcessors_(1 + std::max(awake, 0));
        probedAt_ = now;
    }
    return probedLimit_ > 0 ? std::min(threads, probedLimit_) : threads;
}

RowTeam& RowTeam::shared() {
    static RowTeam team(&RowTeam::machineFreeProcessors);
    return team;
}

RowTeam::~RowTeam() {
    stopping_.store(true, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(workersMutex_);
    for (const std::unique_ptr<Slot>& slot : slots_) {
        slot->posted.fetch_add(1, std::memory_order_seq_cst);
        slot->posted.notify_one();
    }
    for (std::thread& worker : workers_) worker.join();
}

bool RowTeam::onWorkerThread() noexcept { return teamWorker; }

int RowTeam::workers() const {
    std::lock_guard<std::mutex> lock(workersMutex_);
    return int(workers_.size());
}

void RowTeam::ensureWorkers(int count) {
    std::lock_guard<std::mutex> lock(workersMutex_);
    while (int(workers_.size()) < count) {
        const int index = int(workers_.size());
        try {
            if (slots_.size() == workers_.size()) slots_.push_back(std::make_unique<Slot>());
            Slot& slot = *slots_[std::size_t(index)];
            workers_.emplace_back([this, index, &slot] { workerLoop(index, slot); });
        } catch (const std::exception&) {
            return;  // no thread (or no memory for one): fewer workers, the job still completes
        }
    }
}

void RowTeam::run(std::size_t count, std::size_t grain, int threads, Body body) {
    start(count, grain, threads, body, nullptr);
}

void RowTeam::run(std::size_t count, std::size_t grain, int threads, Body body, Ready ready) {
    start(count, grain, threads, body, &ready);
}

void RowTeam::start(std::size_t count, std::size_t grain, int threads, Body body,
                    const Ready* ready) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = (count + grain - 1) / grain;
    threads = std::min({threads, kMaxThreads, int(std::min<std::size_t>(chunks, kMaxThreads))});
    // Whole on this thread, in order (so every ready() holds when its turn comes).
    if (threads <= 1 || chunks > 0xffffffffu || busy_.test_and_set(std::memory_order_acquire)) {
        body(0, count);
        return;
    }
    // The whole team asked for is started now, even when the load narrows this job:
    // a job that may widen later then starts no thread (and allocates nothing).
    ensureWorkers(threads - 1);
    threads = threadsForLoad(threads);
    if (threads <= 1) {
        busy_.clear(std::memory_order_release);
        body(0, count);
        return;
    }
    jobCount.fetch_add(1, std::memory_order_relaxed);
    threadCount.fetch_add(std::uint64_t(threads), std::memory_order_relaxed);

    std::uint32_t seq = lastSeq_ + 1;
    if (seq == 0) seq = 1;
    lastSeq_ = seq;
    // Release stores after jobSeq_ = 0: a reader that sees any new value also sees
    // the 0 (or the new sequence) when it checks jobSeq_ again.
    jobSeq_.store(0, std::memory_order_relaxed);
    bodyObject_.store(body.object_, std::memory_order_release);
    bodyCall_.store(body.call_, std::memory_order_release);
    readyObject_.store(ready ? ready->object_ : nullptr, std::memory_order_release);
    readyCall_.store(ready ? ready->call_ : nullptr, std::memory_order_release);
    count_.store(count, std::memory_order_release);
    grain_.store(grain, std::memory_order_release);
    threads_.store(threads, std::memory_order_release);
    completed_.store(0, std::memory_order_relaxed);
    claim_.store(claimWord(seq, 0), std::memory_order_relaxed);
    jobSeq_.store(seq, std::memory_order_release);

    // Ask the job's workers, waking those that sleep (a worker marks itself asleep
    // before it looks at its word a last time, so none is missed).
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        const std::size_t asked = std::min(workers_.size(), std::size_t(threads - 1));
        for (std::size_t i = 0; i < asked; ++i) {
            Slot& slot = *slots_[i];
            slot.posted.store(seq, std::memory_order_seq_cst);
            if (slot.asleep.load(std::memory_order_seq_cst)) slot.posted.notify_one();
        }
    }

    // The caller works like a worker, then waits for the chunks others still hold.
    if (work(seq, -1)) stallCount.fetch_add(1, std::memory_order_relaxed);
    // Close the job, and let any thread still asking its ready() finish before the
    // caller's objects go.
    claim_.store(claimWord(0, 0), std::memory_order_seq_cst);
    if (ready) {
        auto idle = [&] { return inReady_.load(std::memory_order_seq_cst) == 0; };
        if (!spinThenYield(idle))
            while (!idle()) sched_yield();
    }

    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        std::swap(error, error_);
    }
    busy_.clear(std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

template <class Condition>
bool RowTeam::waitFor(Condition condition) {
    if (condition() || spinThenYield(condition)) return false;
    // Counted as a waiter before the last look: a thread that changes the state
    // after that look sees the count and signals.
    // (seq_cst against the state changes of signal()'s callers and its own load).
    progressWaiters_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = progress_.load(std::memory_order_acquire);
    (void)completed_.load(std::memory_order_seq_cst);
    (void)claim_.load(std::memory_order_seq_cst);
    bool slept = false;
    if (!condition()) {
        sleepCount.fetch_add(1, std::memory_order_relaxed);
        progress_.wait(seen, std::memory_order_acquire);
        slept = true;
    }
    progressWaiters_.fetch_sub(1, std::memory_order_relaxed);
    return slept;
}

void RowTeam::signal(bool all) {
    // Callers changed claim_ or completed_ (seq_cst) just before.
    if (progressWaiters_.load(std::memory_order_seq_cst) == 0) return;
    progress_.fetch_add(1, std::memory_order_release);
    if (all)
        progress_.notify_all();
    else
        progress_.notify_one();
}

bool RowTeam::work(std::uint32_t seq, int index) {
    // The descriptor of job seq, read between two checks of its sequence.
    if (jobSeq_.load(std::memory_order_acquire) != seq) return false;
    const Body body(bodyObject_.load(std::memory_order_acquire),
                    bodyCall_.load(std::memory_order_acquire));
    void* const readyObject = readyObject_.load(std::memory_order_acquire);
    bool (*const readyCall)(void*, std::size_t) = readyCall_.load(std::memory_order_acquire);
    const std::size_t count = count_.load(std::memory_order_acquire);
    const std::size_t grain = grain_.load(std::memory_order_acquire);
    const int threads = threads_.load(std::memory_order_acquire);
    if (jobSeq_.load(std::memory_order_relaxed) != seq) return false;
    if (index + 1 >= threads) return false;  // workers beyond this job's team stay out
    const std::size_t chunks = (count + grain - 1) / grain;
    const bool caller = index < 0;

    auto complete = [&] { return completed_.load(std::memory_order_acquire) >= chunks; };
    // Whether the next chunk of this job may be claimed now.
    auto open = [&](std::uint64_t word) {
        return std::uint32_t(word >> 32) == seq && std::uint32_t(word) < chunks;
    };
    auto claimable = [&](std::uint64_t word) {
        if (!open(word)) return false;
        if (!readyCall) return true;
        // ready() belongs to the caller: ask it only while the job is open, and
        // counted, so that the caller waits for the answer before it returns.
        inReady_.fetch_add(1, std::memory_order_seq_cst);
        const bool result = open(claim_.load(std::memory_order_seq_cst)) &&
                            readyCall(readyObject, std::size_t(std::uint32_t(word)) * grain);
        inReady_.fetch_sub(1, std::memory_order_release);
        return result;
    };
    // Wakes one waiter when the next chunk can be claimed (it passes the baton on
    // once it has claimed that chunk), so a completion wakes no crowd.
    auto passOn = [&] {
        if (progressWaiters_.load(std::memory_order_seq_cst) > 0 &&
            claimable(claim_.load(std::memory_order_acquire)))
            signal(false);
    };

    bool slept = false;
    for (;;) {
        std::uint64_t word = claim_.load(std::memory_order_acquire);
        if (std::uint32_t(word >> 32) != seq) return slept;
        if (std::uint32_t(word) >= chunks) {
            // All claimed: a worker is done; the caller waits for the last chunks.
            if (!caller || complete()) return slept;
            slept |= waitFor(complete);
            continue;
        }
        if (!claimable(word)) {
            // Not ready: wait holding nothing, until it is, someone else took it, or
            // (for the caller) the job is done.
            slept |= waitFor([&] {
                const std::uint64_t now = claim_.load(std::memory_order_acquire);
                return now != word || claimable(now) || (caller && complete());
            });
            continue;
        }
        if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst,
                                          std::memory_order_acquire))
            continue;
        passOn();
        // The chunk is ours: the job cannot complete, nor its descriptor change,
        // before we count it done.
        const std::size_t begin = std::size_t(std::uint32_t(word)) * grain;
        try {
            body(begin, std::min(count, begin + grain));
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
        if (completed_.fetch_add(1, std::memory_order_seq_cst) + 1 >= chunks)
            signal(true);
        else
            passOn();
    }
}

void RowTeam::workerLoop(int index, Slot& slot) {
    std::uint32_t seen = 0;
    teamWorker = true;
    preferShortTimeSlices();
    for (;;) {
        auto posted = [&] { return slot.posted.load(std::memory_order_acquire) != seen; };
        if (!spinThenYield(posted)) {
            sleepers_.fetch_add(1, std::memory_order_relaxed);
            slot.asleep.store(true, std::memory_order_seq_cst);
            if (slot.posted.load(std::memory_order_seq_cst) == seen) {
                sleepCount.fetch_add(1, std::memory_order_relaxed);
                do {
                    slot.posted.wait(seen, std::memory_order_seq_cst);
                } while (slot.posted.load(std::memory_order_seq_cst) == seen);
            }
            slot.asleep.store(false, std::memory_order_relaxed);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        seen = slot.posted.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) return;
        work(seen, index);
    }
}

}  // namespace fmr

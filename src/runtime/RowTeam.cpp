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

namespace fmr {

namespace {

// How long a waiting thread spins before it yields, and how often it yields before
// it sleeps. The spin covers the gap between two loops of one solver stage (a few
// microseconds to tens) with room to spare; a descheduled team-mate takes a
// scheduler period (milliseconds) to come back, which is not worth spinning for.
constexpr std::chrono::microseconds kSpin{50};
constexpr int kYields = 4;
// How long the probe's answer is kept: a solver sub-step takes milliseconds, and
// other processes come and go more slowly than that.
constexpr std::chrono::milliseconds kProbeInterval{2};
// Team size bound (a sanity limit for the threads argument).
constexpr int kMaxThreads = 256;

std::atomic<std::uint64_t> jobCount{0};
std::atomic<std::uint64_t> callerJobCount{0};
std::atomic<std::uint64_t> stallCount{0};
std::atomic<std::uint64_t> sleepCount{0};

// Spins (pause) while ready() is false, for at most kSpin, then yields kYields
// times; true when ready() became true meanwhile. Does neither when `spin` is false.
template <class Ready>
bool spinThenYield(Ready ready, bool spin) {
    if (!spin) return ready();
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
    return {jobCount.load(std::memory_order_relaxed),
            callerJobCount.load(std::memory_order_relaxed),
            stallCount.load(std::memory_order_relaxed), sleepCount.load(std::memory_order_relaxed)};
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
        overloaded_.store(probedLimit_ == 0, std::memory_order_relaxed);
    }
    return probedLimit_ > 0 ? std::min(threads, probedLimit_) : threads;
}

RowTeam& RowTeam::shared() {
    static RowTeam team(&RowTeam::machineFreeProcessors);
    return team;
}

RowTeam::~RowTeam() {
    stopping_.store(true, std::memory_order_seq_cst);
    posted_.fetch_add(1, std::memory_order_seq_cst);
    posted_.notify_all();
    std::lock_guard<std::mutex> lock(workersMutex_);
    for (std::thread& worker : workers_) worker.join();
}

int RowTeam::workers() const {
    std::lock_guard<std::mutex> lock(workersMutex_);
    return int(workers_.size());
}

void RowTeam::ensureWorkers(int count) {
    std::lock_guard<std::mutex> lock(workersMutex_);
    const std::uint32_t seen = posted_.load(std::memory_order_relaxed);
    while (int(workers_.size()) < count) {
        const int index = int(workers_.size());
        try {
            workers_.emplace_back([this, index, seen] { workerLoop(index, seen); });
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
        if (threads > 1) callerJobCount.fetch_add(1, std::memory_order_relaxed);
        body(0, count);
        return;
    }
    threads = threadsForLoad(threads);
    if (threads <= 1) {
        busy_.clear(std::memory_order_release);
        body(0, count);
        return;
    }
    ensureWorkers(threads - 1);
    jobCount.fetch_add(1, std::memory_order_relaxed);

    std::uint32_t seq = lastSeq_ + 1;
    if (seq == 0) seq = 1;
    lastSeq_ = seq;
    jobSeq_.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    bodyObject_.store(body.object_, std::memory_order_relaxed);
    bodyCall_.store(body.call_, std::memory_order_relaxed);
    readyObject_.store(ready ? ready->object_ : nullptr, std::memory_order_relaxed);
    readyCall_.store(ready ? ready->call_ : nullptr, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    grain_.store(grain, std::memory_order_relaxed);
    threads_.store(threads, std::memory_order_relaxed);
    completed_.store(0, std::memory_order_relaxed);
    claim_.store(claimWord(seq, 0), std::memory_order_relaxed);
    jobSeq_.store(seq, std::memory_order_release);

    // Publish, and wake the workers that went to sleep (a worker counts itself a
    // sleeper before it checks posted_ a last time, so none is missed).
    posted_.store(seq, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) posted_.notify_all();

    work(seq, -1);
    // Every chunk is claimed; wait for the ones other threads still hold.
    const std::uint32_t total = std::uint32_t(chunks);
    std::uint32_t now = completed_.load(std::memory_order_acquire);
    bool stalled = false;
    for (; now < total; now = completed_.load(std::memory_order_acquire))
        stalled |= waitForProgress(now, [] { return false; });
    if (stalled) stallCount.fetch_add(1, std::memory_order_relaxed);

    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        std::swap(error, error_);
    }
    busy_.clear(std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

template <class ReadyNow>
bool RowTeam::waitForProgress(std::uint32_t seen, ReadyNow readyNow) {
    auto moved = [&] { return completed_.load(std::memory_order_acquire) != seen || readyNow(); };
    if (spinThenYield(moved, !overloaded_.load(std::memory_order_relaxed))) return false;
    // Counted as a waiter before the last look, so a completion after it wakes us.
    progressWaiters_.fetch_add(1, std::memory_order_seq_cst);
    bool slept = false;
    if (completed_.load(std::memory_order_seq_cst) == seen && !readyNow()) {
        sleepCount.fetch_add(1, std::memory_order_relaxed);
        completed_.wait(seen, std::memory_order_seq_cst);
        slept = true;
    }
    progressWaiters_.fetch_sub(1, std::memory_order_relaxed);
    return slept;
}

void RowTeam::work(std::uint32_t seq, int index) {
    // The descriptor of job seq, read between two checks of its sequence.
    if (jobSeq_.load(std::memory_order_acquire) != seq) return;
    const Body body(bodyObject_.load(std::memory_order_relaxed),
                    bodyCall_.load(std::memory_order_relaxed));
    void* const readyObject = readyObject_.load(std::memory_order_relaxed);
    bool (*const readyCall)(void*, std::size_t) = readyCall_.load(std::memory_order_relaxed);
    const std::size_t count = count_.load(std::memory_order_relaxed);
    const std::size_t grain = grain_.load(std::memory_order_relaxed);
    const int threads = threads_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (jobSeq_.load(std::memory_order_relaxed) != seq) return;
    if (index + 1 >= threads) return;  // workers beyond this job's team stay out
    const std::size_t chunks = (count + grain - 1) / grain;

    std::uint64_t word = claim_.load(std::memory_order_acquire);
    for (;;) {
        if (std::uint32_t(word >> 32) != seq || std::uint32_t(word) >= chunks) return;
        const std::size_t begin = std::size_t(std::uint32_t(word)) * grain;
        if (readyCall && !readyCall(readyObject, begin)) {
            // Not ready: wait holding nothing, for a completion or for someone else
            // to take the chunk.
            const std::uint64_t claimed = word;
            const std::uint32_t seen = completed_.load(std::memory_order_acquire);
            if (!readyCall(readyObject, begin))
                waitForProgress(seen, [&] {
                    return claim_.load(std::memory_order_acquire) != claimed ||
                           readyCall(readyObject, begin);
                });
            word = claim_.load(std::memory_order_acquire);
            continue;
        }
        if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            continue;
        // The chunk is ours: the job cannot complete, nor its descriptor change,
        // before we count it done.
        try {
            body(begin, std::min(count, begin + grain));
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
        completed_.fetch_add(1, std::memory_order_seq_cst);
        if (progressWaiters_.load(std::memory_order_seq_cst) > 0) completed_.notify_all();
        word = claim_.load(std::memory_order_acquire);
    }
}

void RowTeam::workerLoop(int index, std::uint32_t seen) {
    for (;;) {
        auto posted = [&] { return posted_.load(std::memory_order_acquire) != seen; };
        if (!spinThenYield(posted, !overloaded_.load(std::memory_order_relaxed))) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            if (posted_.load(std::memory_order_seq_cst) == seen) {
                sleepCount.fetch_add(1, std::memory_order_relaxed);
                do {
                    posted_.wait(seen, std::memory_order_seq_cst);
                } while (posted_.load(std::memory_order_seq_cst) == seen);
            }
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        seen = posted_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) return;
        work(seen, index);
    }
}

}  // namespace fmr

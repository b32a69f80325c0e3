#include "runtime/RowTeam.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "runtime/BackgroundWork.h"

namespace fmr {

namespace {

// How long the probe's answer is kept: a solver sub-step takes milliseconds, and
// other processes come and go more slowly than that.
constexpr std::chrono::milliseconds kProbeInterval{2};

std::atomic<std::uint64_t> jobCount{0};
std::atomic<std::uint64_t> stallCount{0};
std::atomic<std::uint64_t> threadCount{0};

// Processors in the process's affinity mask when first asked (at least 1).
int teamProcessors() {
    static const int processors = std::max(1, RowTeam::affinityProcessors());
    return processors;
}

}  // namespace

RowTeam::Counts RowTeam::counts() {
    return {jobCount.load(std::memory_order_relaxed), stallCount.load(std::memory_order_relaxed),
            teamSleeps(), threadCount.load(std::memory_order_relaxed)};
}

int RowTeam::affinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return CPU_COUNT(&set);
}

int RowTeam::machineFreeProcessors(int ownRunning) {
    const int processors = affinityProcessors();
    if (processors == 0) return -1;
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
    const int background = BackgroundWork::running();
    if (background > 0) threads = std::min(threads, std::max(1, teamProcessors() - background));
    if (!freeProcessors_) return threads;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (probedAt_ == 0 || now - probedAt_ >= std::chrono::nanoseconds(kProbeInterval).count()) {
        probedLimit_ = freeProcessors_(1 + std::max(workers_.awake(), 0));
        probedAt_ = now;
    }
    return probedLimit_ > 0 ? std::min(threads, probedLimit_) : threads;
}

RowTeam& RowTeam::shared() {
    static RowTeam team(&RowTeam::machineFreeProcessors);
    return team;
}

RowTeam::~RowTeam() { workers_.stop(); }

int RowTeam::workers() const { return workers_.count(); }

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
    workers_.ensure(threads - 1);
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
    RowJob job;
    job.seq = seq;
    job.bodyObject = body.object_;
    job.bodyCall = body.call_;
    job.readyObject = ready ? ready->object_ : nullptr;
    job.readyCall = ready ? ready->call_ : nullptr;
    job.count = count;
    job.grain = grain;
    job.threads = threads;
    claims_.publish(job);
    workers_.post(seq, threads - 1);

    // The caller works like a worker, then waits for the chunks others still hold.
    if (work(seq, -1)) stallCount.fetch_add(1, std::memory_order_relaxed);
    claims_.close();
    std::exception_ptr error = takeError();
    busy_.clear(std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

std::exception_ptr RowTeam::takeError() {
    std::exception_ptr error;
    std::lock_guard<std::mutex> lock(errorMutex_);
    std::swap(error, error_);
    return error;
}

void RowTeam::workOn(void* team, std::uint32_t seq, int index) {
    static_cast<RowTeam*>(team)->work(seq, index);
}

bool RowTeam::work(std::uint32_t seq, int index) {
    RowJob job;
    if (!claims_.read(seq, job)) return false;
    if (index + 1 >= job.threads) return false;  // workers beyond this job's team stay out
    const bool caller = index < 0;
    const Body body(job.bodyObject, job.bodyCall);

    auto complete = [&] { return claims_.complete(job); };
    auto lastLook = [&] { claims_.lastLook(); };
    // Wakes one waiter when the next chunk can be claimed (it passes the baton on
    // once it has claimed that chunk), so a completion wakes no crowd.
    auto passOn = [&] {
        if (progress_.anyWaiting() && claims_.claimable(claims_.word(), job))
            progress_.signal(false);
    };

    bool slept = false;
    for (;;) {
        std::uint64_t word = claims_.word();
        if (RowClaim::seqOf(word) != seq) return slept;
        if (RowClaim::chunkOf(word) >= job.chunks) {
            // All claimed: a worker is done; the caller waits for the last chunks.
            if (!caller || complete()) return slept;
            slept |= progress_.waitFor(complete, lastLook);
            continue;
        }
        if (!claims_.claimable(word, job)) {
            // Not ready: wait holding nothing, until it is, someone else took it, or
            // (for the caller) the job is done.
            slept |= progress_.waitFor(
                [&] {
                    const std::uint64_t now = claims_.word();
                    return now != word || claims_.claimable(now, job) || (caller && complete());
                },
                lastLook);
            continue;
        }
        if (!claims_.tryClaim(word)) continue;
        passOn();
        // The chunk is ours: the job cannot complete, nor its descriptor change,
        // before we count it done.
        const std::size_t begin = std::size_t(RowClaim::chunkOf(word)) * job.grain;
        try {
            body(begin, std::min(job.count, begin + job.grain));
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
        if (claims_.finish(job))
            progress_.signal(true);
        else
            passOn();
    }
}

}  // namespace fmr
